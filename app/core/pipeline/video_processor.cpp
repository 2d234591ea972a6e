#include "pipeline/video_processor.h"

#include "decode/frame_reader.h"
#include "decode/frame_times.h"
#include "decode/video_open.h"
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
  const std::optional<FrameRange>& frame_range = opened.frame_range;
  const long long total = opened.total;
  // Said at once rather than after the whole work: a folder that is missing,
  // cannot be written or plainly cannot hold the result.
  std::error_code absolute_ec;
  const fs::path absolute_output = fs::absolute(output, absolute_ec);
  const fs::path output_folder = (absolute_ec ? output : absolute_output).parent_path();
  std::optional<QString> problem = export_room_problem(output_folder, size_estimate(source, times, frame_range, total));
  if (!problem) problem = target_name_problem(output);
  if (problem) {
    cap->release();
    throw VideoProcessingError(tr(u8"Das Ausgabevideo konnte nicht erstellt werden.") + " " + *problem);
  }
  ProgressCallback progress = cancel.progress();
  std::optional<exemption::Plan> plan;
  std::optional<WorkFolder> work;
  fs::path tmp_video;
  std::vector<double> timed_frames;
  std::unique_ptr<FrameWriter> writer;
  try {
    if (!anchors.empty() && exemption_possible(settings)) {
      std::optional<VideoAnalysis> made;
      const VideoAnalysis* use = analysis;
      if (!(use && use->signature == analysis_signature(settings) && use->covers(frame_range))) {
        // The source indexed once for the whole job.
        made = analyze_video(source, engine, settings, detail::scaled(progress, 0.0, detail::ANALYSIS_SHARE),
                             frame_range, &times, job_options);
        if (!made) {
          cap->release();
          return false;
        }
        use = &*made;
        progress = detail::scaled(progress, detail::ANALYSIS_SHARE, 1.0 - detail::ANALYSIS_SHARE);
      }
      plan = use->analyzer->plan(anchors);
    }

    try {
      work.emplace();
    } catch (const fs::filesystem_error& e) {
      std::throw_with_nested(VideoProcessingError(tr(u8"Das Ausgabevideo konnte nicht erstellt werden.") + " " +
                                                  folder_cause(FolderKind::temporary, e.path1(), e.code())));
    }
    tmp_video = work->path() / ("video_noaudio" + ext_or_mp4(output));
    try {
      WriterOptions options = writer_options;
      if (!constant_rate(times.seconds)) options.frame_times = times_from(times, frame_range ? frame_range->first : 0);
      timed_frames = options.frame_times;
      options.format = turned(times.format, video.rotation);
      writer = open_writer(tmp_video, fps, video.width, video.height, options);
    } catch (const VideoEncodeError&) {
      // The silent video is written in the temporary folder.
      const std::error_code cause = folder_write_cause(work->path());
      QString message = tr(u8"Das Ausgabevideo konnte nicht erstellt werden.");
      if (cause) message += " " + folder_cause(FolderKind::temporary, work->path().parent_path(), cause);
      std::throw_with_nested(VideoProcessingError(message));
    }
  } catch (...) {
    cap->release();
    throw;
  }

  long long stood_in = 0;
  const std::optional<long long> frame_count =
      render_frames(std::move(cap), video.rotation, video.width, video.height, std::move(writer), engine, settings,
                    progress, total, masks, plan ? &*plan : nullptr, frame_range, times.seekable, &times, &stood_in,
                    fps, job_options);
  if (!frame_count) return false;
  if (*frame_count == 0) throw VideoProcessingError(tr(u8"Aus diesem Video konnten keine Bilder gelesen werden."));
  // Where the packets are known, every frame they hold must be in the export.
  if (!times.seconds.empty() && *frame_count < total) {
    throw VideoProcessingError(
        trf(u8"Nur {count} von {total} Bildern dieses Videos ließen sich lesen; das Video wurde nicht gespeichert.",
            {{"count", *frame_count}, {"total", total}}));
  }

  // The export is finished in the working folder and only then placed, so
  // that no half-written file ever stands under the export's name.
  const fs::path finished = work->path() / ("export" + ext_or_mp4(output));
  // A stop or cancel that came during the last steps also ends the reads of
  // the written file: what fails then is the stop, not the sound or the file.
  const auto stopped = [&] {
    return platform::stop_signal() != 0 || (progress && !progress(*frame_count, total));
  };
  try {
    const auto [start, length] = sound_section(times, frame_range ? frame_range->first : 0, *frame_count, fps);
    mux_audio(tmp_video, source, finished, settings.keep_metadata, start, length, &times.streams);
  } catch (const FFmpegNotFoundError&) {
    throw;
  } catch (const std::system_error&) {
    throw;
  } catch (const SoundLostError&) {
    if (stopped()) return false;
    std::throw_with_nested(VideoProcessingError(tr(u8"Der Ton dieses Videos ließ sich nicht übernehmen.")));
  } catch (const std::runtime_error&) {
    if (stopped()) return false;
    const std::error_code cause = folder_write_cause(work->path());
    QString message = tr(u8"Das Video konnte nicht fertiggestellt werden.");
    if (cause) message += " " + folder_cause(FolderKind::temporary, work->path().parent_path(), cause);
    std::throw_with_nested(VideoProcessingError(message));
  }
  // The silent video is in the export now: the folder never holds both for longer.
  {
    std::error_code ec;
    fs::remove(tmp_video, ec);
  }
  if (video.rotation == 0) copy_spherical(source, finished, settings.keep_metadata);
  // FFmpeg may report success for a file it could not finish (a full disk):
  // only a readable file with every frame is placed.
  const long long stored = stored_frame_count(tmp_video, fps, *frame_count, timed_frames);
  if (static_cast<long long>(scan_packets(finished).times.size()) != stored) {
    if (stopped()) return false;
    throw VideoProcessingError(tr(u8"Das Video konnte nicht fertiggestellt werden."));
  }

  fs::path placed;
  try {
    // Under `output`, or when someone took that name meanwhile (theirs
    // stays) the next free one.
    placed = publish_export(finished, output, output.parent_path(), "", job_options.place);
  } catch (const fs::filesystem_error& e) {
    std::throw_with_nested(VideoProcessingError(tr(u8"Das Video konnte nicht fertiggestellt werden.") + " " +
                                                folder_cause(FolderKind::output, output_folder, e.code())));
  }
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
