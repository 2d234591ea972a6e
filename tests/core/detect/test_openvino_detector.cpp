/*
 * Exercises the OpenVINO detection engine, mostly through a fake runtime whose input shape and
 * output the tests set and whose fed values they read back. The tests follow the engine's work in
 * order: finding the model file, failing during construction, turning an image into network input
 * and turning output rows into boxes in image pixels. The last one takes a real model and photo
 * and runs an engine and its twin at the same time.
 */
#include "detect/openvino_detector.h"

#include "support/fake_runtimes.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

namespace vandrell {
namespace {

using testing::FakeOpenVinoRuntime;

// The folders come first because std::ofstream creates none. Returning the path lets a call
// initialise a member or stand in for the path itself.
std::filesystem::path touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "<net/>";
  return path;
}

TEST(OpenVinoModelSearch, PrefersHalfPrecisionThenFallsBack) {
  const std::string file = std::string(MODEL_NAME) + ".xml";
  struct Case {
    const char* name;
    std::vector<std::string> present;  // below the models folder
    std::string found;
  };
  const std::string fp16 = std::string(MODEL_NAME) + "/FP16/" + file;
  const std::string fp32 = std::string(MODEL_NAME) + "/FP32/" + file;
  const std::string own = std::string(MODEL_NAME) + "/" + file;
  // FP32 is created before FP16 in the first case, so the choice cannot follow the order of
  // creation. The last two cases go on to the model's own folder and then the base.
  const std::vector<Case> cases = {
      {"FP16 and FP32", {fp32, fp16}, fp16},
      {"FP32 only", {fp32, own}, fp32},
      {"the model's folder", {own, file}, own},
      {"the models folder itself", {file}, file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const std::filesystem::path base = dir.path().toStdString();
    for (const auto& p : c.present) touch(base / p);
    EXPECT_EQ(OpenVINODetectionEngine::find_model(base), base / c.found);
  }

  QTemporaryDir empty;
  const std::filesystem::path base = empty.path().toStdString();
  try {
    OpenVINODetectionEngine::find_model(base);
    FAIL() << "no error";
  } catch (const ModelNotFoundError& e) {
    // The message names only the preferred FP16 place, not the fallbacks.
    EXPECT_EQ(e.what(), "Modell '" + std::string(MODEL_NAME) + "' nicht gefunden. Erwartet unter: " +
                            (base / fp16).string());
  }
}

TEST(OpenVinoEngine, AnExplicitPathThatIsNotThereNamesThePath) {
  auto runtime = std::make_shared<FakeOpenVinoRuntime>();
  QTemporaryDir dir;
  const std::filesystem::path missing = dir.filePath("nowhere.xml").toStdString();
  try {
    OpenVINODetectionEngine engine(missing, "CPU", runtime);
    FAIL() << "no error";
  } catch (const ModelNotFoundError& e) {
    EXPECT_EQ(e.what(), missing.string());
  }
  // The path is checked before the runtime is asked to compile anything.
  EXPECT_EQ(runtime->compiles, 0);

  runtime->fail = true;
  // The file has to exist now, or construction would stop at the path check and never reach the
  // runtime's failure or the unfixed height and width of -1.
  const auto xml = touch(dir.filePath("m.xml").toStdString());
  EXPECT_THROW(OpenVINODetectionEngine(xml, "CPU", runtime), std::runtime_error);
  runtime->fail = false;
  runtime->shape = {1, 3, -1, -1};
  EXPECT_THROW(OpenVINODetectionEngine(xml, "CPU", runtime), ModelFormatError);
}

class OpenVinoDecode : public ::testing::Test {
 protected:
  // A row holds an image index, negative for no detection, then label, confidence and the corners
  // as fractions of the image. The rows are laid end to end, and the third dimension carries their
  // number.
  std::shared_ptr<OpenVINODetectionEngine> engine_with(const std::vector<std::array<float, 7>>& rows) {
    runtime_->output.shape = {1, 1, static_cast<int64_t>(rows.size()), 7};
    runtime_->output.values.clear();
    for (const auto& r : rows) runtime_->output.values.insert(runtime_->output.values.end(), r.begin(), r.end());
    return std::make_shared<OpenVINODetectionEngine>(xml_, "CPU", runtime_);
  }
  QTemporaryDir dir_;
  // Has to stay declared below dir_: members are initialised in order of declaration, and the file
  // is created in that directory.
  std::filesystem::path xml_ = touch(dir_.filePath("m.xml").toStdString());
  std::shared_ptr<FakeOpenVinoRuntime> runtime_ = std::make_shared<FakeOpenVinoRuntime>();
};

TEST_F(OpenVinoDecode, RowsBecomeDetectionsInTheImagesPixels) {
  const auto engine = engine_with({
      {0, 1, 0.5f, 0.0f, 0.0f, 1.0f, 1.0f},          // confidence equal to the threshold
      {-1, 1, 0.9f, 0.1f, 0.1f, 0.2f, 0.2f},         // no detection; later rows still count
      {0, 2, 0.49f, 0.1f, 0.1f, 0.2f, 0.2f},         // below the threshold
      {0, 0, 0.9f, 0.1f, 0.1f, 0.2f, 0.2f},          // label 0 is no class
      {0, 4, 0.9f, 0.1f, 0.1f, 0.2f, 0.2f},          // nor is 4
      {0, 3.7f, 0.8f, 0.625f, 0.125f, 0.875f, 0.5f}, // 2.5 -> 2, 3.5 -> 4; label's fraction cut off
      {0, 2, 0.7f, -0.5f, 0.0f, 0.0f, 0.5f},         // ends left of the image
      {0, 2, 0.7f, 0.5f, 0.0f, 0.6f, 0.5f},          // thinner than a pixel
      {0, 2, 0.6f, 0.25f, 0.25f, 0.75f, 2.0f},       // reaches below the image
  });
  // Unequal sides reveal swapped axes. The fractions 0.625 and 0.875 are exact in binary, so times
  // 4 they give true ties, which go to the even neighbour.
  const cv::Mat image(8, 4, CV_8UC3, cv::Scalar::all(0));  // 4 wide, 8 high
  const auto found = engine->detect(image, 0.5);
  // Confidences are widened from float, and 0.8f as a double is not the literal 0.8. The last
  // box's bottom, 2.0 · 8 = 16, is cut to 8. The thin row is missing because 0.5 · 4 and 0.6 · 4
  // both round to 2.
  const std::vector<Detection> expected = {
      {1, "person", 0.5, Box{0, 0, 4, 8}},
      {3, "bike", static_cast<double>(0.8f), Box{2, 1, 4, 4}},
      {2, "vehicle", static_cast<double>(0.6f), Box{1, 2, 3, 8}},
  };
  EXPECT_EQ(found, expected);
  EXPECT_EQ(engine->detect(image, 0.5, std::set<std::string>{"bike"}), (std::vector<Detection>{expected[1]}));
  // An empty set lets no class through, whereas leaving the filter out lets through all of them.
  EXPECT_TRUE(engine->detect(image, 0.5, std::set<std::string>{}).empty());
  // The base's for_frame: the engine itself, whatever the size or preset.
  EXPECT_EQ(engine->for_frame(1920, 1080, "accurate"), engine);
  EXPECT_EQ(engine->for_frame(0, 0, "anything"), engine);
  EXPECT_TRUE(engine->is_ready());
}

TEST_F(OpenVinoDecode, TheImageIsStretchedUnscaledInItsOwnChannelOrder) {
  // Set before the engine is built, since the constructor already judges the input shape. The
  // network is 4 high and 8 wide, the image 30 high and 10 wide.
  runtime_->shape = {1, 3, 4, 8};
  const auto engine = engine_with({{0, 1, 0.9f, 0.0f, 0.0f, 0.5f, 0.5f}});
  const cv::Mat image(30, 10, CV_8UC3, cv::Scalar(10, 20, 250));
  const auto found = engine->detect(image, 0.5);
  ASSERT_EQ(runtime_->fed->shape, (std::vector<int64_t>{1, 3, 4, 8}));
  // The input is planar, 4 · 8 = 32 values per channel, so channel ch starts at ch * 32.
  for (int ch = 0; ch < 3; ++ch)
    for (int i = 0; i < 32; ++i) ASSERT_EQ(runtime_->fed->values[ch * 32 + i], ch == 0 ? 10.0f : ch == 1 ? 20.0f : 250.0f);
  ASSERT_EQ(found.size(), 1u);
  // The fractions apply to the image, not to the network's input: 0.5 · 10 = 5 and 0.5 · 30 = 15.
  EXPECT_EQ(found[0].bbox, (Box{0, 0, 5, 15}));

  const int infers = runtime_->fed->infers;
  EXPECT_TRUE(engine->detect(cv::Mat(), 0.5).empty());
  EXPECT_EQ(runtime_->fed->infers, infers);
}

TEST_F(OpenVinoDecode, AnOutputWithoutRowsOfSevenIsAnError) {
  // Twelve values do fill this shape, so the row length of 6 is the only thing wrong. Construction
  // succeeds; the error comes with the first detect.
  runtime_->output = {{1, 1, 2, 6}, std::vector<float>(12, 0.0f)};
  OpenVINODetectionEngine engine(xml_, "CPU", runtime_);
  EXPECT_THROW(engine.detect(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0)), 0.5), ModelFormatError);
}

