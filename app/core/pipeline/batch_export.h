#pragma once
// The batch export: the files of one export written one after another into
// the export folder, photos read ahead and detected on lanes while earlier
// ones are written, and every file's outcome reported in file order.

#include "anonymise/masking.h"
#include "detect/detection_engine.h"
#include "runtime/inference_runtime.h"
#include "exemption/exemption.h"
#include "photo/photo_batch.h"
#include "pipeline/video_analysis.h"
#include "pipeline/video_job.h"
#include "pipeline/video_processor.h"
#include "services/settings.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vandrell {

// User messages: German source texts, passed through tr when shown.
inline constexpr const char* MSG_FFMPEG_MISSING = "FFmpeg wurde nicht gefunden.";
inline constexpr const char* MSG_UNSUPPORTED = "Diese Datei wird nicht unterstützt.";

// The per-file state an export takes, keyed by the file's full path.
using MasksByPath = std::map<QString, MaskSet>;
using AutoByPath = std::map<QString, bool>;  // false: treated by hand only
using AnchorsByPath = std::map<QString, std::vector<exemption::Anchor>>;
using AnalysesByPath = std::map<QString, VideoAnalysis>;
using RangesByPath = std::map<QString, FrameRange>;

// What one export works from, copied when it starts: the files in order,
// the target folder (none or empty: beside each source), the engine, the
// settings and the per-file state.
struct BatchExport {
  QStringList paths;
  std::optional<QString> export_dir;
  std::shared_ptr<const DetectionEngine> engine;
  Settings settings;
  std::optional<MasksByPath> masks_by_path;
  std::optional<AutoByPath> auto_by_path;
  std::optional<AnchorsByPath> anchors_by_path;
  std::optional<AnalysesByPath> analyses_by_path;
  std::optional<RangesByPath> ranges_by_path;
  // How photos are detected; by default as the processor cores this process
  // may use give it. Unless `photo_lanes_fixed`, a batch whose engine has no
  // twins (its lanes share the engine's one session) tries on its first
  // photos whether more than one lane is faster here.
  PhotoLanes photo_lanes = photo_lanes_for(available_processors());
  bool photo_lanes_fixed = false;
};

// The settings for one file of the batch: for a file treated by hand only,
// the automatic classes switched off, so that its manual areas alone apply.
Settings settings_for(const BatchExport& batch, const QString& path);

// A file the batch wrote.
struct ExportedFile {
  QString target;                // the full path written
  bool first_page_only = false;  // the source holds more pages or frames than the one written
  VideoExportNotes notes;        // what a video export tells besides
};

// What the batch reports, each on the calling thread, in file order; `index`
// is the file's place in the list, from 0. Any of them may be empty.
struct BatchEvents {
  // Before each file, with its name without the folder.
  std::function<void(int index, const QString& name)> started;
  // A video's frames: (done, total); false stops the export of the video.
  ProgressCallback progress;
  std::function<void(int index, const ExportedFile& file)> done;
  // The message is translated and ready to show.
  std::function<void(int index, const QString& message)> failed;
};

struct BatchOutcome {
  int exported = 0;
  int failed = 0;
  // Files were left out: a cancel that came after the last file was handled
  // changed nothing.
  bool cancelled = false;
};

// Exports the batch's files one after another. One file's failure is
// reported and the batch goes on; `cancel` is read before each file and by
// the photo stages, and a cancel leaves nothing written after the file in
// hand. Returns once nothing of the export runs any more.
BatchOutcome run_batch_export(const BatchExport& batch, const BatchEvents& events, const std::atomic<bool>& cancel);

}  // namespace vandrell
