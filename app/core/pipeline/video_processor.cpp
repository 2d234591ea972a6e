#include "pipeline/video_processor.h"

#include "decode/frame_reader.h"
#include "decode/frame_times.h"
#include "decode/video_open.h"
#include "exemption/exemption_planner.h"
#include "encode/sound_mux.h"
#include "media/child_process.h"
#include "media/ffmpeg.h"
#include "mp4/spherical.h"
#include "platform/stop_signals.h"
#include "pipeline/frame_loop.h"
#include "pipeline/frame_pipeline.h"
#include "services/export_paths.h"
#include "services/i18n.h"
#include "services/work_folder.h"
#include "services/write_failure.h"

#include <algorithm>

namespace vandrell {

namespace fs = std::filesystem;

namespace {

// The times of frames first, first + 1, ... counted from the first.
std::vector<double> times_from(const FrameTimes& times, long long first) {
  std::vector<double> out;
  if (first < 0 || first >= static_cast<long long>(times.seconds.size())) return out;
  const double start = times.seconds[static_cast<size_t>(first)];
  for (auto it = times.seconds.begin() + first; it != times.seconds.end(); ++it) out.push_back(*it - start);
  return out;
}

// The sound that belongs to `count` frames from frame `first`: from the
// first one's time to the end of the last one's, counted from the video's
// first frame (FFmpeg's own time line of a file depends on the streams read).
std::pair<double, double> sound_section(const FrameTimes& times, long long first, long long count, double fps) {
  const auto& t = times.seconds;
  const auto n = static_cast<long long>(t.size());
  if (first < 0 || first >= n) {
    return {static_cast<double>(first) / fps, static_cast<double>(count) / fps};
  }
  const double start = t[static_cast<size_t>(first)];
  const long long after = first + count;
  double end = 0.0;
  if (after < n) {
    end = t[static_cast<size_t>(after)];
  } else {
    const double step = n > 1 ? (t.back() - t.front()) / static_cast<double>(n - 1) : 1.0 / fps;
    end = t.back() + step * static_cast<double>(after - n + 1);
  }
  return {start - t.front(), end - start};
}

std::string ext_or_mp4(const fs::path& output) {
  return output.extension().empty() ? std::string(".mp4") : output.extension().string();
}

// What the export will take at least, in each of its folders: the source's
// size, or the range's share of it.
std::uintmax_t size_estimate(const fs::path& source, const FrameTimes& times, const std::optional<FrameRange>& range,
                             long long total) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec) return 0;
  const auto all = static_cast<long long>(times.seconds.size());
  if (!range || all <= 0 || total <= 0 || total >= all) return size;
  return static_cast<std::uintmax_t>(static_cast<double>(size) * static_cast<double>(total) / static_cast<double>(all));
}

// The export's folder, once it is known to be usable; otherwise the capture is released and the job fails.
fs::path checked_output_folder(const fs::path& source, const fs::path& output, const detail::PassSource& opened,
                               VideoSource& cap) {
  // Said at once rather than after the whole work: a folder that is missing,
  // cannot be written or plainly cannot hold the result.
  std::error_code absolute_ec;
  const fs::path absolute_output = fs::absolute(output, absolute_ec);
  const fs::path output_folder = (absolute_ec ? output : absolute_output).parent_path();
  std::optional<QString> problem =
      export_room_problem(output_folder, size_estimate(source, opened.times, opened.frame_range, opened.total));
  if (!problem) problem = target_name_problem(output);
  if (problem) {
    cap.release();
    throw VideoProcessingError(tr(u8"Das Ausgabevideo konnte nicht erstellt werden.") + " " + *problem);
  }
  return output_folder;
}

// Which boxes stay visible in which frame (none: everybody is anonymised), or that the analysis was cancelled.
struct Exemption {
  bool cancelled = false;  // the analysis it needed was cancelled
  std::optional<exemption::Plan> plan;
};

// The picked persons' plan, from the given analysis where it still fits, else from a new one that narrows `progress`.
Exemption plan_exemption(const fs::path& source, const std::shared_ptr<const DetectionEngine>& engine,
                         const Settings& settings, const std::vector<exemption::Anchor>& anchors,
                         const VideoAnalysis* analysis, const detail::PassSource& opened,
                         const VideoJobOptions& job_options, ProgressCallback& progress) {
  Exemption out;
  if (anchors.empty() || !exemption_possible(settings)) return out;
  std::optional<VideoAnalysis> made;
  const VideoAnalysis* use = analysis;
  if (!(use && use->signature == analysis_signature(settings, engine.get()) && use->covers(opened.frame_range))) {
    // The source indexed once for the whole job.
    made = analyze_video(source, engine, settings, detail::scaled(progress, 0.0, detail::ANALYSIS_SHARE),
                         opened.frame_range, &opened.times, job_options);
    if (!made) {
      out.cancelled = true;
      return out;
    }
    use = &*made;
    progress = detail::scaled(progress, detail::ANALYSIS_SHARE, 1.0 - detail::ANALYSIS_SHARE);
  }
  out.plan = plan_anchors(*use->analyzer, anchors);
  return out;
}

