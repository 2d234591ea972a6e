#include "encode/video_encoder.h"
#include "decode/video_source.h"
#include "encode/video_encoder_detail.h"

#include "media/child_process.h"
#include "media/ffmpeg.h"
#include "platform/media_tools.h"
#include "services/file_types.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vandrell {
namespace {

using Clock = std::chrono::steady_clock;
using i128 = __int128;

// Less free space than this where the export is written counts as a full disk.
constexpr std::uintmax_t FULL_DISK_BYTES = 1 << 20;

const std::set<std::string> H264_SUFFIXES = {".mp4", ".mov", ".mkv"};

// Containers that hold one frame rate, no time per frame.
const std::set<std::string> FIXED_RATE_SUFFIXES = {".avi"};

bool fixed_rate(const fs::path& path) { return FIXED_RATE_SUFFIXES.count(lowercase_extension(path)) > 0; }

// The rate as FFmpeg is given it.
double exact_rate(double fps) {
  const auto [num, den] = detail::frame_rate_fraction(fps);
  return static_cast<double>(num) / static_cast<double>(den);
}

i128 abs128(i128 v) { return v < 0 ? -v : v; }

// A temporary file for FFmpeg's error output; unlinked at once, so it goes
// away with its last descriptor and nothing else can open it by name.
int make_log_file() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "vandrell-ffmpeg-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "temporary file for FFmpeg's error output");
  ::unlink(name.c_str());
  return fd;
}

fs::path folder_of(const fs::path& file) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  return (ec ? file : absolute).parent_path();
}

std::string trimmed_utf8(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).trimmed().toUtf8().toStdString();
}

// ---- raw frames in Matroska: just enough for FFmpeg's reader ----

void put_id(std::string& out, std::uint32_t id) {
  const int bytes = id >= 0x1000000 ? 4 : id >= 0x10000 ? 3 : id >= 0x100 ? 2 : 1;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
}

// Sizes always take eight bytes.
void put_size(std::string& out, std::uint64_t size) {
  out.push_back(static_cast<char>(0x01));
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
}

void put_element(std::string& out, std::uint32_t id, const std::string& payload) {
  put_id(out, id);
  put_size(out, payload.size());
  out += payload;
}

std::string uint_bytes(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

std::string mkv_header(int width, int height) {
  std::string ebml;
  put_element(ebml, 0x4286, uint_bytes(1, 1));  // EBMLVersion
  put_element(ebml, 0x42F7, uint_bytes(1, 1));  // EBMLReadVersion
  put_element(ebml, 0x42F2, uint_bytes(4, 1));  // EBMLMaxIDLength
  put_element(ebml, 0x42F3, uint_bytes(8, 1));  // EBMLMaxSizeLength
  put_element(ebml, 0x4282, "matroska");        // DocType
  put_element(ebml, 0x4287, uint_bytes(4, 1));  // DocTypeVersion
  put_element(ebml, 0x4285, uint_bytes(2, 1));  // DocTypeReadVersion
  std::string out;
  put_element(out, 0x1A45DFA3, ebml);
  put_id(out, 0x18538067);  // Segment of unknown size: a stream
  out += std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8);
  std::string info;
  put_element(info, 0x2AD7B1, uint_bytes(1000000, 4));  // TimestampScale: milliseconds
  put_element(info, 0x4D80, "Vandrell");                 // MuxingApp
  put_element(info, 0x5741, "Vandrell");                 // WritingApp
  put_element(out, 0x1549A966, info);
  std::string video;
  put_element(video, 0xB0, uint_bytes(static_cast<std::uint64_t>(width), 4));
  put_element(video, 0xBA, uint_bytes(static_cast<std::uint64_t>(height), 4));
  put_element(video, 0x2EB524, std::string("BGR\x18", 4));  // ColourSpace: packed 24-bit BGR
  std::string entry;
  put_element(entry, 0xD7, uint_bytes(1, 1));  // TrackNumber
  put_element(entry, 0x73C5, uint_bytes(1, 1));  // TrackUID
  put_element(entry, 0x83, uint_bytes(1, 1));  // TrackType: video
  put_element(entry, 0x86, "V_UNCOMPRESSED");
  put_element(entry, 0xE0, video);
  std::string tracks;
  put_element(tracks, 0xAE, entry);
  put_element(out, 0x1654AE6B, tracks);
  return out;
}

