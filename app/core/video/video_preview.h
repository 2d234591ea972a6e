#pragma once
// Opening videos so that every stage sees upright frames: the display
// rotation of phone videos lives in metadata, not in the pixels.

#include "media/video_format.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <memory>
#include <stdexcept>

namespace vandrell {

// The source could not be opened as a video. Untranslated; callers turn it
// into their own message.
class VideoOpenError : public std::runtime_error {
 public:
  VideoOpenError() : std::runtime_error("Video konnte nicht geöffnet werden.") {}
};

struct OpenedVideo {
  std::unique_ptr<cv::VideoCapture> capture;  // the caller's from now on; released when done
  int rotation = 0;                           // clockwise degrees every frame still needs: 0, 90, 180, 270
  int width = 0;                              // upright size
  int height = 0;
};

// The rotation metadata of an open capture as 0, 90, 180 or 270; 0 for
// anything else or when the backend does not know it. Never fails.
int read_rotation(cv::VideoCapture& cap);

// Opens the file with OpenCV's automatic rotation switched off (or, where it
// cannot be, with rotation 0 since the backend turns the frames itself). The
// rotation comes from the container's display matrix where it has one.
// Throws VideoOpenError and leaves no capture open.
OpenedVideo open_video(const std::filesystem::path& path);

namespace detail {
// The backend's rotation value put right for OpenCV releases that report
// quarter turns with the wrong sign.
int corrected_rotation(int reported);
}  // namespace detail

// Where a video's frames lie in time. Frame n is always the n-th frame a
// read from the start delivers; analysis, plan, range, preview and export all
// count that way.
struct FrameTimes {
  // Presentation time of every frame in reading order, in seconds on the time
  // line FFmpeg's input options count on; empty when FFmpeg is missing or
  // cannot read the file.
  std::vector<double> seconds;
  // OpenCV's frame seek lands on the frame of that number: the rate is
  // constant and OpenCV counts the frames as reading delivers them.
  bool seekable = true;
  // Frames in the video: the times' count where known, else the backend's.
  long long frame_count = 0;
  // What the picture is beyond its pixels, from the same pass; the default
  // where FFmpeg is missing or cannot read the file.
  PictureFormat format;
  // The file's video tracks, cover pictures not counted (only the first is
  // read); 0 where FFmpeg is missing or cannot read the file.
  int video_tracks = 0;
};

// The presentation times of a file's video frames in reading order (a pass
// over its packets with FFmpeg, nothing decoded); empty without FFmpeg or for
// a file it cannot read.
std::vector<double> packet_times(const std::filesystem::path& path);

// The packet times, the picture's format and the number of video tracks,
// from one pass.
struct PacketScan {
  std::vector<double> times;
  PictureFormat format;
  int video_tracks = 0;
};
PacketScan scan_packets(const std::filesystem::path& path);

// Whether the picture size changes partway through the video (looked at on
// its key frames, where a new size can begin). False when FFmpeg is missing
// or cannot read the file.
bool size_changes(const std::filesystem::path& path);

// The times of the video's frames, from a pass over its packets (nothing is
// decoded). `cap` is the open capture of the same file (for its count).
FrameTimes read_frame_times(const std::filesystem::path& path, cv::VideoCapture& cap);

// Whether successive times are one frame length apart, within a tenth of it.
bool constant_rate(const std::vector<double>& seconds);

// Positions a capture that has delivered no frame yet at frame n or, where
// OpenCV's seek stops short (a frame it cannot decode on the way), before it:
// by that seek where it is `seekable`, read back to see where it landed;
// otherwise, and where the seek went past n, at the first frame. Returns the
// number of the frame the capture stands on, from which a FrameReader reads
// on to n; none when it could not be positioned.
std::optional<long long> seek_towards(cv::VideoCapture& cap, long long n, bool seekable);

// Reads a capture on from where it stands so that every frame of the source
// keeps its own number, as players do: a frame that cannot be decoded is
// stood in for by the frame before it (by the next good one at the start),
// so the frames after it keep their numbers and times, and picture and sound
// stay together. Where a decoded frame belongs is told by its time, checked
// against the source's frame times, else by the failed reads before it; a
// stand-in only ever fills the place of a read that failed before a frame
// that could be decoded.
class FrameReader {
 public:
  // `times`: the source's, from read_frame_times (none: nothing known, the
  // reads alone count); `at`: the number of the frame the capture stands on;
  // `limit`: the most frames to deliver; `from`: the first frame to deliver
  // (at least `at`; the frames before it are passed over undecoded where
  // they can be; none: `at`).
  FrameReader(cv::VideoCapture& cap, const FrameTimes* times, long long at = 0,
              std::optional<long long> limit = std::nullopt, std::optional<long long> from = std::nullopt);