// Makes the job's working folder in the temporary folder.
void make_work_folder(std::optional<WorkFolder>& work) {
  try {
    work.emplace();
  } catch (const fs::filesystem_error& e) {
    std::throw_with_nested(VideoProcessingError(tr(u8"Das Ausgabevideo konnte nicht erstellt werden.") + " " +
                                                folder_cause(FolderKind::temporary, e.path1(), e.code())));
  }
}

// The video without sound that the frame loop writes in the working folder.
struct SilentVideo {
  fs::path path;
  std::vector<double> frame_times;  // the times its writer was given; empty: evenly spaced
  std::unique_ptr<FrameWriter> writer;
};

// Opens the silent video in the export's container, at the source's own frame times where they are uneven.
SilentVideo open_silent_video(const fs::path& work_path, const fs::path& output, const detail::PassSource& opened,
                              const WriterOptions& writer_options) {
  SilentVideo silent;
  silent.path = work_path / ("video_noaudio" + ext_or_mp4(output));
  try {
    WriterOptions options = writer_options;
    if (!constant_rate(opened.times.seconds)) {
      options.frame_times = times_from(opened.times, opened.frame_range ? opened.frame_range->first : 0);
    }
    silent.frame_times = options.frame_times;
    options.format = turned(opened.times.format, opened.video.rotation);
    silent.writer = open_writer(silent.path, opened.fps, opened.video.width, opened.video.height, options);
  } catch (const VideoEncodeError&) {
    // The silent video is written in the temporary folder.
    const std::error_code cause = folder_write_cause(work_path);
    QString message = tr(u8"Das Ausgabevideo konnte nicht erstellt werden.");
    if (cause) message += " " + folder_cause(FolderKind::temporary, work_path.parent_path(), cause);
    std::throw_with_nested(VideoProcessingError(message));
  }
  return silent;
}

// Throws unless the frame loop wrote frames, and all of them.
void check_frames_written(long long frame_count, const FrameTimes& times, long long total) {
  if (frame_count == 0) throw VideoProcessingError(tr(u8"Aus diesem Video konnten keine Bilder gelesen werden."));
  // Where the packets are known, every frame they hold must be in the export.
  if (!times.seconds.empty() && frame_count < total) {
    throw VideoProcessingError(
        trf(u8"Nur {count} von {total} Bildern dieses Videos ließen sich lesen; das Video wurde nicht gespeichert.",
            {{"count", frame_count}, {"total", total}}));
  }
}

// Whether a stop or cancel came after the frames were written.
bool stopped_meanwhile(const ProgressCallback& progress, long long frame_count, long long total) {
  // A stop or cancel that came during the last steps also ends the reads of
  // the written file: what fails then is the stop, not the sound or the file.
  return platform::stop_signal() != 0 || (progress && !progress(frame_count, total));
}

// That the video could not be finished, with what our own check of the
// working folder `work_path` finds (a full temporary folder, named).
QString unfinished_message(const fs::path& work_path) {
  QString message = tr(u8"Das Video konnte nicht fertiggestellt werden.");
  if (const std::error_code cause = folder_write_cause(work_path)) {
    message += " " + folder_cause(FolderKind::temporary, work_path.parent_path(), cause);
  }
  return message;
}

// Muxes the silent video and the written frames' sound into `finished`; false when a stop or cancel ended it.
bool add_sound(const SilentVideo& silent, const fs::path& source, const fs::path& finished, const Settings& settings,
               const detail::PassSource& opened, long long frame_count, const fs::path& work_path,
               const ProgressCallback& progress) {
  const FrameTimes& times = opened.times;
  try {
    const auto [start, length] =
        sound_section(times, opened.frame_range ? opened.frame_range->first : 0, frame_count, opened.fps);
    SoundMuxOptions sound;
    sound.whole_video = !opened.frame_range;
    mux_audio(silent.path, source, finished, settings.keep_metadata, start, length, &times.streams, sound);
  } catch (const FFmpegNotFoundError&) {
    throw;
  } catch (const std::system_error&) {
    throw;
  } catch (const SoundLostError&) {
    if (stopped_meanwhile(progress, frame_count, opened.total)) return false;
    std::throw_with_nested(VideoProcessingError(tr(u8"Der Ton dieses Videos ließ sich nicht übernehmen.")));
  } catch (const std::runtime_error&) {
    if (stopped_meanwhile(progress, frame_count, opened.total)) return false;
    std::throw_with_nested(VideoProcessingError(unfinished_message(work_path)));
  }
  return true;
}

