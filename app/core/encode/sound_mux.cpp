#include "encode/sound_mux.h"

#include "media/ffmpeg.h"
#include "media/media_index.h"
#include "media/sound_decode.h"
#include "services/file_types.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QString>

namespace fs = std::filesystem;

namespace vandrell {
namespace {

const std::set<std::string> MOV_SUFFIXES = {".mp4", ".mov"};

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

// FFmpeg's options for the capture metadata of `output`.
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

}  // namespace


namespace {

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
// a copied stream (all of them where `copied` is true, else those in
// `decoded` are not) must also keep its first packet where it lay against
// the picture. Where that alone is wrong, `shift` receives how far the
// picture must move along for the first stream that is off, and `off` the
// places (from 0, among the sound streams) of all that are.
std::optional<std::string> sound_mismatch(const std::vector<StreamSpan>& source, const std::vector<StreamSpan>& exported,
                                          double start, std::optional<double> until, bool copied,
                                          std::optional<double>* shift = nullptr,
                                          const std::set<size_t>& decoded = {}, std::set<size_t>* off = nullptr) {
  if (exported.empty() || exported[0].audio || exported[0].packets == 0) return "the export has no picture";
  const StreamSpan& picture = exported[0];
  std::optional<std::string> first_off;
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
    if (copied && !decoded.count(place - 1)) {
      const double off_by = (e.first - picture.first) - (s.first - start);
      if (std::fabs(off_by) > TIME_TOLERANCE && !first_off) {
        if (shift) *shift = off_by;
        first_off = which + " is off by " + detail::seconds_arg(off_by) + " s";
      }
      if (std::fabs(off_by) > TIME_TOLERANCE && off) off->insert(place - 1);
    }
  }
  return first_off;
}

// FFmpeg puts an MPEG-TS input on the time line of the streams it reads,
// not of the file, unless the input has an offset of its own. A microsecond
// keeps every input on the file's time line.
const std::vector<std::string> FILE_TIME_LINE = {"-itsoffset", "0.000001"};

// Where the packets of the file's first video stream and of all its sound
// streams lie (nothing decoded), in that order; none when the file cannot be
// read.
std::optional<std::vector<StreamSpan>> index_streams(const fs::path& file) {
  std::optional<MediaIndex> index;
  try {
    index = index_media(file);
  } catch (const MediaRefusedError&) {
    return std::nullopt;
  }
  if (!index) return std::nullopt;
  return picture_and_sound(*index);
}

std::optional<std::vector<StreamSpan>> list_streams(const fs::path& file, const SoundMuxOptions& options) {
  return options.list_streams ? options.list_streams(file) : index_streams(file);
}

bool run_failed(const detail::CompletedRun& r) {
  return r.returncode != 0 || detail::reports_unfinished_file(r.stderr_bytes);
}

// The source's listing, empty when its picture cannot be listed; `known`
// where the caller listed it already.
std::vector<StreamSpan> list_source(const fs::path& file, const std::vector<StreamSpan>* known,
                                    const SoundMuxOptions& options) {
  const std::optional<std::vector<StreamSpan>> listed = known && !options.list_streams
                                                            ? std::optional<std::vector<StreamSpan>>(*known)
                                                            : list_streams(file, options);
  const bool usable = listed && !listed->empty() && !(*listed)[0].audio && (*listed)[0].packets > 0;
  return usable ? *listed : std::vector<StreamSpan>{};
}

// Where an export's sound comes from and goes to.
struct SoundJob {
  std::string ffmpeg;
  fs::path picture, source, output;
  std::vector<std::string> metadata;
  double start = 0.0;               // on the source's time line
  double picture_shift = 0.0;       // a copy's picture lies this much later than `start`
  double section = 0.0;             // the start after the source's first frame
  std::optional<double> length;     // none: to the end
  std::optional<double> until;      // start + length
  std::optional<double> sound_first;  // the earliest sound packet, on the source's time line; none: no sound
  bool timeless = false;            // the output keeps no time for its sound
  bool inexact_seek = false;        // a seek misplaces the source's sound
  bool whole_video = false;         // the section is the whole video, sound before its first frame too
  std::optional<std::string> demuxer;  // how the source's content is read
};

// How a run takes the sound: copied packet by packet from the start of the
// file, or decoded and cut to the sample after a seek or reading from the
// start (a seek can fail, in a file cut off, and then yield no sound).
enum class Take { Copy, CutAfterSeek, CutReading };

// Below this start a seek saves next to nothing.
constexpr double SEEK_WORTH = 10.0;

// `decoded`: in a copy, the sound streams (from 0) that are decoded anew
// instead, each on the source's time line as the copied ones are.
std::vector<std::string> mux_command(const SoundJob& job, Take take, const std::set<size_t>& decoded = {}) {
  const bool copy = take == Take::Copy;
  // Errors only: FFmpeg's report on its inputs prints their tags and names,
  // which must not read as a failure of its own.
  std::vector<std::string> args = {job.ffmpeg, "-y", "-v", "error"};
  // A copy keeps the source's time line: the picture is put where its first
  // frame was, the sound keeps its own times (a packet before the picture
  // becomes an edit list or a later picture start, not a shift).
  const double picture_at = job.start + job.picture_shift;
  if (copy && picture_at > 0.0 && !job.timeless) {
    args.insert(args.end(), {"-itsoffset", detail::seconds_arg(picture_at)});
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
  // The source is read as what it was read as here, a local file in one of
  // the formats read, never a playlist that names others.
  args.insert(args.end(), {"-protocol_whitelist", "file", "-format_whitelist", MEDIA_FORMATS});
  if (job.demuxer) args.insert(args.end(), {"-f", *job.demuxer});
  // Nor is a Matroska source's own index read, as here (media_input.h): its
  // cost grows with the square of its points.
  if (job.demuxer == "matroska") args.insert(args.end(), {"-fflags", "+ignidx"});
  args.insert(args.end(), {"-i", detail::ffmpeg_file_arg(job.source), "-map", "0:v:0", "-map", "1:a?", "-c:v", "copy",
                           "-c:a", copy ? "copy" : job.timeless ? "pcm_s16le" : "aac"});
  for (const size_t k : decoded) {
    if (!copy) break;
    // Cut to the section by its own times, which stay where they were.
    std::string filter = "atrim=start=" + detail::seconds_arg(job.start);
    if (job.until) filter += ":end=" + detail::seconds_arg(*job.until);
    filter += ",aresample=async=1:min_hard_comp=0.001";
    const std::string stream = std::to_string(k);
    args.insert(args.end(), {"-c:a:" + stream, "aac", "-filter:a:" + stream, filter});
  }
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
  // A range's export starts where the whole video's would: the source's time
  // line moved back by the section's start, picture and sound alike. And
  // where both start later than that (a source whose first frame is stamped
  // long after its time zero), the export starts with the earlier of them,
  // not after an empty lead-in.
  if (copy && !job.timeless) {
    double lead = picture_at - job.section;
    // A range's sound is heard from the range's start on; the whole video's
    // from its first packet, also one before the first frame.
    if (job.sound_first) {
      const double heard = job.section > 0.0 ? std::max(*job.sound_first, job.start) : *job.sound_first;
      lead = std::min(lead, heard - job.section);
    }
    const double moved = job.section + std::max(0.0, lead);
    if (moved > 0.0) args.insert(args.end(), {"-output_ts_offset", detail::seconds_arg(-moved)});
  }
  args.push_back(detail::ffmpeg_file_arg(job.output));
  return args;
}

}  // namespace

void mux_audio(const fs::path& video_without_audio, const fs::path& original_video, const fs::path& output,
               bool keep_metadata, std::optional<double> start_seconds, std::optional<double> duration_seconds,
               const std::vector<StreamSpan>* source_streams, const SoundMuxOptions& options) {
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) throw FFmpegNotFoundError();
  SoundJob job;
  job.ffmpeg = *ffmpeg;
  job.picture = video_without_audio;
  job.source = original_video;
  job.demuxer = media_demuxer(original_video);
  job.output = output;
  job.metadata = metadata_args(output, keep_metadata);
  job.timeless = TIMELESS_SOUND_SUFFIXES.count(lowercase_extension(output)) > 0;
  job.inexact_seek = INEXACT_SEEK_SUFFIXES.count(lowercase_extension(original_video)) > 0;
  const double offset = start_seconds && *start_seconds > 0.0 ? *start_seconds : 0.0;
  if (duration_seconds) job.length = std::max(0.0, *duration_seconds);

