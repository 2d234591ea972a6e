#pragma once
// The two workers of the canvas: the before-and-after pair of a photo (or of
// a video's first frame) and one anonymised video frame. Each is made with
// the role that starts it as parent, reports only through its signals and is
// never restarted: each picture gets a new one.
// Hidden from moc, which in this Qt version fails on <compare> (pulled in by
// the core headers); it needs none of their types to read the signals.
#ifndef Q_MOC_RUN
#include "anonymise/image_processor.h"
#include "anonymise/masking.h"
#include "exemption/exemption.h"
#include "pipeline/video_analysis.h"
#include "services/settings.h"
#endif
#include "ui/common/window_values.h"

#include <QString>
#include <QThread>
#include <opencv2/core.hpp>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace vandrell {

// The cache key of what the network finds in `path` (a video's frame `frame`)
// with `s`, on the engine of load `generation`.
DetectionKey detection_key(const QString& path, const Settings& s, int generation,
                           std::optional<long long> frame = std::nullopt);

// (heads to anonymise, heads that stay visible) of one planned frame.
using PlannedHeads = std::pair<std::vector<PlanDetection>, std::vector<PlanDetection>>;
// (plan, frame index, (x, y) scale from video pixels to the frame): a planned
// frame whose heads the scrub worker still has to find.
using PlanHeads = std::tuple<exemption::Plan, int, std::pair<double, double>>;
// The frames around a plan frame of the head-only scope, for the regions
// the export holds over it, and what an export of its range sees of them.
struct PlanWindow {
  long long first = 0;             // the number of frames.front()
  std::vector<cv::Mat> frames;     // at the preview's size; empty where unreadable
  double fps = 0.0;
  long long range_first = 0;
  long long range_last = 0;
};

// What the detection cache holds of the frames around a scrubbed frame, for
// the regions held over it: frames `first` .. first + size - 1 (none where
// nothing is cached; the scrubbed frame's own detections are the worker's).
struct CachedAround {
  long long first = 0;
  long long index = 0;
  std::vector<std::optional<Detections>> frames;
  double fps = 0.0;
};

// The before-and-after pair of a photo (or of a video's first frame).
class PreviewWorker : public QThread {
  Q_OBJECT

 public:
  PreviewWorker(QString path, EnginePtr engine, Settings settings, std::optional<MaskSet> masks = std::nullopt,
                QObject* parent = nullptr, std::optional<cv::Mat> image = std::nullopt,
                std::optional<Detections> detections = std::nullopt,
                std::optional<DetectionKey> cache_key = std::nullopt);

  std::optional<DetectionKey> cache_key;
  std::optional<Detections> detected;  // found by the worker itself, for the cache

 signals:
  void finished_ok(cv::Mat original, cv::Mat processed, vandrell::Detections detections);
  void failed(QString message);

 protected:
  void run() override;

 private:
  QString _path;
  EnginePtr _engine;
  Settings _settings;
  std::optional<MaskSet> _masks;
  std::optional<cv::Mat> _image;
  std::optional<Detections> _detections;
};

// One anonymised video frame.
class ScrubWorker : public QThread {
  Q_OBJECT

 public:
  ScrubWorker(cv::Mat frame, EnginePtr engine, Settings settings, std::optional<MaskSet> masks = std::nullopt,
              QObject* parent = nullptr, std::optional<Detections> detections = std::nullopt,
              std::optional<DetectionKey> cache_key = std::nullopt,
              std::optional<PlanHeads> plan_heads = std::nullopt);

  std::optional<DetectionKey> cache_key;
  std::optional<Detections> detected;
  // A frame taken from the plan: set by the window before the start, or by
  // run in the head-only scope; none for an ordinary frame.
  std::optional<PlannedHeads> planned;
  // One per box of planned->second: true where the export hides that kept
  // person under another region in this frame (visible_entries).
  std::vector<bool> free_covered;
  // In the head-only scope, where run makes planned: the kept entries the
  // export hides in this frame, from which run fills free_covered.
  std::vector<exemption::Entry> covered_kept;
  // The video frame this worker's image is, when it is one; set when it is started.
  std::optional<long long> frame_index;
  // A frame taken from the plan: its boxes of classes switched off, for the status line.
  Detections unticked;
  // The regions the export holds over this frame from the frames around it:
  // given for a frame taken from the plan, else made from `around`.
  std::vector<Box> held;
  std::optional<CachedAround> around;
  std::optional<PlanWindow> plan_window;

 signals:
  void finished_ok(cv::Mat frame, cv::Mat processed, vandrell::Detections detections);
  void failed(QString message);

 protected:
  void run() override;

 private:
  // The regions held over this frame from the cached frames around it and its own detections.
  std::vector<Box> held_around(const CachedAround& cached, const Detections& own) const;

  cv::Mat _frame;
  EnginePtr _engine;
  Settings _settings;
  std::optional<MaskSet> _masks;
  std::optional<Detections> _detections;
  std::optional<PlanHeads> _plan_heads;
};

namespace detail {
// The detections a preview or frame worker hands to process_image: the given
// (cached) all-class list filtered by the ticked classes; none with no class
// ticked (process_image then decides); without a cache key, a fresh detection
// of the ticked classes; otherwise a fresh all-class detection, kept in
// `detected` for the cache, then filtered. `kind` as for detect_in_image.
std::optional<Detections> detections_for(const std::optional<Detections>& given,
                                         const std::optional<DetectionKey>& cache_key, const Settings& settings,
                                         const DetectionEngine* engine, const cv::Mat& image,
                                         std::optional<Detections>& detected, PictureKind kind);
}  // namespace detail

}  // namespace vandrell
