#pragma once
// The values the window's roles share, and the seven background workers
// through which all long work leaves the GUI thread. A worker is made with the
// role that starts it as parent, reports only through its signals (delivered
// queued on the GUI thread) and is never restarted: each job gets a new one.

// Hidden from moc, which in this Qt version fails on <compare> (pulled in by
// the core headers); it needs none of their types to read the signals.
#ifndef Q_MOC_RUN
#include "anonymise/masking.h"
#include "detect/detection_engine.h"
#include "exemption/exemption.h"
#include "photo/photo_batch.h"
#include "pipeline/batch_export.h"
#include "pipeline/video_preview.h"
#include "pipeline/video_processor.h"
#include "services/settings.h"
#include "services/update_check.h"
#endif

#include <QDeadlineTimer>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QThread>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace vandrell {

// A German source text, UTF-8, as shown in this run. Short for the window's
// many texts, and never QObject::tr, which wins unqualified lookup inside its
// subclasses.
QString T(const char* german);

// User messages: German source texts, passed through tr when shown (the
// batch export's own beside it, in video/batch_export.h).
inline constexpr const char* MSG_MODEL_FAILED = "Modell konnte nicht geladen werden.";
// The status line of a window without files.
inline constexpr const char* MSG_START_HINT = "Füge Fotos oder Videos hinzu – per Button oder Drag & Drop.";
inline constexpr const char* MSG_EXPORT_DONE = "Export abgeschlossen.";
inline constexpr const char* MSG_FIRST_PAGE_ONLY =
    "{name}: Nur die erste Seite bzw. das erste Bild wurde anonymisiert und gespeichert.";
inline constexpr const char* MSG_DAMAGED_FRAMES =
    "{name}: {count} Bild(er) des Videos ließen sich nicht lesen; "
    "an ihrer Stelle steht jeweils ein benachbartes Bild.";
inline constexpr const char* MSG_VIDEO_TRACKS_LEFT_OUT =
    "{name}: Das Video hat {count} weitere Videospur(en); exportiert wurde nur die erste.";

// Confidence thresholds at the two ends of the sensitivity slider (1 and 100).
inline constexpr double SENSITIVITY_MAX_THRESHOLD = 0.6;
inline constexpr double SENSITIVITY_MIN_THRESHOLD = 0.1;

// Bounds of the image a thumbnail worker makes for the file strip.
inline constexpr int THUMB_WIDTH = 192;
inline constexpr int THUMB_HEIGHT = 120;

// Most entries of the preview's detection cache.
inline constexpr int DETECTION_CACHE_SIZE = 32;

// Data roles of a file-strip item; the full path sits under Qt::UserRole.
inline constexpr int ROLE_SELECTED = Qt::UserRole + 1;  // ticked for export
inline constexpr int ROLE_STATUS = Qt::UserRole + 2;    // "", "done", "unchanged" (written as it was), "failed" or "unreadable"
inline constexpr int ROLE_NAME = Qt::UserRole + 3;      // the shortened name shown

// Dynamic property of a preview or frame worker: the file it computes for.
inline constexpr const char* WORKER_PATH_PROPERTY = "vandrell_worker_path";

using EnginePtr = std::shared_ptr<DetectionEngine>;
using Detections = std::vector<Detection>;
using OptionalUpdate = std::optional<UpdateInfo>;
// The detection-cache key: the parts the cached detections depend on.
using DetectionKey = QStringList;
// (heads to anonymise, heads that stay visible) of one planned frame.
using PlannedHeads = std::pair<std::vector<PlanDetection>, std::vector<PlanDetection>>;
// (plan, frame index, (x, y) scale from video pixels to the frame): a planned
// frame whose heads the scrub worker still has to find.
using PlanHeads = std::tuple<exemption::Plan, int, std::pair<double, double>>;
// What the detection cache holds of the frames around a scrubbed frame, for
// the regions held over it: frames `first` .. first + size - 1 (none where
// nothing is cached; the scrubbed frame's own detections are the worker's).
// The frames around a plan frame of the head-only scope, for the regions
// the export holds over it, and what an export of its range sees of them.
struct PlanWindow {
  long long first = 0;             // the number of frames.front()
  std::vector<cv::Mat> frames;     // at the preview's size; empty where unreadable
  double fps = 0.0;
  long long range_first = 0;
  long long range_last = 0;
};

