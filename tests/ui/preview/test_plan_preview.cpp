// What the window shows of a frame of a person-exemption plan is what the
// export writes there: the window's own frame worker against the frame loop.

#include "anonymise/head_mode.h"
#include "decode/video_open.h"
#include "pipeline/frame_loop.h"
#include "pipeline/held_regions.h"
#include "pipeline/video_preview.h"
#include "support/media_fixtures.h"
#include "support/video_fakes.h"
#include "ui/common/window_values.h"
#include "ui/preview/frame_workers.h"
#include "ui/settings/engine_loader.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/shell/main_window.h"
#include "ui_test_app.h"

#include <QListWidget>
#include <QSignalBlocker>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vandrell {
namespace {

using exemption::Entry;
using exemption::Plan;
using testing::FakeWriter;
using testing::make_plan;
using testing::RedSquareEngine;
using testing::street_plan;
using testing::WriterLog;

constexpr double FPS = 10.0;  // regions held 5 frames each way
constexpr int W = 96;

struct PreviewCase {
  const char* name;
  Settings settings;
  const MaskSet* masks;
  std::optional<FrameRange> range;
};

// A window showing `clip` as the current file, its frames read as the window
// reads them; each frame of a plan is computed by the window's frame worker.
class PlanPreview {
 public:
  explicit PlanPreview(const std::filesystem::path& clip) : path_(QString::fromStdString(clip.string())) {
    EXPECT_TRUE(testing::prepare_window_run(dir_, true));
    window_ = std::make_unique<MainWindow>();
    const WindowParts& parts = window_->parts();
    {
      const QSignalBlocker block(parts.strip->ui().file_list);
      auto* item = new QListWidgetItem(QStringLiteral("clip"), parts.strip->ui().file_list);
      item->setData(Qt::UserRole, path_);
      parts.strip->ui().file_list->setCurrentItem(item);
    }
    parts.player->show_video(std::make_unique<VideoPreview>(clip));
  }
  ~PlanPreview() {
    if (EngineLoader* loader = window_->parts().engine->loader()) loader->wait();
  }

  // Frame `k` as the worker anonymises it, with the case's areas and range.
  cv::Mat shown(const Plan& plan, int k, const PreviewCase& c) {
    const WindowParts& parts = window_->parts();
    parts.session->set_masks(path_, c.masks != nullptr ? *c.masks : MaskSet{});
    parts.session->set_range(path_, c.range);
    VideoPreview* video = parts.player->video();
    const std::optional<cv::Mat> frame = video->frame_at_index(k);
    if (!frame) return {};
    VideoAnalysis analysis;  // of the plan's frames, at the frames' own size
    analysis.width = frame->cols;
    analysis.height = frame->rows;
    ScrubWorker* worker = parts.player->planned_scrub_worker(*frame, c.settings, plan, k, analysis);
    cv::Mat processed;
    QObject::connect(
        worker, &ScrubWorker::finished_ok, worker,
        [&processed](const cv::Mat&, const cv::Mat& image, const Detections&) { processed = image.clone(); },
        Qt::DirectConnection);
    worker->start();
    worker->wait();
    delete worker;
    return processed;
  }

 private:
  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir dir_;
  QString path_;
  std::unique_ptr<MainWindow> window_;
};

class PlanPreviewTest : public testing::RedSquareClip {
 protected:
  static void SetUpTestSuite() {
    testing::ui_app();
    RedSquareClip::SetUpTestSuite();
  }
};

class PlanPreviewFaces : public ::testing::Test {
 protected:
  void SetUp() override { testing::ui_app(); }
};

// Every frame of each case's export (`plan` over `clip`, whose decoded
// frames are `frames`) against what the window's frame worker shows for it,
// all alike; `kept`, where given, stays as decoded in every frame but `doubt`.
void expect_preview_is_export(const std::filesystem::path& clip, const std::vector<cv::Mat>& frames,
                              const Plan& plan, const std::vector<PreviewCase>& cases,
                              std::optional<cv::Rect> kept = std::nullopt, long long doubt = -1) {
  PlanPreview window(clip);
  const auto count = static_cast<long long>(frames.size());
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<WriterLog>();
    OpenedVideo v = open_video(clip);
    const long long total = c.range ? c.range->last - c.range->first + 1 : count;
    ASSERT_EQ(render_frames(std::move(v.capture), v.orientation(), v.width, v.height, std::make_unique<FakeWriter>(log),
                             std::make_shared<RedSquareEngine>(), c.settings, nullptr, total, c.masks, &plan, c.range,
                             true, nullptr, nullptr, FPS, testing::on_lanes(0)),
              total);
    const FrameRange pass = c.range.value_or(FrameRange{0, count - 1});
    ASSERT_EQ(log->frames.size(), static_cast<size_t>(total));
    bool any_held = false;
    std::vector<long long> differing;
    for (long long k = pass.first; k <= pass.last; ++k) {
      SCOPED_TRACE(k);
      const cv::Mat& exported = log->frames[static_cast<size_t>(k - pass.first)];
      const cv::Mat preview = window.shown(plan, static_cast<int>(k), c);
      if (cv::norm(preview, exported, cv::NORM_INF) > 0.0) differing.push_back(k);
      any_held = any_held || !plan_held_boxes(plan, k, c.settings, v.width, v.height, FPS, c.masks, {1.0, 1.0},
                                              pass.first, pass.last)
                                  .empty();
      // The kept person stays visible: inside its box, away from the walker, nothing changes.
      if (kept && k != doubt) {
        EXPECT_EQ(cv::norm(preview(*kept), frames[static_cast<size_t>(k)](*kept), cv::NORM_INF), 0.0);
      }
    }
    EXPECT_TRUE(differing.empty()) << differing.size() << " frames differ, the first " << differing.front();
    EXPECT_TRUE(any_held);
  }
}

