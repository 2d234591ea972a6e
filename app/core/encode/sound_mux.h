#pragma once
// The sound of a video export: the source's sound of the section put beside
// the finished picture, copied where it can be, and checked afterwards.

#include "media/media_index.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vandrell {

// The sound of an export came out missing or much shorter than the source's
// sound of the section, though FFmpeg reported success. Its text is
// technical; the export shows a message of its own.
class SoundLostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a file's streams lie (the first video stream, then every sound
// stream), none for a file that cannot be read.
using StreamLister = std::function<std::optional<std::vector<StreamSpan>>(const std::filesystem::path& file)>;

// Whether a file's sound streams can be decoded.
using SoundDecodeCheck = std::function<bool(const std::filesystem::path& file)>;

// How one mux finds its files' streams.
struct SoundMuxOptions {
  // Empty: each file's own index. Tests put a stand-in here, which then
  // lists the source too, whatever the caller indexed already.
  StreamLister list_streams;
  // Empty: the export's sound decoded from its first packets (sound_decodes).
  SoundDecodeCheck sound_decodes;
  // The export holds the whole video: its sound is heard from its first
  // packet, also where that lies before the first frame.
  bool whole_video = false;
};

// Writes `output` from the picture of `video_without_audio` (copied, never
// re-encoded, every frame kept) and the sound of `original_video`: the
// section from `start_seconds` after the source's first frame for
// `duration_seconds` (none: to the end), ending where the sound ends when it
// is shorter. The sound is copied unchanged where a copy holds no more than
// one sound frame from outside the section at either end (the whole video's
// section holds the sound heard before its first frame too), keeps its time
// against the picture (the picture is moved once more where the container
// moved the copied sound: Matroska's copy of Opus by its codec delay) and
// decodes; otherwise, or when the copy fails, the section is cut
// out to the sample and re-encoded (AAC; PCM for AVI, which cannot say that
// AAC's first samples are a lead-in). Without
// `keep_metadata` no capture data of the source reaches the output (no
// global tags; the streams keep languages and titles but lose dates,
// places and device names). Throws
// FFmpegNotFoundError before running anything, std::system_error when FFmpeg
// cannot be started, std::runtime_error with FFmpeg's exit status and error output when the
// last run fails (a run whose output tells of an unfinished file counts as
// failed), SoundLostError when FFmpeg reported success but the output's
// sound is missing or much shorter than the source's, or when the source's
// sound cannot be decoded (its copy did not play and its re-encoding
// failed). A failed run may leave
// a partial file at `output`. `source_streams`: the source's streams as
// picture_and_sound lists them, where the caller has indexed it already
// (none: indexed here).
void mux_audio(const std::filesystem::path& video_without_audio, const std::filesystem::path& original_video,
               const std::filesystem::path& output, bool keep_metadata = false,
               std::optional<double> start_seconds = std::nullopt,
               std::optional<double> duration_seconds = std::nullopt,
               const std::vector<StreamSpan>* source_streams = nullptr, const SoundMuxOptions& options = {});

}  // namespace vandrell
