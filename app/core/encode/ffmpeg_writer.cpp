/*
 * Encodes frames by piping them to a child FFmpeg, whose error output goes to an unlinked
 * temporary file that supplies the text of failures. The constructor chooses between a stream with
 * a time per frame and bare frames, some of them repeated or left out to suit a fixed rate. Either
 * way the bytes pass through send(), which gives up on a child that stops reading. close() must
 * follow the last frame to get a finished file; abort() and the destructor kill a child that is
 * still running.
 */
#include "encode/ffmpeg_writer.h"

#include "encode/encode_args.h"
#include "encode/encoder_rate.h"
#include "encode/timed_stream.h"
#include "media/child_process.h"
#include "media/ffmpeg.h"
#include "services/write_failure.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vandrell::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A temporary file for FFmpeg's error output; unlinked at once, so it goes
// away with its last descriptor and nothing else can open it by name.
int make_log_file() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "vandrell-ffmpeg-XXXXXX").string();
  // mkostemp writes the final name over the X's in place, so it needs a mutable string.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "temporary file for FFmpeg's error output");
  ::unlink(name.c_str());
  return fd;
}

fs::path folder_of(const fs::path& file) {
  std::error_code ec;
  // Made absolute first, because a bare file name has an empty parent path and the folder is later
  // examined for the cause of a failure.
  const fs::path absolute = fs::absolute(file, ec);
  return (ec ? file : absolute).parent_path();
}

std::string trimmed_utf8(const std::string& bytes) {
  // The kept tail of a log can begin in the middle of a character; fromUtf8 replaces such broken
  // bytes, so the message is valid UTF-8.
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).trimmed().toUtf8().toStdString();
}

}  // namespace

FfmpegWriter::FfmpegWriter(const std::string& ffmpeg, const std::string& name,
                           const std::vector<std::string>& encoder_args, const fs::path& path, double fps, int width,
                           int height, FfmpegLimits limits, std::vector<double> frame_times,
                           const PictureFormat& format)
    : description_("FFmpeg (" + name + ")"),
      output_dir_(folder_of(path)),
      width_(width),
      height_(height),
      limits_(limits),
      frame_times_(std::move(frame_times)) {
  double rate = fps;
  if (!frame_times_.empty() && holds_one_rate(path)) {
    // Plain frames at the fixed rate, each as often as its time asks.
    rate = fixed_rate_for(frame_times_, fps);
    // Counted at the fraction FFmpeg is told, not at the raw double, so that the places match the
    // frame times it will assign. Clearing the times afterwards selects the bare-frame path below.
    copies_ = fixed_rate_copies(frame_times_, exact_rate(rate));
    frame_times_.clear();
  }
  if (!frame_times_.empty()) {
    // The callback captures this, so the writer must stay at its address while the stream lives.
    // It also needs proc_, which is started further down.
    stream_ = std::make_unique<TimedStream>(
        width, height, [this](const char* data, size_t size) { send(data, size); }, fps);
  }
  try {
    log_fd_ = make_log_file();
  } catch (const std::system_error& e) {
    std::throw_with_nested(VideoEncodeError(e.what()));
  }
  std::vector<std::string> args = {"-c:v", name};
  args.insert(args.end(), encoder_args.begin(), encoder_args.end());
  // A constructor that throws does not run the destructor, so a failed start has to close the log
  // itself.
  try {
    const std::vector<std::string> target = {ffmpeg_file_arg(path)};
    const std::vector<std::string> picture = picture_args(name, format, width, height);
    const std::vector<std::string> argv = stream_ ? ffmpeg_timed_args(ffmpeg, args, target, picture)
                                                  : ffmpeg_args(ffmpeg, args, rate, width, height, target, picture);
    proc_ = std::make_unique<ChildProcess>(argv, ChildInput::Pipe, ChildOutput::null(), ChildOutput::to_fd(log_fd_));
  } catch (const std::system_error& e) {
    ::close(log_fd_);
    log_fd_ = -1;
    std::throw_with_nested(VideoEncodeError(e.what()));
  }
}

FfmpegWriter::~FfmpegWriter() {
  // The stream goes first, since its callback writes to proc_.
  stream_.reset();
  proc_.reset();  // kills and reaps a child still running
  if (log_fd_ >= 0) ::close(log_fd_);
}

