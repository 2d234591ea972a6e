#include "media/ffmpeg.h"

#include "media/child_process.h"
#include "services/settings.h"
#include "platform/media_tools.h"
#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vandrell {
namespace {

const std::set<std::string> MOV_SUFFIXES = {".mp4", ".mov", ".m4v"};

// Containers that keep no time for the sound: it starts with the picture,
// and a lead-in of the encoder (AAC's first 1024 samples) plays as a delay.
const std::set<std::string> TIMELESS_SOUND_SUFFIXES = {".avi"};

// Containers whose sound packets get times counted from the index after a
// seek, up to a packet away from the times a reading from the start gives.
const std::set<std::string> INEXACT_SEEK_SUFFIXES = {".avi"};

// How far the sound may lie from where it belongs.
constexpr double TIME_TOLERANCE = 0.001;

// Stream tags that carry capture data: dates, places, the device.
const char* const CAPTURE_STREAM_TAGS[] = {
    "creation_time", "date", "location", "location-eng", "com.apple.quicktime.location.ISO6709",
    "com.apple.quicktime.creationdate", "com.apple.quicktime.make", "com.apple.quicktime.model",
    "com.apple.quicktime.software", "com.android.version", "com.android.manufacturer", "com.android.model",
    "make", "model", "vendor_id", "encoder"};

const std::map<std::string, std::string> EXPORT_EXT_OVERRIDE = {{".heic", ".jpg"}, {".heif", ".jpg"}};

#ifdef _WIN32
constexpr char PATH_SEPARATOR = ';';
#else
constexpr char PATH_SEPARATOR = ':';
#endif

// Any entry at all, a dangling link included; a path that cannot be examined is free.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

[[noreturn]] void fail(int code, const char* what, const fs::path& a, const fs::path& b) {
  throw fs::filesystem_error(what, a, b, std::error_code(code, std::generic_category()));
}

// Copies into a new file at `to`, created exclusively and never through a link.
void copy_exclusive(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(errno, "cannot read the finished file", from, to);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    fail(e, "cannot create the export file", from, to);
  }
  int error = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += w;
    }
    if (error) break;
  }
  if (!error && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && !error) error = errno;
  ::close(in);
  if (error) {
    // Only our own half-written file goes; the name was free when we took it.
    ::unlink(to.c_str());
    fail(error, "cannot write the export file", from, to);
  }
  std::error_code ec;
  fs::remove(from, ec);
}

}  // namespace

namespace detail {

std::vector<fs::path> bundle_roots() {
  const fs::path exe_dir = platform::executable_dir();
  return {install_root(), exe_dir, exe_dir / "_internal"};
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec)) || ec) return false;
#ifdef _WIN32
  return true;
#else
  return ::access(path.c_str(), X_OK) == 0;
#endif
}

}  // namespace detail

std::optional<std::string> find_ffmpeg() {
  const std::string name = platform::ffmpeg_file_name();
  for (const auto& root : detail::bundle_roots()) {
    const fs::path candidate = root / "ffmpeg" / name;
    if (detail::is_executable_file(candidate)) return candidate.string();
  }
  if (const char* path_env = std::getenv("PATH")) {
    const std::string paths = path_env;
    size_t start = 0;
    while (start <= paths.size()) {
      size_t end = paths.find(PATH_SEPARATOR, start);
      if (end == std::string::npos) end = paths.size();
      const fs::path dir = paths.substr(start, end - start);
      start = end + 1;
      // An empty or relative entry would mean the current folder, or one below it.
      if (dir.empty() || !dir.is_absolute()) continue;
      const fs::path candidate = dir / name;
      if (detail::is_executable_file(candidate)) return candidate.string();
    }
  }
  for (const auto& fixed : platform::ffmpeg_fixed_locations()) {
    if (detail::is_executable_file(fixed)) return fixed.string();
  }
  return std::nullopt;
}

fs::path default_export_path(const fs::path& source, const std::optional<fs::path>& export_dir,
                             const std::string& suffix) {
  const fs::path name = source.filename();
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  const fs::path folder = export_dir && !export_dir->empty() ? *export_dir : source.parent_path();
  const auto override_it = EXPORT_EXT_OVERRIDE.find(lowercase_extension(name));
  const std::string target_ext = override_it != EXPORT_EXT_OVERRIDE.end() ? override_it->second : ext;

  fs::path candidate = folder / (stem + suffix + target_ext);
  for (long long counter = 2; entry_exists(candidate); ++counter) {
    candidate = folder / (stem + suffix + "_" + std::to_string(counter) + target_ext);
  }
  return candidate;
}

