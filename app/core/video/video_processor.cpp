/*
 * Exports one video by running the frame pass into a private working folder, joining the sound to
 * the result and moving the finished file to its destination. When persons are to stay visible, an
 * analysis is reused or made first and turned into a plan that the frame pass follows. The capture
 * and the writer are handed to that pass, which closes them, while the working folder lives until
 * the function returns. Each stage checks or translates the failures of its own step, so the
 * destination is touched only after the finished file has been read back and its frames counted.
 */
#include "video/video_processor.h"

#include "media/ffmpeg.h"
#include "mp4/spherical.h"
#include "services/export_paths.h"
#include "services/i18n.h"
#include "services/write_failure.h"
#include "video/frame_loop.h"
#include "video/frame_pipeline.h"
#include "video/frame_reader.h"
#include "video/frame_times.h"
#include "video/sound_mux.h"
#include "video/video_open.h"

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

namespace vandrell {

namespace fs = std::filesystem;

namespace {

// The times of frames first, first + 1, ... counted from the first.
std::vector<double> times_from(const FrameTimes& times, long long first) {
  std::vector<double> out;
  // An empty result covers both unknown times and a start outside the video, so the indexing and
  // the iterator offset below stay in range.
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
  // Without packet times n is 0, so this branch is taken and the section rests on the nominal
  // rate: frame 50 and 100 frames at 25 fps give a start of 2 s and a length of 4 s.
  if (first < 0 || first >= n) {
    return {static_cast<double>(first) / fps, static_cast<double>(count) / fps};
  }
  const double start = t[static_cast<size_t>(first)];
  const long long after = first + count;
  double end = 0.0;
  if (after < n) {
    end = t[static_cast<size_t>(after)];
  } else {
    // The last frame has no successor to mark its end, so the average frame distance extends the
    // time line. With times 0, 0.04 and 0.08, first 1 and count 2, after is 3, the step is 0.04
    // and the end 0.12, which returns start 0.04 and length 0.08. A single frame has no distance
    // to average and lasts 1 / fps.
    const double step = n > 1 ? (t.back() - t.front()) / static_cast<double>(n - 1) : 1.0 / fps;
    end = t.back() + step * static_cast<double>(after - n + 1);
  }
  return {start - t.front(), end - start};
}

// Both intermediate files take their suffix from here, so they carry the same one as the export; a
// name like "clip" counts as ".mp4".
std::string ext_or_mp4(const fs::path& output) {
  return output.extension().empty() ? std::string(".mp4") : output.extension().string();
}

// A private working folder (mode 0700, unique name) removed with everything
// in it on every way out.
class WorkFolder {
 public:
  WorkFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "vandrell_XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so the pattern must be
    // writable and holds the real folder name only after this call.
    if (!::mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(), "cannot create a working folder");
    }
    path_ = pattern;
  }
  ~WorkFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // may run while another exception is unwinding.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

bool process_video(const fs::path& source, const fs::path& output, std::shared_ptr<const DetectionEngine> engine,
                   const Settings& settings, const ProgressCallback& progress, const MaskSet* masks,
                   const std::vector<exemption::Anchor>& anchors, const VideoAnalysis* analysis,
                   const std::optional<FrameRange>& frame_range, fs::path* written, VideoExportNotes* notes) {
  return detail::process_video_with(source, output, std::move(engine), settings, progress, masks, anchors, analysis,
                                    frame_range, written, WriterOptions{}, notes);
}

namespace detail {

bool process_video_with(const fs::path& source, const fs::path& output, std::shared_ptr<const DetectionEngine> engine,
                        const Settings& settings, const ProgressCallback& progress_in, const MaskSet* masks,
                        const std::vector<exemption::Anchor>& anchors, const VideoAnalysis* analysis,
                        const std::optional<FrameRange>& requested, fs::path* written,
                        const WriterOptions& writer_options, VideoExportNotes* notes) {
  if (!find_ffmpeg()) throw FFmpegNotFoundError();
  PassSource opened = open_pass_source(source, requested);
  const OpenedVideo& video = opened.video;
  // The capture leaves the opened record here; video still refers to that record for size and
  // rotation, but its capture pointer is null from now on.
  std::unique_ptr<VideoSource> cap = std::move(opened.video.capture);
  const double fps = opened.fps;
  const FrameTimes& times = opened.times;
  const std::optional<FrameRange>& frame_range = opened.frame_range;
  const long long total = opened.total;
  ProgressCallback progress = progress_in;
  std::optional<exemption::Plan> plan;
  // Optional so that the folder is created inside the try block below, where a failure can be
  // translated, yet outlives that block.
  std::optional<WorkFolder> work;
  fs::path tmp_video;
  std::unique_ptr<FrameWriter> writer;
  // Until render takes the capture over, this function must release it on every exit, by
  // cancellation or by exception.
  try {
    if (!anchors.empty() && exemption_possible(settings)) {
      std::optional<VideoAnalysis> made;
      const VideoAnalysis* use = analysis;
      // A given analysis is used only if its settings signature matches and it covers the
      // requested range; otherwise a new one is made for that range.
      if (!(use && use->signature == analysis_signature(settings) && use->covers(frame_range))) {
        made = analyze_video(source, engine, settings, detail::scaled(progress, 0.0, detail::ANALYSIS_SHARE),
                             frame_range);
        if (!made) {
          cap->release();
          return false;
        }
        use = &*made;
        // The frame pass gets what the analysis left of the progress bar: with a share of 0.7,
        // half of the frames done shows as 0.7 + 0.5 * 0.3 = 0.85.
        progress = detail::scaled(progress, detail::ANALYSIS_SHARE, 1.0 - detail::ANALYSIS_SHARE);
      }
      // The plan must be built inside this block, because use may point into made, which ends with
      // it.
      plan = use->analyzer->plan(anchors);
    }

    try {
      work.emplace();
    } catch (const std::system_error& e) {
      std::throw_with_nested(
          VideoProcessingError(with_cause(tr(u8"Das Ausgabevideo konnte nicht erstellt werden."), e.code())));
    }
    tmp_video = work->path() / ("video_noaudio" + ext_or_mp4(output));
    try {
      WriterOptions options = writer_options;
      // Frames at uneven distances need their own times, restarted at zero for the first exported
      // frame; otherwise fps alone spaces them.
      if (!constant_rate(times.seconds)) options.frame_times = times_from(times, frame_range ? frame_range->first : 0);
      options.format = turned(times.format, video.rotation);
      writer = open_writer(tmp_video, fps, video.width, video.height, options);
    } catch (const VideoEncodeError& e) {
      std::throw_with_nested(VideoProcessingError(
          with_cause(tr(u8"Das Ausgabevideo konnte nicht erstellt werden."), cause_in_ffmpeg_output(e.what()))));
    }
  } catch (...) {
    cap->release();
    throw;
  }

  long long stood_in = 0;
  const std::optional<long long> frame_count =
      detail::render(std::move(cap), video.rotation, video.width, video.height, std::move(writer), engine, settings,
                     progress, total, masks, plan ? &*plan : nullptr, frame_range, times.seekable, -1, &times,
                     &stood_in);
  // No value means cancelled, which is distinct from a pass that ran and wrote zero frames.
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
  try {
    // The length follows the frames really written, not the number expected, so sound and picture
    // end together.
    const auto [start, length] = sound_section(times, frame_range ? frame_range->first : 0, *frame_count, fps);
    mux_audio(tmp_video, source, finished, settings.keep_metadata, start, length);
  } catch (const FFmpegNotFoundError&) {
    throw;
  } catch (const std::system_error&) {
    // system_error derives from runtime_error, so it needs this earlier handler to pass unchanged
    // instead of being reworded below.
    throw;
  } catch (const SoundLostError&) {
    std::throw_with_nested(VideoProcessingError(tr(u8"Der Ton dieses Videos ließ sich nicht übernehmen.")));
  } catch (const std::runtime_error& e) {
    std::throw_with_nested(VideoProcessingError(
        with_cause(tr(u8"Das Video konnte nicht fertiggestellt werden."), cause_in_ffmpeg_output(e.what()))));
  }
  // This changes the finished file, so it comes after the muxing and before the frame count that
  // decides whether the file is placed.
  if (video.rotation == 0) copy_spherical(source, finished, settings.keep_metadata);
  // FFmpeg may report success for a file it could not finish (a full disk):
  // only a readable file with every frame is placed.
  if (static_cast<long long>(packet_times(finished).size()) != *frame_count) {
    throw VideoProcessingError(tr(u8"Das Video konnte nicht fertiggestellt werden."));
  }

  fs::path placed = output;
  try {
    try {
      move_into_place(finished, output);
    } catch (const fs::filesystem_error& e) {
      // Only a taken name leads to another attempt; what is thrown from this handler, including by
      // publish_export, reaches the outer catch and is translated there.
      if (e.code() != std::errc::file_exists) throw;
      // Someone took the name meanwhile: theirs stays, ours gets the next one.
      placed = publish_export(finished, output, output.parent_path(), "");
    }
  } catch (const fs::filesystem_error& e) {
    std::throw_with_nested(
        VideoProcessingError(with_cause(tr(u8"Das Video konnte nicht fertiggestellt werden."), e.code())));
  }
  // The caller's outputs are filled only after the file is placed, so a cancelled or failed export
  // leaves them untouched.
  if (written) *written = placed;
  if (notes) {
    notes->damaged_frames = stood_in;
    // The first track is the exported one, so three tracks give 2, and the lower bound keeps a
    // count of 0 from becoming -1.
    notes->video_tracks_left_out = std::max(0, times.video_tracks - 1);
  }
  return true;
}

}  // namespace detail

}  // namespace vandrell