  // The next frame, in a buffer of its own; none at the end (or the limit).
  std::optional<cv::Mat> next();
  // The number of the frame next() gave last; -1 before the first.
  long long number() const { return number_; }
  // The number of the frame next() gives next, unless the source ends first.
  long long upcoming() const;
  // The frames before n are passed over from now on.
  void pass_to(long long n);
  // The frames delivered so far that stood in for one that could not be decoded.
  long long stood_in() const { return stood_in_; }

  // Failed reads in a row after which a source of unknown length counts as ended.
  static constexpr int FAILED_READS_AT_THE_END = 64;

 private:
  // One read and what follows from it for the frames ready to go.
  void step();
  // The frame numbered next_ goes out (or is passed over before `from`).
  void give_out(cv::Mat frame, bool stand_in);
  // The frame held back goes out; a copy stays where a stand-in may need it.
  void release_held();
  std::optional<long long> place_by_time(double seconds) const;

  cv::VideoCapture& cap_;
  std::vector<double> seconds_;  // the source's frame times in reading order; empty: not known
  long long at_;
  long long from_;
  long long want_;               // frames to deliver at most
  long long total_ = -1;         // frames the source's packets hold; -1: not known
  long long next_;               // the number of the next frame to go out
  long long number_ = -1;
  long long delivered_ = 0;
  long long reads_ = 0;
  long long failed_in_a_row_ = 0;
  long long owed_ = 0;           // failed reads before a later frame that no stand-in has filled yet
  long long stood_in_ = 0;
  std::optional<double> offset_;  // the capture's clock less the frame times
  bool ended_ = false;
  bool done_ = false;
  // Each decoded frame is held back until the read after it, so that the
  // frame before a failed read can be kept for its stand-in. A frame passed
  // over is held without pixels.
  bool holding_ = false;
  cv::Mat held_;
  cv::Mat last_;                 // a copy of the last frame out, while a stand-in may need it
  std::deque<std::pair<long long, cv::Mat>> ready_;  // numbered
  std::exception_ptr failure_;   // raised once the frames before it are out
};

// The frame turned upright: a new frame for 90, 180, 270; the very frame
// otherwise.
cv::Mat apply_rotation(const cv::Mat& frame, int rotation);

// One open video for scrubbing and playback on one thread: upright frames at
// relative positions, reduced to the preview size. Reads on instead of
// seeking where it can (seeking an H.264 stream costs a key frame's decode)
// and keeps the reduced frames last delivered in a byte-bounded cache; a step
// back reads a short run ahead of the wanted frame so further steps back come
// from the cache.
class VideoPreview {
 public:
  static constexpr int SKIP_AHEAD = 12;
  static constexpr int STEP_BACK_RUN = 16;
  static constexpr size_t CACHE_BYTES = 96ull * 1024 * 1024;

  // Throws VideoOpenError.
  explicit VideoPreview(const std::filesystem::path& path, int preview_long_edge = 1280);
  // Takes a capture opened elsewhere (tests hand in a scripted one).
  VideoPreview(OpenedVideo video, const std::filesystem::path& path, int preview_long_edge = 1280);
  ~VideoPreview();
  VideoPreview(const VideoPreview&) = delete;
  VideoPreview& operator=(const VideoPreview&) = delete;

  int width = 0;
  int height = 0;
  long long frame_count = 0;  // 0 or less: the backend cannot tell
  double fps = 30.0;

  double duration_seconds() const;
  // The frame frame_at delivers for `position` (0 to 1, not clamped).
  long long frame_index(double position) const;
  // The upright frame, the caller's own; reduced and cached with `downscale`.
  // Empty when it cannot be read.
  std::optional<cv::Mat> frame_at(double position, bool downscale = true);
  // Releases the capture and empties the cache; may be called again.
  void close();

  size_t cache_size() const { return cache_size_; }
  size_t cached_frames() const { return cache_.size(); }
  bool is_cached(long long index) const { return index_.count(index) != 0; }

 private:
  cv::Mat downscale(const cv::Mat& frame) const;
  std::optional<cv::Mat> read(long long index);
  // Without seeking: reading on, or from the start again, with every frame
  // in its place also past one that cannot be decoded.
  std::optional<cv::Mat> read_on(long long index);
  // Reads the frame the capture stands on, which is frame `index`, upright.
  std::optional<cv::Mat> read_here(long long index);
  void run_up_to(long long index);
  void remember(long long index, const cv::Mat& small);
  void touch(long long index);

  std::string path_;
  std::unique_ptr<cv::VideoCapture> cap_;
  int rotation_ = 0;
  int preview_long_edge_ = 1280;
  bool seekable_ = true;
  FrameTimes times_;
  std::optional<FrameReader> reader_;  // reading on where frames cannot be sought
  std::optional<long long> next_index_;
  std::optional<long long> last_index_;
  // Least recently used first.
  std::list<std::pair<long long, cv::Mat>> cache_;
  std::unordered_map<long long, std::list<std::pair<long long, cv::Mat>>::iterator> index_;
  size_t cache_size_ = 0;
};

}  // namespace vandrell