TEST_F(PlanPreviewTest, PlanFramesShowWhatTheExportWrites) {
  const Plan plan = street_plan();
  Settings pixelated;
  pixelated.method = "pixelate";
  MaskSet deselect;  // the walker's early boxes deselected: never covered, so never held
  deselect.keep_rects.push_back({0.0, 0.0, 20.0 / W, 1.0});
  expect_preview_is_export(clip(), reference_, plan,
                           {
                               {"whole persons", Settings{}, nullptr, std::nullopt},
                               {"a range", Settings{}, nullptr, FrameRange{12, 28}},
                               {"a range beside the sightings", Settings{}, nullptr, FrameRange{17, 24}},
                               {"pixelated, protection area", pixelated, &deselect, std::nullopt},
                           },
                           cv::Rect(70, 16, 18, 30), 15);
}

// The head-only scope on a clip of real faces (a photo panned across): the
// heads the window shows held over the frames around a person's sightings
// are the export's, found by the same face search.
TEST_F(PlanPreviewFaces, HeadOnlyPlanFramesShowWhatTheExportWrites) {
  VANDRELL_REQUIRE_SHARED(photo, "testdata/photos/000000000872.jpg");
  QTemporaryDir dir;
  const std::filesystem::path clip = std::filesystem::path(dir.path().toStdString()) / "faces.mkv";
  constexpr int FRAMES = 30;
  constexpr int CROP_X = 150;
  constexpr int CROP_Y = 80;
  testing::checked_run("ffmpeg -v error -y -loop 1 -framerate 10 -i " + testing::quoted(photo) +
                       " -vf 'crop=320:240:" + std::to_string(CROP_X) + "+n:" + std::to_string(CROP_Y) +
                       "' -frames:v " + std::to_string(FRAMES) + " -c:v ffv1 -pix_fmt bgr0 " + testing::quoted(clip));
  std::vector<cv::Mat> frames;
  {
    OpenedVideo v = open_video(clip);
    for (cv::Mat f; v.capture->read(f); f = cv::Mat()) frames.push_back(f);
  }
  ASSERT_EQ(frames.size(), static_cast<size_t>(FRAMES));
  // The two persons of the photo, around their faces: the left one seen in
  // 10..16 but for 13, the right one kept visible throughout.
  const auto person = [&](double fx1, double fy1, double fx2, int k) {
    const double dx = CROP_X + static_cast<double>(k);
    return BoxF(fx1 - 20 - dx, fy1 - 10 - CROP_Y, fx2 + 20 - dx, 239.0);
  };
  std::vector<std::vector<Entry>> entries(FRAMES);
  for (int k = 0; k < FRAMES; ++k) {
    if (k >= 10 && k <= 16 && k != 13) entries[k].push_back(Entry{1, person(209, 162, 248, k), 1, "person"});
    entries[k].push_back(Entry{2, person(337, 121, 368, k), 2, "person"});
  }
  const Plan plan = make_plan(std::move(entries), {2});
  // The face search finds the faces in these frames, or the case shows nothing.
  ASSERT_NE(get_face_detector(), nullptr) << "the face model is part of the repository";
  Settings head_only;
  head_only.person_scope = QString::fromUtf8(PERSON_SCOPE_HEAD);
  // Heads estimated instead of searched would differ in most frames.
  expect_preview_is_export(clip, frames, plan,
                           {
                               {"heads only", head_only, nullptr, std::nullopt},
                               {"heads only, a range beside the sightings", head_only, nullptr, FrameRange{17, 24}},
                           });
}

}  // namespace
}  // namespace vandrell