struct CachedAround {
  long long first = 0;
  long long index = 0;
  std::vector<std::optional<Detections>> frames;
  double fps = 0.0;
};

// Builds the detection engine from its own copy of the settings.
class EngineLoader : public QThread {
  Q_OBJECT

 public:
  explicit EngineLoader(Settings settings, QObject* parent = nullptr);

 signals:
  // `notice` says which chosen model another network stands in for; empty when none does.
  void loaded(vandrell::EnginePtr engine, QString description, QString notice);
  // `reason` names what the chosen accelerator lacks here when another choice
  // works at once (empty for every other failure).
  void failed(QString message, QString reason);

 protected:
  void run() override;

 private:
  Settings _settings;
};

// The manual update check.
class UpdateWorker : public QThread {
  Q_OBJECT

 public:
  using QThread::QThread;

 signals:
  // Exactly once: the newer version or none, with an empty error; or none and the error.
  void result(vandrell::OptionalUpdate info, QString error);

 protected:
  void run() override;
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

// The file strip's thumbnails, in list order; stops on an interruption request.
class ThumbnailWorker : public QThread {
  Q_OBJECT

 public:
  explicit ThumbnailWorker(QStringList paths, QObject* parent = nullptr);

 signals:
  void ready(QString path, QImage image);
  // The file cannot be shown; the reason in the user's words.
  void unreadable(QString path, QString reason);

 protected:
  void run() override;

 private:
  QStringList _paths;
};

// Opens the selected video and reads its first frame off the window's thread,
// so that a large or hostile file cannot hold the window up. Made without a
// parent: closing the window does not wait for it, and it deletes itself when
// its run is over. The results wait in its fields for the slot of `opened`.
// `cancel()` ends its read once the file is no longer wanted; what it read
// then is dropped.
class VideoOpenWorker : public QThread {
  Q_OBJECT

 public:
  // Opens a video for the window, its reads answered by `guard`; throws what
  // opening it throws.
  using Opener = std::function<std::unique_ptr<VideoPreview>(const QString& path, const ReadGuard& guard)>;
  VideoOpenWorker(QString path, Opener opener);
  void cancel() { _cancelled->store(true); }

  const QString path;
  std::unique_ptr<VideoPreview> video;  // none when it failed
  cv::Mat first;                         // its first frame, upright and reduced
  QString failure;                       // why it cannot be shown, translated; empty on success

 signals:
  void opened();

 protected:
  void run() override;

 private:
  Opener _opener;
  // Shared with the guard, which the read may keep to its end.
  std::shared_ptr<std::atomic<bool>> _cancelled = std::make_shared<std::atomic<bool>>(false);
};

// The whole-video person analysis behind person exemption.
class AnalysisWorker : public QThread {
  Q_OBJECT

 public:
  AnalysisWorker(QString path, EnginePtr engine, Settings settings, QObject* parent = nullptr,
                 std::optional<FrameRange> frame_range = std::nullopt);

  const QString path;

  void cancel() { _cancel = true; }
  // The analysis' progress callback: reports every fifth frame and the last; false once cancelled.
  bool _on_progress(qint64 frame, qint64 total);

 signals:
  void progress(qint64 frame, qint64 total);
  void finished_ok(QString path, vandrell::VideoAnalysis analysis);
  void failed(QString path, QString message);
  void cancelled(QString path);

 protected:
  void run() override;

