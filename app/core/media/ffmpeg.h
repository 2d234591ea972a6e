#pragma once
// The FFmpeg executable: finding it, running it to its end, and the
// arguments every run of it is given its files and times in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrell {

// No FFmpeg executable was found on this system. Raised without a text:
// whoever catches it shows a message of its own.
class FFmpegNotFoundError : public std::runtime_error {
 public:
  FFmpegNotFoundError() : std::runtime_error("") {}
};

// The path of an FFmpeg executable, or none. A shipped one (the "ffmpeg"
// folder under a bundle root) wins over one on PATH. Only a regular,
// executable file counts; the current folder and empty or relative PATH
// entries are never searched. Never raises; searches anew on every call.
std::optional<std::string> find_ffmpeg();

namespace detail {
// A finished child run: its exit status and the last KEPT_ERROR_BYTES of
// its error output.
struct CompletedRun {
  int returncode = -1;
  std::string stderr_bytes;
};
// How long one run of FFmpeg may take: `base`, and `per_mb` more for every
// megabyte of the files it is given ("file:" arguments). Generous, so that
// only a read that has stalled (a FIFO, a dead network share) runs out.
struct RunLimit {
  std::chrono::milliseconds base{60000};
  std::chrono::milliseconds per_mb{250};
};
// The limit for a run over files of `bytes` bytes in all.
std::chrono::milliseconds run_time_limit(const RunLimit& limit, std::uintmax_t bytes);
// The bytes of the existing regular files among the "file:" arguments.
std::uintmax_t file_arg_bytes(const std::vector<std::string>& args);
// Runs `args` (the executable's path first) to its end, without a console
// window, standard input from /dev/null, standard output discarded, the
// error output collected. A non-zero exit is no error; a child that cannot
// be started throws std::system_error. A child still running when its time
// limit runs out, or when the thread's ChildCancelScope cancels, is killed
// and reaped, and ChildRunStopped is thrown.
CompletedRun run_hidden(const std::vector<std::string>& args, const RunLimit& limit = {});
// Seconds as FFmpeg reads them, whatever the locale: "12.500000".
std::string seconds_arg(double seconds);
// FFmpeg's error output tells of a file it did not finish (a trailer that
// could not be written, a full disk), even where it exited with 0.
bool reports_unfinished_file(const std::string& message);
// How FFmpeg is given a path: absolute and behind "file:", so that no name is
// read as an option or a protocol.
std::string ffmpeg_file_arg(const std::filesystem::path& path);
// The folders a shipped FFmpeg may lie under, in order; not tested for existence.
std::vector<std::filesystem::path> bundle_roots();
// Whether `path` is a regular file this process may execute (links followed).
bool is_executable_file(const std::filesystem::path& path);
}  // namespace detail

}  // namespace vandrell