std::string FfmpegWriter::message() const {
  if (log_fd_ < 0) return {};
  std::string bytes;
  char buffer[8192];
  // Its last words say why it ended; a log grown without bound is not read whole.
  const off_t size = ::lseek(log_fd_, 0, SEEK_END);
  // A failed lseek gives -1, which starts the reading at 0.
  off_t offset = size > static_cast<off_t>(KEPT_ERROR_BYTES) ? size - static_cast<off_t>(KEPT_ERROR_BYTES) : 0;
  for (;;) {
    // The log may grow while it is read, so the loop stops by size as well as at the end of the
    // file. The last read can overshoot by less than one buffer, which keep_last_bytes cuts off.
    if (bytes.size() >= KEPT_ERROR_BYTES) break;
    const ssize_t n = ::pread(log_fd_, buffer, sizeof buffer, offset);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    bytes.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  keep_last_bytes(bytes, KEPT_ERROR_BYTES);
  return trimmed_utf8(bytes);
}

VideoEncodeError FfmpegWriter::failure(const std::string& otherwise) const {
  std::string head = otherwise;
  if (proc_) {
    // A wait of zero only polls: if FFmpeg has already ended, its exit status replaces the
    // caller's wording.
    if (const std::optional<int> code = proc_->wait_for(std::chrono::milliseconds(0))) {
      head = "FFmpeg endete mit " + std::to_string(*code);
    }
  }
  const std::string m = message();
  return VideoEncodeError(m.empty() ? head : head + ": " + m, folder_write_cause(output_dir_), output_dir_);
}

// Leaves proc_ set, so a later write() fails at its running() check.
void FfmpegWriter::end_child() {
  if (!proc_) return;
  proc_->close_input();
  proc_->kill();
  proc_->wait();
}

// Gives the time of the next frame and advances last_ms_, so it must be called once per frame. It
// needs at least one frame time, which holds whenever stream_ exists.
long long FfmpegWriter::next_ms() {
  const size_t n = frame_times_.size();
  const auto i = static_cast<size_t>(frames_sent_);
  double t = 0.0;
  if (i < n) {
    t = frame_times_[i];
  } else {
    const double step = n > 1 ? frame_times_[n - 1] - frame_times_[n - 2] : 0.04;
    // Frames beyond the list go on at the last step: after times 0 and 0.04, the third frame gets
    // 80 ms.
    t = frame_times_[n - 1] + step * static_cast<double>(i - n + 1);
  }
  // Whole milliseconds, always rising, so no frame shares a time with the one before.
  last_ms_ = std::max(last_ms_ + 1, static_cast<long long>(std::llround(std::max(0.0, t) * 1000.0)));
  return last_ms_;
}

void FfmpegWriter::write(const cv::Mat& frame) {
  if (!proc_ || !proc_->running()) throw failure("FFmpeg läuft nicht mehr");
  if (frame.cols != width_ || frame.rows != height_ || frame.type() != CV_8UC3) {
    throw VideoEncodeError("Bild von " + std::to_string(frame.cols) + "x" + std::to_string(frame.rows) +
                           " passt nicht zum Video von " + std::to_string(width_) + "x" + std::to_string(height_));
  }
  if (stream_) {
    stream_->write(frame, next_ms());
  } else {
    const auto i = static_cast<size_t>(frames_sent_);
    // A frame with 0 copies sends nothing but is still counted below, which keeps the index in
    // line with copies_. Frames beyond the list are sent once.
    const long long copies = copies_.empty() ? 1 : i < copies_.size() ? copies_[i] : 1;
    for (long long k = 0; k < copies; ++k) send_picture(frame);
  }
  ++frames_sent_;
}

void FfmpegWriter::send_picture(const cv::Mat& frame) {
  // Padded rows go one by one rather than through a packed copy.
  if (frame.isContinuous()) {
    send(reinterpret_cast<const char*>(frame.data), frame.total() * frame.elemSize());
    return;
  }
  const size_t row = static_cast<size_t>(frame.cols) * frame.elemSize();
  for (int y = 0; y < frame.rows; ++y) send(frame.ptr<char>(y), row);
}

// Blocks until the whole buffer is handed over. A stop signal does not end it while bytes still
// flow; it only shortens the patience with a child that takes nothing, from limits_.stalled to
// limits_.after_stop if that is less.
void FfmpegWriter::send(const char* data, size_t size) {
  size_t sent = 0;
  auto last_progress = Clock::now();
  std::optional<Clock::time_point> stop_seen;
  while (sent < size) {
    size_t n = 0;
    try {
      // May take only part of the data, or none; the short wait lets the loop look at the stop
      // signal and the limits in between.
      n = proc_->write_some(data + sent, size - sent, std::chrono::milliseconds(100));
    } catch (const std::system_error& e) {
      // The pipe broke because FFmpeg is ending: its last words say why.
      proc_->wait_for(limits_.after_stop);
      std::throw_with_nested(failure(e.what()));
    }
    const auto now = Clock::now();
    if (n > 0) {
      sent += n;
      last_progress = now;
      continue;
    }
    const StopSignal* stop = stop_.load();
    if (stop && stop->is_set() && !stop_seen) stop_seen = now;
    // Counted from the later of the stop and the last progress: with after_stop at 5 s, a stop
    // seen at 10 s and bytes last taken at 12 s end the child at 17 s, unless the stall limit
    // comes first.
    const bool stuck_after_stop = stop_seen && now - std::max(*stop_seen, last_progress) >= limits_.after_stop;
    if (stuck_after_stop || now - last_progress >= limits_.stalled) {
      // FFmpeg takes nothing more: end it rather than wait for ever.
      end_child();
      const std::string m = message();
      throw VideoEncodeError(m.empty() ? "FFmpeg nimmt keine Bilder mehr an" : m, folder_write_cause(output_dir_),
                             output_dir_);
    }
  }
}

void FfmpegWriter::close() {
  if (!proc_) return;
  if (stream_) {
    try {
      // Must come before close_input(), as the end of the stream still goes through the pipe.
      stream_->finish();
    } catch (const VideoEncodeError&) {
      // The stream's end did not reach FFmpeg: as a frame that did not.
      abort();
      throw;
    }
  }
  // The end of input is what tells FFmpeg to complete the file.
  proc_->close_input();
  const auto closing = Clock::now();
  const auto deadline = closing + limits_.finish;
  std::optional<int> code;
  while (!code && Clock::now() < deadline) {
    // Short waits let a cancel be noticed. The cast rounds down, so the extra millisecond keeps
    // the last wait from being zero and the loop from spinning.
    code = proc_->wait_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(50),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + std::chrono::milliseconds(1)));
    if (!code && ChildCancelScope::cancelled(closing)) {
      end_child();
      throw ChildRunStopped(ChildRunStopped::Cause::cancelled);
    }
  }
  if (!code) {
    end_child();
    const std::string m = message();
    ::close(log_fd_);
    log_fd_ = -1;
    throw VideoEncodeError("FFmpeg wurde nicht fertig" + (m.empty() ? std::string() : ": " + m),
                           folder_write_cause(output_dir_), output_dir_);
  }
  // Read before the log is closed, since message() is empty without its descriptor.
  const std::string m = message();
  const std::string status = "FFmpeg endete mit " + std::to_string(*code);
  const std::error_code cause = folder_write_cause(output_dir_);
  // On a full disk even FFmpeg's error output can be lost, and its status too.
  const bool full_and_silent = m.empty() && cause == std::errc::no_space_on_device;
  std::optional<VideoEncodeError> error;
  // Exit status 0 alone is not enough: the log can still report an unfinished file. The error is
  // built here but thrown at the end, after the log and the child are released.
  if (*code != 0 || reports_unfinished_file(m) || full_and_silent) {
    error.emplace(m.empty() ? status : status + ": " + m, cause, output_dir_);
  }
  ::close(log_fd_);
  log_fd_ = -1;
  proc_.reset();
  if (error) throw *error;
}

// Can be called repeatedly or after close(). Afterwards write() throws and close() does nothing,
// because proc_ is gone.
void FfmpegWriter::abort() {
  end_child();
  proc_.reset();
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

}  // namespace vandrell::detail
