/*
 * Stages model files in temporary folders, calls create_engine on them and checks which network
 * and device it settles on, by the status text, the engine's type and the error text. The
 * EngineSelection tests hand in fake runtimes, set per case to lack DirectML or to fail, so
 * placeholder files are enough and the fakes' counters show which runtime was touched. The
 * EngineSelectionReal tests leave the runtimes argument out and need files that load. Files and
 * fakes must be set up before create_engine is called, as its result depends on both.
 */
#include "detect/engine_factory.h"

#include "detect/onnx_detector.h"
#include "detect/openvino_detector.h"
#include "services/i18n.h"
#include "support/fake_runtimes.h"
#include "support/scoped_globals.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace vandrell {
namespace {

using testing::FakeOnnxRuntime;
using testing::FakeOpenVinoRuntime;

// Relative to the models folder. The tests stage this file and also build the path in the expected
// error from it, so both follow MODEL_NAME.
const std::string OV_XML = std::string(MODEL_NAME) + "/FP16/" + MODEL_NAME + ".xml";

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, closed at the end of its statement, so the file is complete on return. Its content is
// no network: good for the fake runtimes only.
void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "model";
}

EngineOptions settings_with(const char* accelerator, const char* model = "standard") {
  return EngineOptions{accelerator, model};
}

// What is left between "yolox_" and ".onnx" comes out in capitals, as the status texts show it:
// "yolox_nano.onnx" gives NANO, hence "CPU (YOLOX-NANO)".
TEST(ModelTag, CutsPrefixAndSuffix) {
  EXPECT_EQ(detail::model_tag("yolox_s.onnx"), "S");
  EXPECT_EQ(detail::model_tag("yolox_m.onnx"), "M");
  EXPECT_EQ(detail::model_tag("yolox_nano.onnx"), "NANO");
}