void move_into_place(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) fail(EEXIST, "the export name is taken", from, to);
  const bool try_link = errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
  if (!try_link && errno != EXDEV) fail(errno, "cannot place the export file", from, to);
#else
  const bool try_link = true;
#endif
  if (try_link) {
    // link() never replaces and never follows a link standing at `to`.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return;
    }
    if (errno == EEXIST) fail(EEXIST, "the export name is taken", from, to);
    if (errno != EXDEV && errno != EPERM && errno != ENOTSUP) fail(errno, "cannot place the export file", from, to);
  }
  copy_exclusive(from, to);
}

fs::path publish_export(const fs::path& finished, const fs::path& source, const std::optional<fs::path>& export_dir,
                        const std::string& suffix) {
  for (int attempt = 0;; ++attempt) {
    const fs::path target = default_export_path(source, export_dir, suffix);
    try {
      move_into_place(finished, target);
      return target;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::file_exists || attempt >= 100) throw;
    }
  }
}

namespace detail {

CompletedRun run_hidden(const std::vector<std::string>& args) {
  // Standard output is discarded (FFmpeg writes its file, not to stdout), so
  // only the error pipe needs draining; /dev/null as input keeps FFmpeg from
  // ever waiting for a key press.
  ChildProcess child(args, ChildInput::Null, ChildOutput::null(), ChildOutput::pipe());
  CompletedRun run;
  while (child.read_error(run.stderr_bytes, std::chrono::milliseconds(200))) {
  }
  run.returncode = child.wait();
  return run;
}

bool reports_unfinished_file(const std::string& message) {
  static const char* const SIGNS[] = {"Error writing trailer", "Error closing file", "No space left on device",
                                      "Disk quota exceeded", "File too large"};
  for (const char* sign : SIGNS) {
    if (message.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> metadata_args(const fs::path& output, bool keep_metadata) {
  if (!keep_metadata) {
    // FFmpeg copies every mapped stream's tags; those that tell when, where
    // and with what a video was taken are cleared, the language and the
    // other facts of a stream stay.
    // ":g": the bare form would also drop every stream's tags, languages included.
    std::vector<std::string> args = {"-map_metadata:g", "-1", "-map_chapters", "-1"};
    for (const char* tag : CAPTURE_STREAM_TAGS) {
      args.push_back("-metadata:s");
      args.push_back(std::string(tag) + "=");
    }
    return args;
  }
  std::vector<std::string> args = {"-map_metadata", "1"};
  if (MOV_SUFFIXES.count(lowercase_extension(output))) {
    args.insert(args.end(), {"-movflags", "use_metadata_tags"});
  }
  return args;
}

std::string seconds_arg(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0.0;
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.setf(std::ios::fixed);
  out.precision(6);
  out << seconds;
  return out.str();
}

std::string ffmpeg_file_arg(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return "file:" + absolute.string();
}

std::optional<FramecrcPacket> parse_framecrc_packet(const std::string& line) {
  // Packet lines begin with their stream's number.
  if (line.empty() || line[0] < '0' || line[0] > '9') return std::nullopt;
  FramecrcPacket p;
  long long dts = 0, pts = 0;
  if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld,", &p.stream, &dts, &pts, &p.duration, &p.size) != 5) {
    return std::nullopt;
  }
  // FFmpeg prints a missing time as the smallest number. Containers such as
  // AVI give some packets a decoding time only.
  constexpr long long NO_TIME = std::numeric_limits<long long>::min();
  if (pts != NO_TIME) {
    p.time = pts;
  } else if (dts != NO_TIME) {
    p.time = dts;
  }
  const size_t flags_at = line.find("F=0x");
  const unsigned long flags = flags_at == std::string::npos ? 0 : std::strtoul(line.c_str() + flags_at + 4, nullptr, 16);
  p.discarded = (flags & 0x4) != 0;
  return p;
}

}  // namespace detail

namespace {

// Where one stream's packets lie, in seconds on FFmpeg's time line of the
// file (the file's start subtracted).
struct StreamSpan {
  bool audio = false;
  long long packets = 0;
  double first = 0.0;         // start of the earliest packet
  double heard = 0.0;         // start of the earliest one not marked for discarding
  double heard_length = 0.0;  // that packet's duration
  double end = 0.0;           // end of the latest packet
};

// The streams of an FFmpeg "framecrc" listing, by its stream numbers.
std::vector<StreamSpan> parse_stream_spans(const std::string& text) {
  struct Stream {
    StreamSpan span;
    double base = 0.0;   // seconds per tick
    bool heard = false;  // a packet not marked for discarding was seen
  };
  std::vector<Stream> streams;
  auto known = [&](int index) { return index >= 0 && static_cast<size_t>(index) < streams.size(); };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    int index = -1;
    long long num = 0, den = 0;
    char kind[16] = {};
    if (std::sscanf(line.c_str(), "#tb %d: %lld/%lld", &index, &num, &den) == 3) {
      if (index >= 0 && index < 1024 && num > 0 && den > 0) {
        if (!known(index)) streams.resize(static_cast<size_t>(index) + 1);
        streams[static_cast<size_t>(index)].base = static_cast<double>(num) / static_cast<double>(den);
      }
      continue;
    }
    if (std::sscanf(line.c_str(), "#media_type %d: %15s", &index, kind) == 2) {
      if (known(index)) streams[static_cast<size_t>(index)].span.audio = std::string(kind) == "audio";
      continue;
    }
    const auto packet = detail::parse_framecrc_packet(line);
    if (!packet || !packet->time || !known(packet->stream) ||
        streams[static_cast<size_t>(packet->stream)].base <= 0.0) {
      continue;
    }
    Stream& stream = streams[static_cast<size_t>(packet->stream)];
    StreamSpan& s = stream.span;
    // A picture packet marked for discarding (cut off by an edit list) is
    // never shown; a sound packet so marked still holds the decoder's
    // lead-in, which a copy keeps.
    const bool discarded = packet->discarded;
    if (!s.audio && discarded) continue;
    const double t = static_cast<double>(*packet->time) * stream.base;
    const double length = static_cast<double>(std::max(0LL, packet->duration)) * stream.base;
    s.first = s.packets == 0 ? t : std::min(s.first, t);
    s.end = s.packets == 0 ? t + length : std::max(s.end, t + length);
    if (s.packets == 0 || (!discarded && (!stream.heard || t < s.heard))) {
      s.heard = t;
      s.heard_length = length;
      stream.heard = !discarded;
    }
    ++s.packets;
  }
  std::vector<StreamSpan> out;
  for (const Stream& stream : streams) out.push_back(stream.span);
  return out;
}

// Whether copying the sound streams `sound` packet by packet from the start
// of the file carries no more than one packet that is heard before `start`
// into the export.
bool copy_fits_section(const std::vector<StreamSpan>& sound, double start) {
  for (const StreamSpan& s : sound) {
    if (s.audio && s.packets > 0 && start - s.heard > s.heard_length + TIME_TOLERANCE) return false;
  }
  return true;
}

// What is wrong with the sound of an export, or none: every source stream
// with sound in the section from `start` to `until` (none: to their end) must
// have its counterpart in `exported` (the export's picture first, then its
// sound streams in the source's order), with packets and not much shorter;
// a copy must also keep each stream's first packet where it lay against the
// picture.
std::optional<std::string> sound_mismatch(const std::vector<StreamSpan>& source, const std::vector<StreamSpan>& exported,
                                          double start, std::optional<double> until, bool copied) {
  if (exported.empty() || exported[0].audio || exported[0].packets == 0) return "the export has no picture";
  const StreamSpan& picture = exported[0];
  size_t k = 0;
  for (const StreamSpan& s : source) {
    if (!s.audio) continue;
    const size_t place = ++k;
    const double from = std::max(s.heard, start);
    const double to = until ? std::min(s.end, *until) : s.end;
    if (s.packets == 0 || to - from <= 0.0) continue;
    const std::string which = "sound stream " + std::to_string(place);
    if (place >= exported.size() || !exported[place].audio || exported[place].packets == 0) {
      return which + " has no packets";
    }
    const StreamSpan& e = exported[place];
    const double wanted = to - from;
    // Room for a few packets of a damaged source that do not decode.
    if (e.end - e.first < wanted - (0.25 + 0.02 * wanted)) {
      return which + " lasts " + detail::seconds_arg(e.end - e.first) + " s of " + detail::seconds_arg(wanted) + " s";
    }
    if (copied) {
      const double off = (e.first - picture.first) - (s.first - start);
      if (std::fabs(off) > TIME_TOLERANCE) return which + " is off by " + detail::seconds_arg(off) + " s";
    }
  }
  return std::nullopt;
}

// FFmpeg puts an MPEG-TS input on the time line of the streams it reads,
// not of the file, unless the input has an offset of its own. A microsecond
// keeps every input on the file's time line.
const std::vector<std::string> FILE_TIME_LINE = {"-itsoffset", "0.000001"};

// Lists where the packets of the file's first video stream and of all its
// sound streams lie (nothing decoded), up to `until`; none when FFmpeg cannot
// read the file.
std::optional<std::vector<StreamSpan>> list_streams(const std::string& ffmpeg, const fs::path& file,
                                                            std::optional<double> until) {
  std::vector<std::string> args = {ffmpeg, "-nostdin", "-v", "quiet"};
  args.insert(args.end(), FILE_TIME_LINE.begin(), FILE_TIME_LINE.end());
  if (until) args.insert(args.end(), {"-t", detail::seconds_arg(*until)});
  // The picture is listed whole too: a frame limit on it would end the
  // listing of the sound with it.
  args.insert(args.end(), {"-i", detail::ffmpeg_file_arg(file), "-map", "0:V:0?", "-map", "0:a?", "-c", "copy", "-f",
                           "framecrc", "pipe:2"});
  const detail::CompletedRun run = detail::run_hidden(args);
  if (run.returncode != 0) return std::nullopt;
  return parse_stream_spans(run.stderr_bytes);
}

bool run_failed(const detail::CompletedRun& r) {
  return r.returncode != 0 || detail::reports_unfinished_file(r.stderr_bytes);
}

// The latest first frame a range's listing still finds.
constexpr double LATEST_PICTURE_START = 30.0;

// The source's listing, empty when FFmpeg cannot list its picture. A range
// is listed only up to a little past its end.
std::vector<StreamSpan> list_source(const std::string& ffmpeg, const fs::path& file, double offset,
                                            std::optional<double> length) {
  auto usable = [](const std::optional<std::vector<StreamSpan>>& l) {
    return l && !l->empty() && !(*l)[0].audio && (*l)[0].packets > 0;
  };
  std::optional<std::vector<StreamSpan>> listed;
  if (length) {
    listed = list_streams(ffmpeg, file, offset + *length + LATEST_PICTURE_START);
    if (usable(listed) && (*listed)[0].first <= LATEST_PICTURE_START) return *listed;
  }
  listed = list_streams(ffmpeg, file, std::nullopt);
  return usable(listed) ? *listed : std::vector<StreamSpan>{};
}

// Where an export's sound comes from and goes to.
struct SoundJob {
  std::string ffmpeg;
  fs::path picture, source, output;
  std::vector<std::string> metadata;
  double start = 0.0;               // on the source's time line
  std::optional<double> length;     // none: to the end
  std::optional<double> until;      // start + length
  bool timeless = false;            // the output keeps no time for its sound
  bool inexact_seek = false;        // a seek misplaces the source's sound
};

// How a run takes the sound: copied packet by packet from the start of the
// file, or decoded and cut to the sample after a seek or reading from the
// start (a seek can fail, in a file cut off, and then yield no sound).
enum class Take { Copy, CutAfterSeek, CutReading };

// Below this start a seek saves next to nothing.
constexpr double SEEK_WORTH = 10.0;

std::vector<std::string> mux_command(const SoundJob& job, Take take) {
  const bool copy = take == Take::Copy;
  std::vector<std::string> args = {job.ffmpeg, "-y"};
  // A copy keeps the source's time line: the picture is put where its first
  // frame was, the sound keeps its own times (a packet before the picture
  // becomes an edit list or a later picture start, not a shift).
  if (copy && job.start > 0.0 && !job.timeless) {
    args.insert(args.end(), {"-itsoffset", detail::seconds_arg(job.start)});
  }
  args.insert(args.end(), {"-i", detail::ffmpeg_file_arg(job.picture)});
  if (take == Take::CutAfterSeek) {
    // Decoded, FFmpeg trims the sound to the sample; its times then count
    // from the start.
    args.insert(args.end(), {"-ss", detail::seconds_arg(job.start)});
  } else {
    // A copy never seeks: it would land on a key frame, and a copy from there
    // loses the sound packet that straddles the start, or all of them.
    args.insert(args.end(), FILE_TIME_LINE.begin(), FILE_TIME_LINE.end());
    // A copy ends with the first packet from the end on. (Decoded, "-t"
    // would count from each stream's own first sample.)
    if (copy && job.until) args.insert(args.end(), {"-t", detail::seconds_arg(*job.until)});
  }
  args.insert(args.end(), {"-i", detail::ffmpeg_file_arg(job.source), "-map", "0:v:0", "-map", "1:a?", "-c:v", "copy",
                           "-c:a", copy ? "copy" : job.timeless ? "pcm_s16le" : "aac"});
  if (!copy) {
    // The section by the sound's times, counted from its start.
    const double shift = take == Take::CutReading ? job.start : 0.0;
    std::string filter;
    if (shift > 0.0) filter += "atrim=start=" + detail::seconds_arg(shift);
    if (job.length) {
      filter += std::string(filter.empty() ? "atrim=" : ":") + "end=" + detail::seconds_arg(shift + *job.length);
    }
    if (shift > 0.0) filter += ",asetpts=PTS-" + detail::seconds_arg(shift) + "/TB";
    // Each sample where its time says: what a decoder leaves out after a seek
    // (MP3 without its reservoir) or the source lacks becomes silence, and
    // where the container keeps no times, so does what is missing before the
    // sound's first sample; nothing slides forward.
    filter += std::string(filter.empty() ? "" : ",") + "aresample=async=1:min_hard_comp=0.001" +
              (job.timeless ? ":first_pts=0" : "");
    args.insert(args.end(), {"-af", filter});
  }
  args.insert(args.end(), job.metadata.begin(), job.metadata.end());
  args.push_back(detail::ffmpeg_file_arg(job.output));
  return args;
}

}  // namespace

void mux_audio(const fs::path& video_without_audio, const fs::path& original_video, const fs::path& output,
               bool keep_metadata, std::optional<double> start_seconds, std::optional<double> duration_seconds) {
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) throw FFmpegNotFoundError();
  SoundJob job;
  job.ffmpeg = *ffmpeg;
  job.picture = video_without_audio;
  job.source = original_video;
  job.output = output;
  job.metadata = detail::metadata_args(output, keep_metadata);
  job.timeless = TIMELESS_SOUND_SUFFIXES.count(lowercase_extension(output)) > 0;
  job.inexact_seek = INEXACT_SEEK_SUFFIXES.count(lowercase_extension(original_video)) > 0;
  const double offset = start_seconds && *start_seconds > 0.0 ? *start_seconds : 0.0;
  if (duration_seconds) job.length = std::max(0.0, *duration_seconds);

