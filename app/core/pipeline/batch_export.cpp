#include "pipeline/batch_export.h"

#include "anonymise/image_processor.h"
#include "media/ffmpeg.h"
#include "photo/photo_io.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"
#include "services/export_paths.h"
#include "services/file_types.h"
#include "services/i18n.h"
#include "services/setting_values.h"

#include <QFileInfo>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace vandrell {

namespace {

template <typename Map>
auto entry_of(const std::optional<Map>& map, const QString& path) -> const typename Map::mapped_type* {
  if (!map) return nullptr;
  auto it = map->find(path);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

Settings settings_for(const BatchExport& batch, const QString& path) {
  if (batch.auto_by_path) {
    auto it = batch.auto_by_path->find(path);
    // Treated by hand only: the manual areas alone.
    if (it != batch.auto_by_path->end() && !it->second) {
      Settings manual = batch.settings;
      manual.anonymize_person = false;
      manual.anonymize_vehicle = false;
      manual.anonymize_bike = false;
      return manual;
    }
  }
  return batch.settings;
}

namespace {

// Where and under what suffix the batch writes its files.
struct ExportTarget {
  std::optional<std::filesystem::path> folder;  // none: beside each source
  std::string suffix;
};

// Reads the photo at `path` ahead into its job, with its own settings and
// masks; any other file waits for its turn. A name too long for the folder
// fails the photo before it is read; the cancel ends a read in the middle.
void read_photo(const BatchExport& batch, const ExportTarget& target, const QString& path, PhotoJob& job,
                const std::atomic<bool>& cancel) {
  const std::filesystem::path source = platform::to_path(path);
  if (!is_image(source)) return;
  job.photo = true;
  job.masks = entry_of(batch.masks_by_path, path);
  job.settings = settings_for(batch, path);
  check_photo_target(source, target.folder, target.suffix);
  PixelLimits limits;
  limits.cancelled = [&cancel] { return cancel.load(); };
  LoadedPhoto loaded = load_photo_bgr(source, limits);
  job.image = std::move(loaded.image);
  job.pages = loaded.pages;
  // Capture data travel only when the user keeps metadata.
  job.metadata = read_image_metadata(source, job.settings.keep_metadata);
  job.encoding = encoding_for(source, job.settings);
}

// Detects the photo of `job` on `lane`, with the engine or the lane's twin of it.
void detect_photo(PhotoJob& job, int lane, bool alone, const std::shared_ptr<const DetectionEngine>& engine,
                  std::vector<std::shared_ptr<const DetectionEngine>>& lane_engines, int threads,
                  const std::atomic<bool>& cancel) {
  // Detected anew at full size: the preview's detections are for a reduced copy.
  if (engine) {
    // Alone, the lane uses the engine itself with the whole thread budget;
    // beside others each lane its own twin, made on its first photo.
    const DetectionEngine* detector = engine.get();
    if (!alone) {
      std::shared_ptr<const DetectionEngine>& own = lane_engines[static_cast<size_t>(lane)];
      if (!own) own = engine->twin(threads);
      if (!own) own = engine;  // no twin: the lanes share the engine's session
      detector = own.get();
    }
    // A large photo's tiles take many seconds: the cancel or a stop ends them, as it ends the read.
    job.detections = detect_in_image(job.image, *detector, job.settings,
                                     [&cancel] { return cancel.load() || platform::stop_signal() != 0; });
  } else if (!job.settings.enabled_classes().empty()) {
    throw std::runtime_error("no detection engine");
  }
}

// Exports the video `path`; what was written, or none when the export was cancelled.
std::optional<ExportedFile> export_video(const BatchExport& batch, const ProgressCallback& progress,
                                         const QString& path, const std::filesystem::path& source,
                                         const ExportTarget& target) {
  const MaskSet* masks = entry_of(batch.masks_by_path, path);
  const Settings settings = settings_for(batch, path);
  const std::filesystem::path chosen = default_export_path(source, target.folder, target.suffix);
  static const std::vector<exemption::Anchor> no_anchors;
  const auto* anchors = entry_of(batch.anchors_by_path, path);
  const auto* range = entry_of(batch.ranges_by_path, path);
  std::filesystem::path written;
  VideoExportNotes notes;
  const bool complete = process_video(source, chosen, batch.engine, settings, progress, masks,
                                      anchors ? *anchors : no_anchors, entry_of(batch.analyses_by_path, path),
                                      range ? std::optional<FrameRange>(*range) : std::nullopt, &written, &notes);
  if (!complete) return std::nullopt;
  // The pipeline takes the next free name when the chosen one was taken meanwhile.
  return ExportedFile{platform::from_path(written.empty() ? chosen : written), false, notes};
}

// Writes file `index` from its job and reports how it went; false when the batch stops there.
bool export_file(const BatchExport& batch, const BatchEvents& events, const ExportTarget& target, int index,
                 const PhotoJob& job, BatchOutcome& outcome, const std::atomic<bool>& cancel) {
  const QString& path = batch.paths[index];
  const auto done = [&](const ExportedFile& file) {
    ++outcome.exported;
    if (events.done) events.done(index, file);
  };
  const auto failed = [&](const QString& message) {
    ++outcome.failed;
    if (events.failed) events.failed(index, message);
  };
  // A failure whose message tells the user less than the error: it goes to the error stream too.
  const auto failed_on = [&](const std::string& cause, const QString& message) {
    std::cerr << "Export of " << path.toStdString() << " failed" << cause << std::endl;
    failed(message);
  };
  // Everything below, the naming included, is under the file's error handling:
  // a file-system error while naming must fail this file, not end the batch.
  bool stop = false;
  try {
    const std::filesystem::path source = platform::to_path(path);
    if (job.cancelled) {
      stop = true;  // processed, or skipped, after the cancel: not written
    } else if (job.error) {
      std::rethrow_exception(job.error);
    } else if (job.photo) {
      const std::optional<std::filesystem::path> written =
          write_photo(job, source, target.folder, target.suffix, [&cancel] { return cancel.load(); });
      if (!written) {
        stop = true;
      } else {
        done({platform::from_path(*written), job.pages > 1, {}});
      }
    } else if (is_video(source)) {
      const std::optional<ExportedFile> file = export_video(batch, events.progress, path, source, target);
      if (!file) {
        stop = true;
      } else {
        done(*file);
      }
    } else {
      failed(tr(MSG_UNSUPPORTED));
    }
  } catch (const FFmpegNotFoundError&) {
    failed(tr(MSG_FFMPEG_MISSING));
  } catch (const VideoProcessingError& e) {
    failed(QString::fromUtf8(e.what()));  // translated when thrown
  } catch (const ImageWriteError& e) {
    failed_on(std::string(": ") + e.what(),
              photo_write_failure(e, photo_export_folder(platform::to_path(path), target.folder)));
  } catch (const ImageReadError& e) {
    // A file deleted or moved since it was added is gone, not unreadable.
    std::error_code ec;
    const bool gone = !std::filesystem::exists(platform::to_path(path), ec) && !ec;
    failed_on(std::string(": ") + e.what(), tr(u8"Diese Datei konnte nicht verarbeitet werden.") + " " +
                                                (gone ? tr(u8"Die Datei gibt es nicht mehr.") : photo_read_failure_reason(e)));
  } catch (const std::exception& e) {
    failed_on(std::string(": ") + e.what(), tr(u8"Diese Datei konnte nicht verarbeitet werden."));
  } catch (...) {
    failed_on(" with an unknown error", tr(u8"Diese Datei konnte nicht verarbeitet werden."));
  }
  return !stop;
}

}  // namespace

BatchOutcome run_batch_export(const BatchExport& batch, const BatchEvents& events, const std::atomic<bool>& cancel) {
  BatchOutcome outcome;
  // Only read, never indexed mutably: no thread of the photo stages detaches the list.
  const QStringList& paths = batch.paths;
  const std::shared_ptr<const DetectionEngine>& engine = batch.engine;
  const PhotoLanes photo_lanes = batch.photo_lanes;
  ExportTarget target;
  // The suffix is cleaned as the suffix dialog cleans it, so that a hand-edited
  // settings file cannot lead the name out of the export folder.
  target.suffix = clean_export_suffix(batch.settings.export_suffix).toStdString();
  if (batch.export_dir && !batch.export_dir->isEmpty()) target.folder = platform::to_path(*batch.export_dir);

  // Each lane's twin of the engine, let go at the end of the export (the engine keeps it for the next).
  const int lanes = std::clamp(static_cast<int>(paths.size()), 1, photo_lanes.lanes);
  std::vector<std::shared_ptr<const DetectionEngine>> lane_engines(static_cast<size_t>(lanes));
  bool trial = false;
  if (lanes > 1 && engine) {
    lane_engines[0] = engine->twin(photo_lanes.threads);
    // Without twins the lanes share the engine's one session, which pays on
    // some machines and not on others: a trial on the first photos decides.
    // Twins detect side by side and always pay.
    trial = !lane_engines[0] && !batch.photo_lanes_fixed;
  }
  PhotoPipeline photos(
      static_cast<int>(paths.size()), lanes, trial,
      [&](int index, PhotoJob& job) { read_photo(batch, target, paths[index], job, cancel); },
      [&](PhotoJob& job, int lane, bool alone) {
        detect_photo(job, lane, alone, engine, lane_engines, photo_lanes.threads, cancel);
      },
      cancel);

  int index = 0;
  for (; index < paths.size(); ++index) {
    if (cancel) break;
    if (events.started) events.started(index, QFileInfo(paths[index]).fileName());
    PhotoJob job = photos.take(index);
    if (!export_file(batch, events, target, index, job, outcome, cancel)) break;
  }
  // Photos still in detection finish first: nothing of this export runs after its end.
  photos.stop();
  lane_engines.clear();
  // A batch frees hundreds of megabytes of photos and buffers on many threads.
  platform::return_free_memory();
  // Cancelled only when files were left out: a cancel that came after the
  // last file was handled changed nothing, and the summary says what happened.
  outcome.cancelled = index < paths.size();
  return outcome;
}

}  // namespace vandrell