// The shipped nano network is never staged here, so a case without yolox_s.onnx has only OpenVINO
// left to fall back on.
TEST(EngineSelection, Matrix) {
  struct Case {
    const char* name;
    const char* accelerator;
    bool dml_available;
    bool dml_taken;  // the session runs on DirectML when asked to
    bool yolox_present;
    bool openvino_present;
    bool onnx_broken;
    bool openvino_broken;
    std::string status;  // empty: an error is expected
    std::string error;
  };
  const std::string no_gpu = "Keine geeignete Grafikkarte gefunden.";
  const std::string gpu_failed = "Die GPU-Erkennung konnte nicht gestartet werden.";
  const std::string no_yolox = "Für die Grafikkarte fehlt das YOLOX-Modell yolox/yolox_s.onnx im models/-Ordner.";
  // In "gpu" mode a missing model file is reported before a missing card: with neither there,
  // no_yolox is expected. Modes are case-sensitive, and whatever is not known counts as "auto", so
  // "GPU" without DirectML ends on the processor where "gpu" gives an error.
  const std::vector<Case> cases = {
      {"auto without DirectML", "auto", false, false, true, true, false, false, "CPU (YOLOX-S)", ""},
      {"auto with DirectML", "auto", true, true, true, true, false, false, "GPU (DirectML, YOLOX-S)", ""},
      {"cpu with DirectML", "cpu", true, true, true, true, false, false, "CPU (YOLOX-S)", ""},
      {"gpu with DirectML", "gpu", true, true, true, true, false, false, "GPU (DirectML, YOLOX-S)", ""},
      {"gpu without DirectML", "gpu", false, false, true, true, false, false, "", no_gpu},
      {"gpu, DirectML listed but not taken", "gpu", true, false, true, true, false, false, "", no_gpu},
      {"auto, DirectML listed but not taken", "auto", true, false, true, true, false, false, "CPU (YOLOX-S)", ""},
      {"gpu without the YOLOX model", "gpu", true, true, false, true, false, false, "", no_yolox},
      {"gpu without the YOLOX model or DirectML", "gpu", false, false, false, true, false, false, "", no_yolox},
      {"gpu without ONNX Runtime", "gpu", true, true, true, true, true, false, "", gpu_failed},
      {"auto without the YOLOX model", "auto", false, false, false, true, false, false, "CPU (OpenVINO)", ""},
      {"cpu without the YOLOX model", "cpu", false, false, false, true, false, false, "CPU (OpenVINO)", ""},
      {"auto without ONNX Runtime", "auto", false, false, true, true, true, false, "CPU (OpenVINO)", ""},
      {"capital GPU is auto", "GPU", false, false, true, true, false, false, "CPU (YOLOX-S)", ""},
      {"capital GPU with DirectML", "GPU", true, true, true, true, false, false, "GPU (DirectML, YOLOX-S)", ""},
      {"unknown mode is auto", "turbo", true, true, true, true, false, false, "GPU (DirectML, YOLOX-S)", ""},
      {"auto, OpenVINO broken", "auto", false, false, false, true, false, true, "", "openvino broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const std::filesystem::path models = dir.path().toStdString();
    if (c.yolox_present) touch(models / "yolox" / "yolox_s.onnx");
    if (c.openvino_present) touch(models / OV_XML);
    InferenceRuntimes runtimes;
    auto onnx = std::make_shared<FakeOnnxRuntime>();
    // What the runtime lists and what a session really runs on are set apart. With dml_available
    // true and dml_taken false, DirectML is listed but the session reports the processor alone, so
    // "gpu" must fail and "auto" must say CPU.
    onnx->available = c.dml_available ? std::vector<std::string>{DML_PROVIDER, CPU_PROVIDER}
                                       : std::vector<std::string>{CPU_PROVIDER};
    if (!c.dml_taken) onnx->active = {CPU_PROVIDER};
    onnx->fail_load = c.onnx_broken;
    auto openvino = std::make_shared<FakeOpenVinoRuntime>();
    openvino->fail = c.openvino_broken;
    runtimes.onnx = onnx;
    runtimes.openvino = openvino;

    // The handler for EngineUnavailableError stands before the general one, so that a failed "gpu"
    // case also gets the check that OpenVINO was left alone.
    try {
      const EngineChoice choice = create_engine(settings_with(c.accelerator), models, runtimes);
      const auto& engine = choice.engine;
      const auto& status = choice.status;
      // Also catches an expected error that does not come: such a case has an empty status, which
      // no built engine's text matches.
      EXPECT_EQ(status, c.status);
      ASSERT_TRUE(engine);
      EXPECT_TRUE(engine->is_ready());
      const bool fallback = status == "CPU (OpenVINO)";
      EXPECT_EQ(dynamic_cast<OpenVINODetectionEngine*>(engine.get()) != nullptr, fallback);
      // Zero compiles beside a working YOLOX shows that OpenVINO is not built in advance, only
      // once it is needed.
      EXPECT_EQ(openvino->compiles, fallback ? 1 : 0);
      if (fallback) {
        EXPECT_EQ(openvino->compiled, models / OV_XML);
      }
    } catch (const EngineUnavailableError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(openvino->compiles, 0);  // no stand-in for a required graphics card
    } catch (const std::runtime_error& e) {
      // Reached by the "openvino broken" case, where the last resort's own error comes through
      // unchanged. An error in a case that expects an engine fails here on its filled status.
      EXPECT_TRUE(c.status.empty());
      EXPECT_EQ(e.what(), c.error);
    }
    // The processor mode never asks for the graphics card.
    if (std::string(c.accelerator) == "cpu") {
      // Stands after the try block so that it holds for failed cases too. Each session must have
      // been asked for with the processor as its sole provider, not with DirectML first and the
      // processor behind it.
      EXPECT_EQ(onnx->provider_queries, 0);
      for (const auto& asked : onnx->requested) EXPECT_EQ(asked, std::vector<std::string>{CPU_PROVIDER});
    }
  }
}

// With an empty folder the search ends at OpenVINO, so the user is told the full path of its model
// and not that of a YOLOX file.
TEST(EngineSelection, BothModelsMissingGivesTheFallbacksError) {
  QTemporaryDir dir;
  const std::filesystem::path models = dir.path().toStdString();
  for (const char* mode : {"auto", "cpu"}) {
    SCOPED_TRACE(mode);
    try {
      create_engine(settings_with(mode), models, {std::make_shared<FakeOnnxRuntime>(),
                                                  std::make_shared<FakeOpenVinoRuntime>()});
      FAIL() << "no error";
    } catch (const ModelNotFoundError& e) {
      EXPECT_EQ(e.what(), "Modell '" + std::string(MODEL_NAME) + "' nicht gefunden. Erwartet unter: " +
                              (models / OV_XML).string());
    }
  }
}

// Both networks are staged, so a wrong choice shows as the wrong tag and not as a missing file. A
// key that is not known gives the same network as "standard".
TEST(EngineSelection, DetectionModelChoosesFileAndTag) {
  QTemporaryDir dir;
  const std::filesystem::path models = dir.path().toStdString();
  touch(models / "yolox" / "yolox_s.onnx");
  touch(models / "yolox" / "yolox_m.onnx");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"standard", "CPU (YOLOX-S)"}, {"hoch", "CPU (YOLOX-M)"}, {"unbekannt", "CPU (YOLOX-S)"}};
  for (const auto& [key, status] : cases) {
    SCOPED_TRACE(key);
    const InferenceRuntimes runtimes{std::make_shared<FakeOnnxRuntime>(), std::make_shared<FakeOpenVinoRuntime>()};
    EXPECT_EQ(create_engine(settings_with("cpu", key), models, runtimes).status, status);
  }
}