 private:
  EnginePtr _engine;
  Settings _settings;
  std::optional<FrameRange> _frame_range;
  std::atomic<bool> _cancel{false};
};

// A batch export of the given files (run_batch_export), its reports as
// signals. Photos are read ahead and detected while earlier ones are
// anonymised and written; every signal still comes in file order, and a
// cancel leaves nothing written after the file in hand.
class ExportWorker : public QThread {
  Q_OBJECT

 public:
  ExportWorker(QStringList paths, std::optional<QString> export_dir, EnginePtr engine, Settings settings,
               std::optional<MasksByPath> masks_by_path = std::nullopt,
               std::optional<AutoByPath> auto_by_path = std::nullopt, QObject* parent = nullptr,
               std::optional<AnchorsByPath> anchors_by_path = std::nullopt,
               std::optional<AnalysesByPath> analyses_by_path = std::nullopt,
               std::optional<RangesByPath> ranges_by_path = std::nullopt);

  void cancel() { _cancel = true; }
  // The video export's progress callback; false once cancelled.
  bool _on_progress(qint64 frame, qint64 total);
  Settings _settings_for(const QString& path) const;
  // How many photos are detected at the same time (at least 1), fixed, and
  // the inference threads of each lane's engine (0: the processors this
  // process may use, less one, shared out among the lanes); set before the start. By default the processor
  // cores this process may use give the lanes. Each lane detects on a twin of
  // the engine; for an engine without twins, whose lanes share its one
  // session, a trial on the batch's first photos decides whether more than
  // one lane is faster here.
  void set_photo_lanes(int lanes, int threads = 0);
  PhotoLanes photo_lanes() const { return _batch.photo_lanes; }

 signals:
  void file_started(int index, QString name);
  void file_progress(qint64 frame, qint64 total);
  // `first_page_only`: the source holds more pages or frames than the one written;
  // `damaged_frames`, `video_tracks_left_out`: what a video export tells (VideoExportNotes).
  void file_done(int index, QString target, bool first_page_only = false, qint64 damaged_frames = 0,
                 int video_tracks_left_out = 0);
  void file_failed(int index, QString message);
  void all_done(int ok, int failed, bool cancelled);

 protected:
  void run() override;

 private:
  BatchExport _batch;
  std::atomic<bool> _cancel{false};
};

// Lets go of a worker whose one run is over and whose results are taken: it
// is deleted once its thread has ended, and the engine it holds with it.
// Null does nothing.
void release_worker(QThread* worker);

namespace detail {
// The failure text of an engine load, for the error the engine factory threw.
QString engine_failure_message(const std::exception_ptr& error);
// What the chosen accelerator lacks, translated, when the error says so; empty otherwise.
QString engine_unavailable_reason(const std::exception_ptr& error);

// The detections a preview or frame worker hands to process_image: the given
// (cached) all-class list filtered by the ticked classes; none without a cache
// key or with no class ticked (process_image then decides); otherwise a fresh
// all-class detection, kept in `detected` for the cache, then filtered.
std::optional<Detections> detections_for(const std::optional<Detections>& given,
                                         const std::optional<DetectionKey>& cache_key, const Settings& settings,
                                         const DetectionEngine* engine, const cv::Mat& image,
                                         std::optional<Detections>& detected);

// The one deadline of the window's end, for all its workers together: by
// `children` the FFmpeg children of workers still at work are ended, by
// `leave` the window leaves without them.
struct WorkersEnd {
  QDeadlineTimer children;
  QDeadlineTimer leave;
  // Children ended `patience` from now, left `total` from now.
  static WorkersEnd from_now(std::chrono::milliseconds patience, std::chrono::milliseconds total);
};

// Waits for `workers`, already told to stop, until `end.children`; when
// some still run, ends every FFmpeg child of this process (what a worker
// most often waits for) and waits until `end.leave`. A deadline that has
// passed waits no more. Whether all ended. GUI thread.
bool end_workers(const std::vector<QThread*>& workers, const WorkersEnd& end);
}  // namespace detail

}  // namespace vandrell