  // The section from the source's first frame on; with nothing listed,
  // nothing is known to compare the export with.
  const std::vector<StreamSpan> source = list_source(job.ffmpeg, original_video, offset, job.length);
  job.start = offset + (source.empty() ? 0.0 : source[0].first);
  if (job.length) job.until = job.start + *job.length;
  // What is wrong with the sound of the file FFmpeg wrote, or none. Without
  // sound there is nothing to look at: the caller counts the picture's frames.
  const bool has_sound =
      std::any_of(source.begin(), source.end(), [](const StreamSpan& s) { return s.audio && s.packets > 0; });
  auto sound_problem = [&](bool copied) -> std::optional<std::string> {
    if (!has_sound) return std::nullopt;
    const auto exported = list_streams(job.ffmpeg, output, std::nullopt);
    if (!exported) return "the export cannot be read";
    return sound_mismatch(source, *exported, job.start, job.until, copied);
  };

  if (source.empty() || copy_fits_section(source, job.start)) {
    const detail::CompletedRun run = detail::run_hidden(mux_command(job, Take::Copy));
    if (!run_failed(run) && !sound_problem(true)) return;
  }
  if (job.start > SEEK_WORTH && !job.inexact_seek) {
    const detail::CompletedRun run = detail::run_hidden(mux_command(job, Take::CutAfterSeek));
    if (!run_failed(run) && !sound_problem(false)) return;
  }
  const detail::CompletedRun run = detail::run_hidden(mux_command(job, Take::CutReading));
  if (run_failed(run)) {
    throw std::runtime_error(QString::fromUtf8(run.stderr_bytes.data(), static_cast<qsizetype>(run.stderr_bytes.size()))
                                 .toStdString());
  }
  if (const auto problem = sound_problem(false)) throw SoundLostError(*problem);
}

}  // namespace vandrell
