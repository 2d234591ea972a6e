/*
 * Does the canvas's detection and anonymising on background threads and hands the pictures back
 * through signals. Each worker settles on a list of detections (given, freshly found or, for a
 * video frame, taken from a plan), passes it through process_image and ends with finished_ok or
 * failed. What a worker found for the cache or the plan stays in its public members, filled before
 * the signal goes out, so the receiving slot can read it from the sender. The detection key ties
 * such a result to the file, frame, engine load and settings it was made with.
 */
#include "ui/preview/frame_workers.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "pipeline/held_regions.h"
#include "photo/photo_io.h"
#include "pipeline/batch_export.h"
#include "platform/platform.h"
#include "services/file_types.h"
#include "services/i18n.h"
#include "ui/common/system_texts.h"
#include "ui/files/file_reading.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vandrell {

namespace {

// The modification time in seconds, 0.0 when the file system cannot tell it.
double modification_time(const QString& path) {
  std::error_code error;
  // The overload with an error code does not throw for a missing file, so a key can still be made
  // for it.
  const auto stamp = std::filesystem::last_write_time(platform::to_path(path), error);
  if (error) return 0.0;
  // The file clock's epoch is up to the implementation, so the stamp is converted to system time
  // before it is counted.
  const auto since = std::chrono::file_clock::to_sys(stamp).time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

// Doubles spelled so that equal values give equal texts and nothing is lost.
QString key_number(double value) { return QString::number(value, 'g', 17); }

}  // namespace

DetectionKey detection_key(const QString& path, const Settings& s, int generation, std::optional<long long> frame) {
  // Everything the detection result depends on, and nothing else: the class
  // switches only filter the all-class result, the effect settings never
  // reach the model, and a model or accelerator change raises the generation.
  const double threshold = std::nearbyint(s.confidence_threshold * 10000.0);
  // The threshold enters in whole ten-thousandths: 0.25 and 0.250000001 both give 2500 and share
  // one entry. A file saved again gets another time and so misses its old entries. "none" keeps a
  // picture without a frame number apart from frame 0, whose text is "0".
  return DetectionKey{
      path,
      key_number(modification_time(path)),
      frame ? QString::number(*frame) : QStringLiteral("none"),
      QString::number(generation),
      key_number(threshold),
      s.quality,
      s.mode_360 ? QStringLiteral("true") : QStringLiteral("false"),
      s.person_scope == QString::fromUtf8(PERSON_SCOPE_HEAD) ? QStringLiteral("true") : QStringLiteral("false"),
  };
}

namespace detail {

std::optional<Detections> detections_for(const std::optional<Detections>& given,
                                         const std::optional<DetectionKey>& cache_key, const Settings& settings,
                                         const DetectionEngine* engine, const cv::Mat& image,
                                         std::optional<Detections>& detected, PictureKind kind) {
  if (given) return enabled_detections(*given, settings);
  // Asked before the engine is checked: with no class ticked, a missing engine is no error.
  if (settings.enabled_classes().empty()) return std::nullopt;
  if (engine == nullptr) throw std::invalid_argument("no detection engine");
  // Without a key the result could not be stored, so `detected` stays empty and the ticked classes
  // are enough.
  if (!cache_key) return detect_in_image(image, *engine, settings, {}, kind);
  Detections full = detect_all_classes(image, *engine, settings, kind);
  // Kept before the filter: a class ticked later is then found in the cache without another run of
  // the network.
  detected = full;
  return enabled_detections(full, settings);
}

}  // namespace detail

PreviewWorker::PreviewWorker(QString path, EnginePtr engine, Settings settings, std::optional<MaskSet> masks,
                             QObject* parent, std::optional<cv::Mat> image, std::optional<Detections> detections,
                             std::optional<DetectionKey> key)
    : QThread(parent),
      cache_key(std::move(key)),
      _path(std::move(path)),
      _engine(std::move(engine)),
      _settings(std::move(settings)),
      _masks(std::move(masks)),
      _image(std::move(image)),
      _detections(std::move(detections)) {}

// The other inputs (held, around, plan_window, covered_kept) are public members. They must be set
// before start(), because run reads them on its own thread without a lock.
ScrubWorker::ScrubWorker(cv::Mat frame, EnginePtr engine, Settings settings, std::optional<MaskSet> masks,
                         QObject* parent, std::optional<Detections> detections, std::optional<DetectionKey> key,
                         std::optional<PlanHeads> plan_heads)
    : QThread(parent),
      cache_key(std::move(key)),
      _frame(std::move(frame)),
      _engine(std::move(engine)),
      _settings(std::move(settings)),
      _masks(std::move(masks)),
      _detections(std::move(detections)),
      _plan_heads(std::move(plan_heads)) {}

void PreviewWorker::run() {
  try {
    cv::Mat image;
    // Judged by the path, not by where the pixels come from: a photo handed over in `_image` still
    // counts as a photo.
    const PictureKind kind = is_image(platform::to_path(_path)) ? PictureKind::photo : PictureKind::video_frame;
    if (_image) {
      image = *_image;
    } else if (is_image(platform::to_path(_path))) {
      image = load_image_bgr(platform::to_path(_path));
    } else if (is_video(platform::to_path(_path))) {
      image = detail::first_frame(_path);
    } else {
      emit failed(vandrell::tr(QString::fromUtf8(MSG_UNSUPPORTED)));
      return;
    }
    const std::optional<Detections> given =
        detail::detections_for(_detections, cache_key, _settings, _engine.get(), image, detected, kind);
    ProcessedImage result = process_image(image, _engine.get(), _settings, _masks ? &*_masks : nullptr, given);
    emit finished_ok(image, result.image, result.detections);
  } catch (const std::exception& error) {
    // An exception must not leave run, as it would end the whole program. The details go to
    // stderr, the user gets a translated sentence.
    std::cerr << "Preview of " << _path.toStdString() << " failed: " << error.what() << '\n';
    emit failed(T("Die Vorschau konnte nicht erstellt werden."));
  } catch (...) {
    std::cerr << "Preview of " << _path.toStdString() << " failed: unknown error\n";
    emit failed(T("Die Vorschau konnte nicht erstellt werden."));
  }
}

std::vector<Box> ScrubWorker::held_around(const CachedAround& cached, const Detections& own) const {
  const int w = _frame.cols;
  const int h = _frame.rows;
  const MaskSet* masks = _masks ? &*_masks : nullptr;
  // Only the unbroken run of known frames around this one: the tracker must see every frame.
  const auto known = [&](long long f) {
    const long long k = f - cached.first;
    // The scrubbed frame counts as known even with no cached entry, since its own detections stand
    // in for it.
    return f == cached.index ||
           (k >= 0 && k < static_cast<long long>(cached.frames.size()) && cached.frames[static_cast<size_t>(k)]);
  };
  // Both ends grow outwards until a gap. With frames 100 to 110 cached except 103, and index 105,
  // the run is 104 to 110; frames 100 to 102 are left out although they are cached.
  long long from = cached.index;
  long long to = cached.index;
  while (known(from - 1)) --from;
  while (known(to + 1)) ++to;
  std::vector<std::vector<Detection>> run;
  // Each frame here other than the index has passed `known`, so its cached entry exists and can be
  // dereferenced.
  for (long long f = from; f <= to; ++f) {
    // As the export takes a detected frame: the classes switched on, less what the masks deselect.
    Detections d = f == cached.index ? own
                                     : enabled_detections(*cached.frames[static_cast<size_t>(f - cached.first)],
                                                          _settings);
    if (masks) d = masks->active_detections(std::move(d), w, h);
    run.push_back(std::move(d));
  }
  // `from` is the number of the first frame in `run`, so that the index can be found in it.
  return detected_held_boxes(run, from, cached.index, _settings, w, h, cached.fps);
}

// Picks the detections in this order: plan, no cache key, cached list, fresh all-class detection.
// With a key but no list and no class ticked, `chosen` stays none.
void ScrubWorker::run() {
  try {
    std::optional<Detections> chosen;
    if (_plan_heads) {
      const auto& [plan, index, scale] = *_plan_heads;
      PlannedHeads heads = plan_frame_heads(_frame, plan, index, _settings.enabled_classes(), get_face_detector(),
                                            _settings.confidence_threshold, scale);
      chosen = detections_of(heads.first);
      free_covered.clear();
      for (const auto& [det, entry] : heads.second) {
        // A head with no plan entry gets false, so the flags stay one per box of heads.second.
        free_covered.push_back(entry && std::find(covered_kept.begin(), covered_kept.end(), *entry) != covered_kept.end());
      }
      // Moved last, because the lines above still read both halves of the pair.
      planned = std::move(heads);
      if (plan_window) {
        const PlanWindow& window = *plan_window;
        const FramesByNumber frames = [&window](long long f) -> std::optional<cv::Mat> {
          // With first = 100 and five frames, 104 gives k = 4 and is found, while 105 gives k = 5
          // and has no picture.
          const long long k = f - window.first;
          if (k < 0 || k >= static_cast<long long>(window.frames.size())) return std::nullopt;
          if (window.frames[static_cast<size_t>(k)].empty()) return std::nullopt;
          return window.frames[static_cast<size_t>(k)];
        };
        // The export's own boxes of the frame and those it holds, in its order, so the preview is its frame.
        const MaskSet* masks = _masks ? &*_masks : nullptr;
        const std::vector<Box> boxes =
            plan_frame_boxes(plan, index, _settings, _frame.cols, _frame.rows, window.fps, masks, scale,
                             window.range_first, window.range_last, frames, get_face_detector());
        // No engine and an empty list: the regions come from `boxes`, which already include the
        // held ones, so the code for `held` below is skipped.
        ProcessedImage result = process_image(_frame, nullptr, _settings, masks, Detections{}, boxes);
        // Sends `chosen`, as the list given to process_image was empty. The pane pairs these
        // detections with planned->first by position, and only if the sizes match.
        emit finished_ok(_frame, result.image, *chosen);
        return;
      }
    } else if (!cache_key) {
      // Taken as given, without the class filter that the cached list below goes through.
      chosen = _detections;
      // Detected here, not in process_image: a video frame as the export detects it.
      if (!chosen && _engine) chosen = detect_in_image(_frame, *_engine, _settings, {}, PictureKind::video_frame);
    } else if (_detections) {
      chosen = enabled_detections(*_detections, _settings);
    } else if (!_settings.enabled_classes().empty()) {
      // A cache miss: all classes, so the cache serves later class switches too.
      if (!_engine) throw std::runtime_error("no detection engine loaded");
      // Stored in the member, so the receiving slot can file it under `cache_key`.
      detected = detect_all_classes(_frame, *_engine, _settings, PictureKind::video_frame);
      chosen = enabled_detections(*detected, _settings);
    }
    // Replaces whatever `held` contained. Without `around`, the regions set before the start
    // remain.
    if (around && chosen) held = held_around(*around, *chosen);
    ProcessedImage result = process_image(_frame, _engine.get(), _settings, _masks ? &*_masks : nullptr, chosen,
                                          merge_overlapping_boxes(held));
    emit finished_ok(_frame, result.image, result.detections);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ScrubWorker: %s\n", e.what());
    emit failed(vandrell::tr("Frame konnte nicht verarbeitet werden."));
  } catch (...) {
    std::fprintf(stderr, "ScrubWorker: unknown error\n");
    emit failed(vandrell::tr("Frame konnte nicht verarbeitet werden."));
  }
}

}  // namespace vandrell
