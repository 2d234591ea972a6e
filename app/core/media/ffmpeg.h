#pragma once
// Export helpers: target paths, the FFmpeg look-up, placing a finished file.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrell {

// FFmpeg wurde auf dem System nicht gefunden. Raised without a text: whoever
// catches it shows a message of its own.
class FFmpegNotFoundError : public std::runtime_error {
 public:
  FFmpegNotFoundError() : std::runtime_error("") {}
};

// The sound of an export came out missing or much shorter than the source's
// sound of the section, though FFmpeg reported success. Its text is
// technical; the export shows a message of its own.
class SoundLostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path of an FFmpeg executable, or none. A shipped one (the "ffmpeg"
// folder under a bundle root) wins over one on PATH. Only a regular,
// executable file counts; the current folder and empty or relative PATH
// entries are never searched. Never raises; searches anew on every call.
std::optional<std::string> find_ffmpeg();

// The collision-free target for an exported copy of `source`: its stem, the
// suffix, then "_2", "_3", ... while any file-system entry (a dangling link
// included) holds the name, and its extension (".jpg" for HEIC/HEIF).
// `export_dir` none or empty: the source's own folder. Nothing is created.
std::filesystem::path default_export_path(const std::filesystem::path& source,
                                          const std::optional<std::filesystem::path>& export_dir,
                                          const std::string& suffix = "_anonymisiert");

// Moves the finished file `from` to `to` without ever replacing or writing
// through whatever stands at `to`. Throws std::filesystem::filesystem_error,
// with errc::file_exists when the name was taken meanwhile; `from` is then
// left as it was.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Places the finished file under default_export_path, taking the next free
// name when one is taken between the look-up and the move. Returns the path.
std::filesystem::path publish_export(const std::filesystem::path& finished, const std::filesystem::path& source,
                                     const std::optional<std::filesystem::path>& export_dir,
                                     const std::string& suffix);

// Writes `output` from the picture of `video_without_audio` (copied, never
// re-encoded, every frame kept) and the sound of `original_video`: the
// section from `start_seconds` after the source's first frame for
// `duration_seconds` (none: to the end), ending where the sound ends when it
// is shorter. The sound is copied unchanged where a copy holds no more than
// one sound frame from outside the section at either end and keeps its time
// against the picture; otherwise, or when the copy fails, the section is cut
// out to the sample and re-encoded (AAC; PCM for AVI, which cannot say that
// AAC's first samples are a lead-in). Without
// `keep_metadata` no capture data of the source reaches the output (no
// global tags; the streams keep languages and titles but lose dates,
// places and device names). Throws
// FFmpegNotFoundError before running anything, std::system_error when FFmpeg
// cannot be started, std::runtime_error with FFmpeg's error output when the
// last run fails (a run whose output tells of an unfinished file counts as
// failed), SoundLostError when FFmpeg reported success but the output's
// sound is missing or much shorter than the source's. A failed run may leave
// a partial file at `output`.
void mux_audio(const std::filesystem::path& video_without_audio, const std::filesystem::path& original_video,
               const std::filesystem::path& output, bool keep_metadata = false,
               std::optional<double> start_seconds = std::nullopt,
               std::optional<double> duration_seconds = std::nullopt);

namespace detail {
// A finished child run: exit status and both outputs, whole.
struct CompletedRun {
  int returncode = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
};
// Runs `args` (the executable's path first) to its end, without a console
// window, standard input from /dev/null, both outputs drained. A non-zero
// exit is no error; a child that cannot be started throws std::system_error.
CompletedRun run_hidden(const std::vector<std::string>& args);
// FFmpeg's options for the capture metadata of `output`.
std::vector<std::string> metadata_args(const std::filesystem::path& output, bool keep_metadata);
// Seconds as FFmpeg reads them, whatever the locale: "12.500000".
std::string seconds_arg(double seconds);
// FFmpeg's error output tells of a file it did not finish (a trailer that
// could not be written, a full disk), even where it exited with 0.
bool reports_unfinished_file(const std::string& message);
// A path FFmpeg takes as a plain file, never as an option or a protocol.
std::string ffmpeg_file_arg(const std::filesystem::path& path);
// The folders a shipped FFmpeg may lie under, in order; not tested for existence.
std::vector<std::filesystem::path> bundle_roots();
// Whether `path` is a regular file this process may execute (links followed).
bool is_executable_file(const std::filesystem::path& path);
// One packet line of FFmpeg's "framecrc" listing: "stream, dts, pts,
// duration, size, checksum[, F=0xflags]".
struct FramecrcPacket {
  int stream = -1;
  std::optional<long long> time;  // presentation time in the stream's ticks, else decoding time; none without either
  long long duration = 0;
  long long size = 0;
  bool discarded = false;  // marked for discarding (cut off by an edit list)
};
// None for any other line (headers, FFmpeg's report, whose indented lines
// may hold anything).
std::optional<FramecrcPacket> parse_framecrc_packet(const std::string& line);

}  // namespace detail

}  // namespace vandrell