TEST(OpenVinoRealModel, FindsPeopleInARealPhoto) {
  VANDRELL_REQUIRE_OPENVINO_CPU();
  VANDRELL_REQUIRE_SHARED(xml, "models/person-vehicle-bike-detection-crossroad-0078/FP16/"
                               "person-vehicle-bike-detection-crossroad-0078.xml");
  VANDRELL_REQUIRE_SHARED(photo, "testdata/photos/000000000872.jpg");  // two people side by side
  const auto engine = std::make_shared<OpenVINODetectionEngine>(xml);
  EXPECT_EQ(engine->input_size(), (std::pair<int, int>{1024, 1024}));
  const cv::Mat image = cv::imread(photo.string(), cv::IMREAD_COLOR);
  const auto found = engine->detect(image, 0.5, std::set<std::string>{"person"});
  ASSERT_GE(found.size(), 2u);
  for (const auto& d : found) {
    EXPECT_EQ(d.class_id, 1);
    EXPECT_GE(d.bbox.x1, 0);
    EXPECT_GE(d.bbox.y1, 0);
    EXPECT_LE(d.bbox.x2, image.cols);
    EXPECT_LE(d.bbox.y2, image.rows);
    EXPECT_GT(d.bbox.height(), image.rows / 2);  // both stand tall in the frame
  }
  // A twin compiled with its own threads finds the same, also while the engine runs.
  const auto twin = engine->twin(1);
  ASSERT_NE(twin, nullptr);
  // Declared outside the block because the thread writes to it. The jthread joins when the block
  // ends, so the comparison below reads a finished result.
  std::vector<Detection> by_twin;
  {
    std::jthread other([&] { by_twin = twin->detect(image, 0.5, std::set<std::string>{"person"}); });
    EXPECT_EQ(engine->detect(image, 0.5, std::set<std::string>{"person"}), found);
  }
  EXPECT_EQ(by_twin, found);
}

}  // namespace
}  // namespace vandrell