  // The section from the source's first frame on; with nothing listed,
  // nothing is known to compare the export with.
  const std::vector<StreamSpan> source = list_source(original_video, source_streams, options);
  job.start = offset + (source.empty() ? 0.0 : source[0].first);
  job.section = offset;
  if (job.length) job.until = job.start + *job.length;
  // What is wrong with the sound of the file FFmpeg wrote, or none. Without
  // sound there is nothing to look at: the caller counts the picture's frames.
  const bool has_sound =
      std::any_of(source.begin(), source.end(), [](const StreamSpan& s) { return s.audio && s.packets > 0; });
  for (const StreamSpan& s : source) {
    if (s.audio && s.packets > 0) job.sound_first = std::min(job.sound_first.value_or(s.first), s.first);
  }
  auto sound_problem = [&](bool copied, std::optional<double>* shift = nullptr, const std::set<size_t>& decoded = {},
                           std::set<size_t>* off = nullptr) -> std::optional<std::string> {
    if (!has_sound) return std::nullopt;
    const auto exported = list_streams(output, options);
    if (!exported) return "the export cannot be read";
    return sound_mismatch(source, *exported, job.start, job.until, copied, shift, decoded, off);
  };
  // A copy keeps the source's codec parameters unseen: broken ones give
  // sound that no player opens (a stream whose packets FFmpeg cannot even
  // read is copied as such a stream without any).
  const bool has_sound_stream = std::any_of(source.begin(), source.end(), [](const StreamSpan& s) { return s.audio; });
  bool copy_unplayable = false;
  auto copy_plays = [&] {
    if (!has_sound_stream) return true;
    const bool plays = options.sound_decodes ? options.sound_decodes(output) : sound_decodes(output);
    copy_unplayable = !plays;
    return plays;
  };