// One cluster per frame: its time, then a key-frame block of `bytes` bytes
// whose data follows.
std::string mkv_frame_header(long long ms, size_t bytes) {
  std::string time;
  put_element(time, 0xE7, uint_bytes(static_cast<std::uint64_t>(ms), 8));
  std::string out;
  put_id(out, 0x1F43B675);
  put_size(out, time.size() + 1 + 8 + 4 + bytes);
  out += time;
  put_id(out, 0xA3);
  put_size(out, 4 + bytes);
  out += std::string("\x81\x00\x00\x80", 4);  // track 1, no offset, key frame
  return out;
}

struct ProbeCache {
  std::mutex mutex;
  std::map<std::tuple<std::string, std::string, int, int, std::vector<std::string>>, bool> results;
};

bool is_h264(const std::string& encoder) {
  return encoder == "libx264" || encoder == "libopenh264" || encoder.rfind("h264_", 0) == 0;
}

std::string joined(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.push_back(separator);
    out += item;
  }
  return out;
}

ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

}  // namespace

const std::vector<H264Encoder>& h264_encoders() {
  static const std::vector<H264Encoder> encoders = [] {
    const platform::FfmpegEncoder system = platform::system_h264_encoder();
    return std::vector<H264Encoder>{
        {"h264_nvenc", {"-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0"}},
        {system.name, system.options},
    };
  }();
  return encoders;
}

namespace detail {

std::pair<long long, long long> frame_rate_fraction(double fps) {
  constexpr long long MAX_DEN = 1001;
  if (!std::isfinite(fps) || fps <= 0.0 || fps > static_cast<double>(INT_MAX)) return {30, 1};
  // Below this the nearest candidate would be 0/1, which is no rate.
  if (fps < 1.0 / (2.0 * MAX_DEN)) return {1, MAX_DEN};

  // The exact value of the double: mantissa * 2^exponent.
  int exponent = 0;
  const double mantissa = std::frexp(fps, &exponent);
  i128 n = static_cast<i128>(static_cast<long long>(std::ldexp(mantissa, 53)));
  exponent -= 53;
  if (exponent >= 0) return {static_cast<long long>(n << exponent), 1};
  i128 d = static_cast<i128>(1) << (-exponent);
  while ((n & 1) == 0 && d > 1) {
    n >>= 1;
    d >>= 1;
  }
  if (d <= MAX_DEN) return {static_cast<long long>(n), static_cast<long long>(d)};

  // Convergents of the continued fraction while their denominators fit.
  const i128 value_n = n;
  const i128 value_d = d;
  i128 p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  while (d != 0) {
    const i128 a = n / d;
    const i128 q2 = q0 + a * q1;
    if (q2 > MAX_DEN) break;
    const i128 p2 = p0 + a * p1;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    const i128 r = n - a * d;
    n = d;
    d = r;
  }
  const i128 k = (MAX_DEN - q0) / q1;
  const i128 pb = p0 + k * p1;
  const i128 qb = q0 + k * q1;
  // |p/q - N/D| = |p*D - N*q| / (q*D); compare both without division.
  const i128 dist1 = abs128(p1 * value_d - value_n * q1) * qb;
  const i128 distb = abs128(pb * value_d - value_n * qb) * q1;
  long long p = static_cast<long long>(p1), q = static_cast<long long>(q1);
  if (distb < dist1) {
    p = static_cast<long long>(pb);
    q = static_cast<long long>(qb);
  }
  if (p == 0) return {1, MAX_DEN};
  return {p, q};
}

double fixed_rate_for(const std::vector<double>& times, double fps) {
  std::vector<double> steps;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
  }
  if (steps.empty()) return fps;
  const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), middle, steps.end());
  const double own = 1.0 / *middle;
  if (!std::isfinite(own) || own <= 0.0) return fps;
  return std::fabs(own - fps) > 0.1 * fps ? own : fps;
}