// The shipped YOLOX-Nano runs where the chosen network is not installed or
// does not load; OpenVINO only when no YOLOX network builds at all.
TEST(EngineSelection, ShippedNanoStandsInForTheChosenModel) {
  struct Case {
    const char* name;
    const char* accelerator;
    const char* model;
    std::vector<std::string> files;   // under models/yolox
    std::set<std::string> broken;     // of those, the ones whose session fails
    bool dml;
    std::string status;               // empty: an EngineUnavailableError with `error`
    ChosenModel chosen;
    std::string error;
  };
  const std::string nano = SHIPPED_YOLOX_FILE;
  const std::vector<Case> cases = {
      {"chosen present", "auto", "standard", {"yolox_s.onnx", nano}, {}, false, "CPU (YOLOX-S)", ChosenModel::used, ""},
      {"standard missing", "auto", "standard", {nano}, {}, false, "CPU (YOLOX-NANO)", ChosenModel::not_installed, ""},
      {"high missing, standard there", "cpu", "hoch", {"yolox_s.onnx", nano}, {}, false, "CPU (YOLOX-NANO)",
       ChosenModel::not_installed, ""},
      {"chosen damaged", "auto", "standard", {"yolox_s.onnx", nano}, {"yolox_s.onnx"}, false, "CPU (YOLOX-NANO)",
       ChosenModel::not_loadable, ""},
      {"no YOLOX builds", "auto", "standard", {"yolox_s.onnx", nano}, {"yolox_s.onnx", nano}, false,
       "CPU (OpenVINO)", ChosenModel::not_loadable, ""},
      {"shipped one damaged, chosen missing", "cpu", "standard", {nano}, {nano}, false, "CPU (OpenVINO)",
       ChosenModel::not_installed, ""},
      {"gpu: nano on the card", "gpu", "standard", {nano}, {}, true, "GPU (DirectML, YOLOX-NANO)",
       ChosenModel::not_installed, ""},
      {"gpu: nano without a card", "gpu", "standard", {nano}, {}, false, "", ChosenModel::used,
       "Keine geeignete Grafikkarte gefunden."},
      {"gpu: nothing builds", "gpu", "standard", {"yolox_s.onnx", nano}, {"yolox_s.onnx", nano}, true, "",
       ChosenModel::used, "Die GPU-Erkennung konnte nicht gestartet werden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const std::filesystem::path models = dir.path().toStdString();
    for (const auto& file : c.files) touch(models / "yolox" / file);
    // Present in each case, so that a nano status proves nano is preferred to OpenVINO and a "gpu"
    // error proves OpenVINO was passed over.
    touch(models / OV_XML);
    auto onnx = std::make_shared<FakeOnnxRuntime>();
    onnx->broken_files = c.broken;
    if (c.dml) onnx->available = {DML_PROVIDER, CPU_PROVIDER};
    auto openvino = std::make_shared<FakeOpenVinoRuntime>();
    try {
      const EngineChoice choice = create_engine(settings_with(c.accelerator, c.model), models, {onnx, openvino});
      EXPECT_EQ(choice.status, c.status);
      EXPECT_EQ(choice.chosen, c.chosen);
      // Names the network asked for, not the one running: with "standard" missing it is still the
      // standard file while nano does the work.
      EXPECT_EQ(choice.chosen_file, detection_model_file(c.model));
      EXPECT_EQ(openvino->compiles, choice.status == "CPU (OpenVINO)" ? 1 : 0);
    } catch (const EngineUnavailableError& e) {
      EXPECT_TRUE(c.status.empty());
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(openvino->compiles, 0);
    }
  }
}

TEST(EngineSelection, ErrorsAreTranslatedWhenThrown) {
  QTemporaryDir dir;
  const std::filesystem::path models = dir.path().toStdString();
  touch(models / "yolox" / "yolox_s.onnx");
  // Has to be in place before create_engine builds the message. The other tests expect German
  // texts, so the switch is held by a local object and must not outlast this test.
  const testing::ScopedLanguage english("en");
  try {
    create_engine(settings_with("gpu"), models, {std::make_shared<FakeOnnxRuntime>(), std::make_shared<FakeOpenVinoRuntime>()});
    ADD_FAILURE() << "no error";
  } catch (const EngineUnavailableError& e) {
    // Both sides are C strings here, so EXPECT_EQ would compare their addresses and not the text.
    EXPECT_STREQ(e.what(), "No suitable graphics card found.");
  }
}

// The real runtimes on a staged models folder: nano under the standard name,
// then a damaged shipped network beside no standard one.
TEST(EngineSelectionReal, YoloxFirstOpenVinoWhenNoneLoads) {
  VANDRELL_REQUIRE_SHARED(nano, "models/yolox/yolox_nano.onnx");
  VANDRELL_REQUIRE_SHARED(ov, "models/" + OV_XML);
  VANDRELL_REQUIRE_SHARED(photo, "testdata/photos/000000001000.jpg");
  QTemporaryDir dir;
  const std::filesystem::path models = dir.path().toStdString();
  std::filesystem::create_directories(models / "yolox");
  // The tag comes from the file name, not from the network inside, so the status below says
  // YOLOX-S though nano runs.
  std::filesystem::copy_file(nano, models / "yolox" / "yolox_s.onnx");
  std::filesystem::create_directories((models / OV_XML).parent_path());
  std::filesystem::copy_file(ov, models / OV_XML);
  // An OpenVINO model is a pair: the .xml holds the structure, the .bin beside it the weights.
  // replace_extension changes the path it is called on, hence the temporary copies.
  std::filesystem::copy_file(std::filesystem::path(ov).replace_extension(".bin"),
                             std::filesystem::path(models / OV_XML).replace_extension(".bin"));
  const cv::Mat image = cv::imread(photo.string(), cv::IMREAD_COLOR);

  const EngineChoice chosen = create_engine(settings_with("auto"), models);
  const auto& yolox = chosen.engine;
  EXPECT_EQ(chosen.status, "CPU (YOLOX-S)");
  EXPECT_NE(dynamic_cast<OnnxDetectionEngine*>(yolox.get()), nullptr);
  // A status only shows that a session was built; finding something in a real photo shows that the
  // network runs.
  EXPECT_FALSE(yolox->for_frame(image.cols, image.rows, "normal")->detect(image, 0.5).empty());

  try {
    create_engine(settings_with("gpu"), models);
    ADD_FAILURE() << "no error";
  } catch (const EngineUnavailableError& e) {
    EXPECT_STREQ(e.what(), "Keine geeignete Grafikkarte gefunden.");
  }

  // Placed after the YOLOX checks because those do not need OpenVINO.
  VANDRELL_REQUIRE_OPENVINO_CPU();
  std::filesystem::remove(models / "yolox" / "yolox_s.onnx");
  // The shipped network damaged: cut short, as a broken download leaves it.
  std::filesystem::copy_file(nano, models / "yolox" / SHIPPED_YOLOX_FILE);
  std::filesystem::resize_file(models / "yolox" / SHIPPED_YOLOX_FILE, 100000);
  const EngineChoice fallen = create_engine(settings_with("auto"), models);
  EXPECT_EQ(fallen.status, "CPU (OpenVINO)");
  // Speaks of the standard file removed above; the damage to the shipped one shows only in the
  // OpenVINO status.
  EXPECT_EQ(fallen.chosen, ChosenModel::not_installed);
  EXPECT_FALSE(fallen.engine->for_frame(image.cols, image.rows, "normal")->detect(image, 0.5).empty());
}

// The models folder as the program ships it: YOLOX runs, not the OpenVINO
// stand-in, and says which network it is.
TEST(EngineSelectionReal, WhatShipsRunsYolox) {
  const std::filesystem::path shipped = models_dir();
  ASSERT_TRUE(std::filesystem::exists(shipped / "yolox" / SHIPPED_YOLOX_FILE)) << shipped;
  // "cpu" keeps the expected status the same on machines with and without a graphics card.
  const EngineChoice choice = create_engine(settings_with("cpu"), shipped);
  EXPECT_NE(dynamic_cast<OnnxDetectionEngine*>(choice.engine.get()), nullptr);
  // The larger network is optional in this folder, so both outcomes are accepted, each with its
  // own status.
  if (std::filesystem::exists(shipped / "yolox" / "yolox_s.onnx")) {
    EXPECT_EQ(choice.status, "CPU (YOLOX-S)");
  } else {
    EXPECT_EQ(choice.status, "CPU (YOLOX-NANO)");
    EXPECT_EQ(choice.chosen, ChosenModel::not_installed);
  }
}

}  // namespace
}  // namespace vandrell