  // The whole video's sound is heard from its first packet, also one before
  // the first frame: that belongs to the section too.
  job.whole_video = options.whole_video;
  const double heard_from = !job.whole_video || !job.sound_first ? job.start : std::min(job.start, *job.sound_first);
  if (source.empty() || copy_fits_section(source, heard_from)) {
    const detail::CompletedRun run = detail::run_hidden(mux_command(job, Take::Copy));
    std::optional<double> shift;
    std::set<size_t> off;
    if (!run_failed(run) && !sound_problem(true, &shift, {}, &off)) {
      if (copy_plays()) return;
    } else if (!run_failed(run) && shift && !job.timeless) {
      // The container put the copied sound elsewhere than its packets say
      // (Matroska's copy of Opus lies earlier by the codec delay, which its
      // reader takes off but its writer does not add): the picture follows it.
      if (job.start + *shift > 0.0) {
        job.picture_shift = *shift;
        const detail::CompletedRun again = detail::run_hidden(mux_command(job, Take::Copy));
        if (!run_failed(again) && !sound_problem(true) && copy_plays()) return;
        job.picture_shift = 0.0;
      }
      // Where the picture cannot follow every stream, the streams that kept
      // their place stay copies (a lossless track stays lossless) and only
      // those that moved are decoded anew.
      if (off.size() < static_cast<size_t>(std::count_if(source.begin(), source.end(),
                                                           [](const StreamSpan& s) { return s.audio; }))) {
        const detail::CompletedRun mixed = detail::run_hidden(mux_command(job, Take::Copy, off));
        if (!run_failed(mixed) && !sound_problem(true, nullptr, off) && copy_plays()) return;
      }
    }
  }
  if (job.start > SEEK_WORTH && !job.inexact_seek) {
    const detail::CompletedRun run = detail::run_hidden(mux_command(job, Take::CutAfterSeek));
    if (!run_failed(run) && !sound_problem(false)) return;
  }
  const detail::CompletedRun run = detail::run_hidden(mux_command(job, Take::CutReading));
  if (run_failed(run)) {
    const std::string words =
        QString::fromUtf8(run.stderr_bytes.data(), static_cast<qsizetype>(run.stderr_bytes.size())).toStdString();
    const std::string what =
        "FFmpeg endete mit " + std::to_string(run.returncode) + (words.empty() ? "" : ": ") + words;
    // The source's sound itself cannot be decoded: nothing of it can be carried over.
    if (copy_unplayable) throw SoundLostError("the source's sound cannot be decoded; " + what);
    throw std::runtime_error(what);
  }
  if (const auto problem = sound_problem(false)) throw SoundLostError(*problem);
}

}  // namespace vandrell