std::vector<long long> fixed_rate_copies(const std::vector<double>& times, double fps) {
  std::vector<long long> copies(times.size(), 0);
  auto place = [&](size_t i) { return std::llround(std::max(0.0, times[i]) * fps); };
  long long filled = 0;  // places written so far
  for (size_t i = 0; i < times.size(); ++i) {
    const long long end = i + 1 < times.size() ? place(i + 1) : std::max(filled, place(i)) + 1;
    copies[i] = std::max(0LL, end - filled);
    filled += copies[i];
  }
  return copies;
}

std::vector<std::string> picture_args(const std::string& name, const PictureFormat& format, int width, int height) {
  const bool h264 = is_h264(name);
  std::vector<std::string> filters;
  std::vector<std::string> args;
  if (format.sample_aspect) {
    filters.push_back("setsar=" + std::to_string(format.sample_aspect->first) + "/" +
                      std::to_string(format.sample_aspect->second));
  }
  if (h264 && format.fields != FieldOrder::progressive) {
    // Coded as fields, so that players deinterlace the export as they do the source.
    const bool top = format.fields == FieldOrder::top_first;
    filters.push_back(top ? "setfield=tff" : "setfield=bff");
    // The stream's label names the field coded first and the one shown first;
    // FFmpeg's own guess for H.264 swaps the second.
    args = {"-flags", "+ildct+ilme", "-field_order", top ? "tt" : "bb"};
  }
  if (h264) {
    // Back to YUV with the matrix and range the source's frames were decoded
    // with (video_source), so the source's own values return; the tags
    // below name them. The frames come as full-range BGR whatever the
    // source's range was ("yuvj" sources are no special case any more).
    // Other encoders get no tags: FFmpeg's default both ways agrees.
    const bool full = format.full_range.value_or(false) || format.full_range_frames;
    filters.push_back(std::string("scale=in_range=full:out_color_matrix=") +
                      matrix_filter_name(conversion_matrix(format.matrix)) +
                      ":out_range=" + (full ? "full" : "limited"));
  }
  if (!filters.empty()) args.insert(args.begin(), {"-vf", joined(filters, ',')});
  // Halved colour planes do not fit an odd size; FFmpeg would drop or smear
  // the last row and column.
  const bool odd = width % 2 != 0 || height % 2 != 0;
  args.insert(args.end(), {"-pix_fmt", odd ? "yuv444p" : "yuv420p"});
  if (h264) {
    std::vector<std::string> tags;
    auto tag = [&](const char* name_, const std::optional<int>& code) {
      if (code) tags.push_back(std::string(name_) + "=" + std::to_string(*code));
    };
    tag("colour_primaries", format.primaries);
    tag("transfer_characteristics", format.transfer);
    tag("matrix_coefficients", format.matrix);
    if (format.full_range) tags.push_back(std::string("video_full_range_flag=") + (*format.full_range ? "1" : "0"));
    if (!tags.empty()) args.insert(args.end(), {"-bsf:v", "h264_metadata=" + joined(tags, ':')});
  }
  return args;
}

std::vector<std::string> ffmpeg_args(const std::string& ffmpeg, const std::vector<std::string>& encoder_args,
                                     double fps, int width, int height, const std::vector<std::string>& target,
                                     const std::vector<std::string>& picture) {
  const auto [num, den] = frame_rate_fraction(fps);
  std::vector<std::string> args = {ffmpeg,     "-hide_banner", "-loglevel", "error",
                                   "-y",       "-f",           "rawvideo",  "-pix_fmt",
                                   "bgr24",    "-s",           std::to_string(width) + "x" + std::to_string(height),
                                   "-framerate", std::to_string(num) + "/" + std::to_string(den),
                                   "-i",       "-",            "-an"};
  args.insert(args.end(), encoder_args.begin(), encoder_args.end());
  args.insert(args.end(), picture.begin(), picture.end());
  args.insert(args.end(), target.begin(), target.end());
  return args;
}

