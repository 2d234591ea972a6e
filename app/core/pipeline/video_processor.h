#pragma once
// The export job of one video, from the source to the placed file: the
// analysis it may need, the frame loop, the sound and the capture data, the
// checks before the file is placed, and what it tells the user besides.

#include "anonymise/masking.h"
#include "detect/detection_engine.h"
#include "encode/video_encoder.h"
#include "exemption/exemption_analyzer.h"
#include "pipeline/video_analysis.h"
#include "pipeline/video_job.h"
#include "services/settings.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace vandrell {

// What an export has to tell besides its file.
struct VideoExportNotes {
  long long damaged_frames = 0;   // frames that could not be decoded; a neighbouring one stands in for each
  int video_tracks_left_out = 0;  // video tracks beside the first, which alone is exported
};

// Exports one video: anonymised frames (exempt persons visible when `anchors`
// are given and exemption is possible), the source's sound and, with
// `keep_metadata`, its capture data. Everything is made in a private working
// folder that is always removed; the finished file is moved to `output`
// without ever replacing a file there; when that name is taken meanwhile, the
// next free name ("_2", "_3", ...) is used. `written` (when given) receives
// the path placed, and `notes` what the user should know of the export. A
// frame that cannot be decoded is stood in for by the one before; an export
// with fewer frames than the source's packets hold is never placed. True
// when done, false when cancelled (nothing placed).
// Throws FFmpegNotFoundError or VideoProcessingError; other failures pass.
bool process_video(const std::filesystem::path& source, const std::filesystem::path& output,
                   std::shared_ptr<const DetectionEngine> engine, const Settings& settings,
                   const ProgressCallback& progress = {}, const MaskSet* masks = nullptr,
                   const std::vector<exemption::Anchor>& anchors = {}, const VideoAnalysis* analysis = nullptr,
                   const std::optional<FrameRange>& frame_range = std::nullopt,
                   std::filesystem::path* written = nullptr, VideoExportNotes* notes = nullptr);

// process_video with the writer's options given (process_video's probe
// picks an encoder) and the job's own choices.
bool process_video_with(const std::filesystem::path& source, const std::filesystem::path& output,
                        std::shared_ptr<const DetectionEngine> engine, const Settings& settings,
                        const ProgressCallback& progress, const MaskSet* masks,
                        const std::vector<exemption::Anchor>& anchors, const VideoAnalysis* analysis,
                        const std::optional<FrameRange>& frame_range, std::filesystem::path* written,
                        const WriterOptions& writer_options, VideoExportNotes* notes = nullptr,
                        const VideoJobOptions& options = {});

namespace detail {

// The share of an export's progress scale its analysis fills, when it needs one.
inline constexpr double ANALYSIS_SHARE = 0.7;

}  // namespace detail

}  // namespace vandrell