// Places the finished export and returns where it went; a copy staged on
// another file system is noted in the working folder `work_path`.
fs::path place_finished(const fs::path& finished, const fs::path& output, const fs::path& output_folder,
                        const fs::path& work_path, PlaceOptions place) {
  place.note_in = work_path;
  try {
    // Under `output`, or when someone took that name meanwhile (theirs
    // stays) the next free one.
    return publish_export(finished, output, output.parent_path(), "", place);
  } catch (const fs::filesystem_error& e) {
    std::throw_with_nested(VideoProcessingError(tr(u8"Das Video konnte nicht fertiggestellt werden.") + " " +
                                                folder_cause(FolderKind::output, output_folder, e.code())));
  }
}

}  // namespace

bool process_video(const fs::path& source, const fs::path& output, std::shared_ptr<const DetectionEngine> engine,
                   const Settings& settings, const ProgressCallback& progress, const MaskSet* masks,
                   const std::vector<exemption::Anchor>& anchors, const VideoAnalysis* analysis,
                   const std::optional<FrameRange>& frame_range, fs::path* written, VideoExportNotes* notes) {
  return process_video_with(source, output, std::move(engine), settings, progress, masks, anchors, analysis,
                            frame_range, written, WriterOptions{}, notes);
}

bool process_video_with(const fs::path& source, const fs::path& output, std::shared_ptr<const DetectionEngine> engine,
                        const Settings& settings, const ProgressCallback& progress_in, const MaskSet* masks,
                        const std::vector<exemption::Anchor>& anchors, const VideoAnalysis* analysis,
                        const std::optional<FrameRange>& requested, fs::path* written,
                        const WriterOptions& writer_options, VideoExportNotes* notes,
                        const VideoJobOptions& job_options) try {
  // Every FFmpeg run of the job ends on a cancel, not only the frame loop.
  const ChildCancel cancel(progress_in);
  if (!find_ffmpeg()) throw FFmpegNotFoundError();
  const ReadCancel read_cancel(progress_in, job_options.read_cancel);
  detail::PassSource opened = detail::open_pass_source(source, requested, nullptr, &read_cancel);
  if (opened.cancelled) return false;
  const OpenedVideo& video = opened.video;
  std::unique_ptr<VideoSource> cap = std::move(opened.video.capture);
  const double fps = opened.fps;
  const FrameTimes& times = opened.times;
  const long long total = opened.total;
  const fs::path output_folder = checked_output_folder(source, output, opened, *cap);
  ProgressCallback progress = cancel.progress();
  std::optional<exemption::Plan> plan;
  std::optional<WorkFolder> work;
  SilentVideo silent;
  try {
    Exemption exemption = plan_exemption(source, engine, settings, anchors, analysis, opened, job_options, progress);
    if (exemption.cancelled) {
      cap->release();
      return false;
    }
    plan = std::move(exemption.plan);
    make_work_folder(work);
    silent = open_silent_video(work->path(), output, opened, writer_options);
  } catch (...) {
    cap->release();
    throw;
  }

  long long stood_in = 0;
  const std::optional<long long> frame_count =
      render_frames(std::move(cap), video.orientation(), video.width, video.height, std::move(silent.writer), engine,
                    settings, progress, total, masks, plan ? &*plan : nullptr, opened.frame_range, times.seekable,
                    &times, &stood_in, fps, job_options);
  if (!frame_count) return false;
  check_frames_written(*frame_count, times, total);

  // The export is finished in the working folder and only then placed, so
  // that no half-written file ever stands under the export's name.
  const fs::path finished = work->path() / ("export" + ext_or_mp4(output));
  if (!add_sound(silent, source, finished, settings, opened, *frame_count, work->path(), progress)) return false;
  // The silent video is in the export now: the folder never holds both for longer.
  {
    std::error_code ec;
    fs::remove(silent.path, ec);
  }
  if (video.rotation == 0 && !video.mirror) copy_spherical(source, finished, settings.keep_metadata);
  // FFmpeg may report success for a file it could not finish (a full disk):
  // only a readable file with every frame is placed.
  const long long stored = stored_frame_count(silent.path, fps, *frame_count, silent.frame_times);
  if (static_cast<long long>(scan_packets(finished).times.size()) != stored) {
    if (stopped_meanwhile(progress, *frame_count, total)) return false;
    throw VideoProcessingError(unfinished_message(work->path()));
  }

  const fs::path placed = place_finished(finished, output, output_folder, work->path(), job_options.place);
  if (written) *written = placed;
  if (notes) {
    notes->damaged_frames = stood_in;
    notes->video_tracks_left_out = std::max(0, times.video_tracks - 1);
  }
  return true;
} catch (const ChildRunStopped& stopped) {
  // The working folder is gone by now: nothing of the export is left.
  if (stopped.cause() == ChildRunStopped::Cause::cancelled) return false;
  std::throw_with_nested(ffmpeg_too_slow_error());
}

}  // namespace vandrell