std::vector<std::string> ffmpeg_timed_args(const std::string& ffmpeg, const std::vector<std::string>& encoder_args,
                                           const std::vector<std::string>& target,
                                           const std::vector<std::string>& picture) {
  std::vector<std::string> args = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "matroska",
                                   "-i",   "-",            "-an"};
  args.insert(args.end(), encoder_args.begin(), encoder_args.end());
  // Every frame with its own time: none doubled or dropped to fill a rate.
  // The encoder counts in the input's milliseconds, not in steps of a guessed rate.
  args.insert(args.end(), picture.begin(), picture.end());
  args.insert(args.end(), {"-fps_mode", "passthrough", "-enc_time_base", "1:1000"});
  args.insert(args.end(), target.begin(), target.end());
  return args;
}

bool encoder_works(const std::string& ffmpeg, const std::string& name, const std::vector<std::string>& encoder_args,
                   int width, int height, std::chrono::milliseconds timeout, const PictureFormat& format) {
  const std::vector<std::string> picture = picture_args(name, format, width, height);
  const auto key = std::make_tuple(ffmpeg, name, width, height, picture);
  ProbeCache& cache = probe_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.results.find(key); it != cache.results.end()) return it->second;
  }
  bool works = false;
  if (width > 0 && height > 0 && static_cast<long long>(width) * height <= (1LL << 28)) {
    const std::string input(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 * PROBE_FRAMES, '\0');
    std::vector<std::string> args = {"-c:v", name};
    args.insert(args.end(), encoder_args.begin(), encoder_args.end());
    try {
      const ChildResult r =
          run_child(ffmpeg_args(ffmpeg, args, 30.0, width, height, {"-f", "null", "-"}, picture), input, false, timeout);
      works = r.exit_code && *r.exit_code == 0;
    } catch (const std::system_error&) {
      works = false;
    }
  }
  std::lock_guard lock(cache.mutex);
  cache.results[key] = works;
  return works;
}

void clear_probe_cache() {
  std::lock_guard lock(probe_cache().mutex);
  probe_cache().results.clear();
}

// ---- FFmpeg writer ----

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
  if (!frame_times_.empty() && fixed_rate(path)) {
    // Plain frames at the fixed rate, each as often as its time asks.
    rate = fixed_rate_for(frame_times_, fps);
    copies_ = fixed_rate_copies(frame_times_, exact_rate(rate));
    frame_times_.clear();
  }
  try {
    log_fd_ = make_log_file();
  } catch (const std::system_error& e) {
    std::throw_with_nested(VideoEncodeError(e.what()));
  }
  std::vector<std::string> args = {"-c:v", name};
  args.insert(args.end(), encoder_args.begin(), encoder_args.end());
  try {
    const std::vector<std::string> target = {ffmpeg_file_arg(path)};
    const std::vector<std::string> picture = picture_args(name, format, width, height);
    const std::vector<std::string> argv = frame_times_.empty()
                                              ? ffmpeg_args(ffmpeg, args, rate, width, height, target, picture)
                                              : ffmpeg_timed_args(ffmpeg, args, target, picture);
    proc_ = std::make_unique<ChildProcess>(argv, ChildInput::Pipe, ChildOutput::null(), ChildOutput::to_fd(log_fd_));
  } catch (const std::system_error& e) {
    ::close(log_fd_);
    log_fd_ = -1;
    std::throw_with_nested(VideoEncodeError(e.what()));
  }
}

FfmpegWriter::~FfmpegWriter() {
  proc_.reset();  // kills and reaps a child still running
  if (log_fd_ >= 0) ::close(log_fd_);
}

std::string FfmpegWriter::message() const {
  if (log_fd_ < 0) return {};
  std::string bytes;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(log_fd_, buffer, sizeof buffer, offset);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    bytes.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return trimmed_utf8(bytes);
}

std::string FfmpegWriter::failure_text(const std::string& otherwise) const {
  const std::string m = message();
  if (!m.empty()) return m;
  // On a full disk even FFmpeg's error output is lost; say what it would have.
  std::error_code ec;
  const fs::space_info space = fs::space(output_dir_, ec);
  if (!ec && space.available < FULL_DISK_BYTES) return "No space left on device";
  return otherwise;
}

void FfmpegWriter::end_child() {
  if (!proc_) return;
  proc_->close_input();
  proc_->kill();
  proc_->wait();
}

void FfmpegWriter::write(const cv::Mat& frame) {
  if (!proc_ || !proc_->running()) throw VideoEncodeError(failure_text("FFmpeg läuft nicht mehr"));
  if (frame.cols != width_ || frame.rows != height_ || frame.type() != CV_8UC3) {
    throw VideoEncodeError("Bild von " + std::to_string(frame.cols) + "x" + std::to_string(frame.rows) +
                           " passt nicht zum Video von " + std::to_string(width_) + "x" + std::to_string(height_));
  }
  const size_t size = frame.total() * frame.elemSize();
  if (!frame_times_.empty()) {
    if (!header_sent_) {
      const std::string header = mkv_header(width_, height_);
      send(header.data(), header.size());
      header_sent_ = true;
    }
    const size_t n = frame_times_.size();
    const auto i = static_cast<size_t>(frames_sent_);
    double t = 0.0;
    if (i < n) {
      t = frame_times_[i];
    } else {
      const double step = n > 1 ? frame_times_[n - 1] - frame_times_[n - 2] : 0.04;
      t = frame_times_[n - 1] + step * static_cast<double>(i - n + 1);
    }
    // Whole milliseconds, always rising, so no frame shares a time with the one before.
    const long long ms = std::max(last_ms_ + 1, static_cast<long long>(std::llround(std::max(0.0, t) * 1000.0)));
    const std::string head = mkv_frame_header(ms, size);
    send(head.data(), head.size());
    last_ms_ = ms;
  }
  const auto i = static_cast<size_t>(frames_sent_);
  const long long copies = copies_.empty() ? 1 : i < copies_.size() ? copies_[i] : 1;
  for (long long k = 0; k < copies; ++k) send_picture(frame);
  ++frames_sent_;
}

void FfmpegWriter::send_picture(const cv::Mat& frame) {
  // Decoded pictures have padded rows: sent row by row rather than copied.
  if (frame.isContinuous()) {
    send(reinterpret_cast<const char*>(frame.data), frame.total() * frame.elemSize());
    return;
  }
  const size_t row = static_cast<size_t>(frame.cols) * frame.elemSize();
  for (int y = 0; y < frame.rows; ++y) send(frame.ptr<char>(y), row);
}

void FfmpegWriter::send(const char* data, size_t size) {
  size_t sent = 0;
  auto last_progress = Clock::now();
  std::optional<Clock::time_point> stop_seen;
  while (sent < size) {
    size_t n = 0;
    try {
      n = proc_->write_some(data + sent, size - sent, std::chrono::milliseconds(100));
    } catch (const std::system_error& e) {
      // The pipe broke because FFmpeg is ending: its last words say why.
      proc_->wait_for(limits_.after_stop);
      std::throw_with_nested(VideoEncodeError(failure_text(e.what())));
    }
    const auto now = Clock::now();
    if (n > 0) {
      sent += n;
      last_progress = now;
      continue;
    }
    const StopSignal* stop = stop_.load();
    if (stop && stop->is_set() && !stop_seen) stop_seen = now;
    const bool stuck_after_stop = stop_seen && now - std::max(*stop_seen, last_progress) >= limits_.after_stop;
    if (stuck_after_stop || now - last_progress >= limits_.stalled) {
      // FFmpeg takes nothing more: end it rather than wait for ever.
      end_child();
      const std::string m = message();
      throw VideoEncodeError(m.empty() ? "FFmpeg nimmt keine Bilder mehr an" : m);
    }
  }
}

void FfmpegWriter::close() {
  if (!proc_) return;
  proc_->close_input();
  const auto closing = Clock::now();
  const auto deadline = closing + limits_.finish;
  std::optional<int> code;
  while (!code && Clock::now() < deadline) {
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
    throw VideoEncodeError("FFmpeg wurde nicht fertig" + (m.empty() ? std::string() : ": " + m));
  }
  const std::string m = failure_text("FFmpeg endete mit " + std::to_string(*code));
  ::close(log_fd_);
  log_fd_ = -1;
  proc_.reset();
  if (*code != 0) throw VideoEncodeError(m);
  if (reports_unfinished_file(m)) throw VideoEncodeError(m);
}

void FfmpegWriter::abort() {
  end_child();
  proc_.reset();
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

// ---- OpenCV writer ----

OpenCvWriter::OpenCvWriter(const fs::path& path, double fps, int width, int height) {
  const std::string codec = lowercase_extension(path) == ".avi" ? "MJPG" : "mp4v";
  description_ = "OpenCV (" + codec + ")";
  const bool usable = std::isfinite(fps) && fps > 0.0 && width > 0 && height > 0;
  if (usable) {
    writer_.open(path.string(), cv::VideoWriter::fourcc(codec[0], codec[1], codec[2], codec[3]), fps,
                 cv::Size(width, height));
  }
  if (!writer_.isOpened()) {
    writer_.release();
    throw VideoEncodeError("VideoWriter ließ sich nicht öffnen");
  }
}

void OpenCvWriter::write(const cv::Mat& frame) { writer_.write(frame); }
void OpenCvWriter::close() { writer_.release(); }
void OpenCvWriter::abort() { writer_.release(); }

}  // namespace detail

namespace {

// The source's format first; then, for an encoder that cannot code fields
// or an FFmpeg without the tagging filter, less of it, before H.264 is given
// up for the fallback writer.
std::vector<PictureFormat> formats_to_try(const PictureFormat& format) {
  std::vector<PictureFormat> formats = {format};
  if (format.fields != FieldOrder::progressive) {
    formats.push_back(format);
    formats.back().fields = FieldOrder::progressive;
  }
  PictureFormat shape_only;
  shape_only.sample_aspect = format.sample_aspect;
  if (shape_only != formats.back()) formats.push_back(shape_only);
  return formats;
}

}  // namespace

long long stored_frame_count(const fs::path& path, double fps, long long count, const std::vector<double>& frame_times) {
  if (frame_times.empty() || !fixed_rate(path) || count <= 0) return count;
  const std::vector<long long> copies =
      detail::fixed_rate_copies(frame_times, exact_rate(detail::fixed_rate_for(frame_times, fps)));
  long long stored = 0;
  for (long long i = 0; i < count; ++i) stored += static_cast<size_t>(i) < copies.size() ? copies[static_cast<size_t>(i)] : 1;
  return stored;
}

std::unique_ptr<FrameWriter> open_writer(const fs::path& path, double fps, int width, int height,
                                         const WriterOptions& options) {
  if (H264_SUFFIXES.count(lowercase_extension(path))) {
    if (const auto ffmpeg = find_ffmpeg()) {
      for (const PictureFormat& format : formats_to_try(options.format)) {
        for (const auto& encoder : options.encoders) {
          if (!detail::encoder_works(*ffmpeg, encoder.name, encoder.options, width, height, options.probe_timeout,
                                     format)) {
            continue;
          }
          try {
            return std::make_unique<detail::FfmpegWriter>(*ffmpeg, encoder.name, encoder.options, path, fps, width,
                                                          height, options.limits, options.frame_times, format);
          } catch (const VideoEncodeError&) {
            // It passed its probe but does not start now: the next one.
          }
        }
      }
    }
  }
  // OpenCV's writer drops an odd row and column and knows neither frame
  // times nor the pixels' shape; FFmpeg's own encoder of the same codec keeps them.
  if (width % 2 != 0 || height % 2 != 0 || !options.frame_times.empty() || options.format.sample_aspect) {
    if (const auto ffmpeg = find_ffmpeg()) {
      // MPEG-4 Part 2 knows only halved colour planes; Motion JPEG takes full ones.
      const bool odd = width % 2 != 0 || height % 2 != 0;
      const std::string codec = odd || lowercase_extension(path) == ".avi" ? "mjpeg" : "mpeg4";
      try {
        return std::make_unique<detail::FfmpegWriter>(*ffmpeg, codec, std::vector<std::string>{"-q:v", "2"}, path,
                                                      fps, width, height, options.limits, options.frame_times,
                                                      options.format);
      } catch (const VideoEncodeError&) {
        // Not startable now: OpenCV's writer after all.
      }
    }
  }
  return std::make_unique<detail::OpenCvWriter>(path, fps, width, height);
}

}  // namespace vandrell
