#pragma once
// A video's frames decoded in this process by FFmpeg's own libraries, turned
// to BGR with the colour coding the source states, each with its time; and
// positioned on a key frame by time for frame-exact seeking.

#include "media/media_input.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vandrell {

// How pictures of more than 8 bits a sample are turned to BGR.
enum class DeepConversion {
  // Planar YUV rounded to 8 bits first, then turned as an 8-bit picture is;
  // other deep pictures as `accurate` (what the program does).
  rounded_to_8_bits,
  // swscale with accurate rounding and full chroma interpolation.
  accurate,
  // swscale's fast path, as for 8-bit pictures: grey 128 comes out as 126.
  fast,
};

// How a picture's YUV is turned to RGB and back.
enum class YuvMatrix { bt601, bt709, bt2020, smpte240m, fcc };

// The matrix for a picture whose stream names `h273_matrix` (its ITU-T H.273
// code; none: unstated): that one, else BT.601, as FFmpeg decodes untagged
// video. The decoder and the encoder both ask here, so the export's YUV
// returns to the source's.
YuvMatrix conversion_matrix(std::optional<int> h273_matrix);
// FFmpeg's name of the matrix for its scale filter ("bt709", "bt601", ...).
const char* matrix_filter_name(YuvMatrix matrix);

// The picture's size changed partway: the frames cannot all go into one
// video of the first size. Untranslated; the passes give their own message.
class FrameSizeChangedError : public std::runtime_error {
 public:
  FrameSizeChangedError() : std::runtime_error("frame size changes partway") {}
};

// Frames whose times lie at most this far apart are twins: stamped on a
// clock coarser than the stream's jitter (0.033 s twice where 0.067 s was
// meant; a B-frame one tick of 90 kHz before the frame shown before it).
// Each is a frame of its own, in the order the decoder gives them. Never
// more than a quarter of `spacing`, the frames' usual distance (0: not known).
inline double twin_seconds(double spacing) {
  constexpr double TWINS = 0.0025;
  return spacing > 0.0 && spacing / 4.0 < TWINS ? spacing / 4.0 : TWINS;
}

// A decoded frame kept as the decoder gave it, to be turned into a picture
// later by the source that decoded it (VideoSource::keep).
class KeptFrame {
 public:
  virtual ~KeptFrame() = default;
  // The memory it holds.
  virtual size_t bytes() const = 0;
};

// One open video track, read forward frame by frame; tests derive scripted
// sources from it.
class VideoSource {
 public:
  enum class Read {
    frame,    // a frame: seconds() and picture() tell it
    damaged,  // a packet decoded to nothing; frames may follow
    end,      // nothing more
  };

  virtual ~VideoSource() = default;

  // Decodes the next frame (not yet turned into a picture).
  virtual Read decode() = 0;
  // The presentation time of the frame decode() gave last, in seconds on the
  // time line FrameTimes counts on (the file's start time subtracted); NaN
  // where the source does not know it.
  virtual double seconds() const = 0;
  // The frame decode() gave last as CV_8UC3 BGR at the stored size, in a
  // buffer of its own whose rows may be padded (not continuous); empty where
  // it cannot be converted.
  virtual cv::Mat picture() = 0;
  // The frame decode() gave last, kept undecoded (sharing the decoder's
  // buffer), for picture(kept) later; none where the source keeps no frames.
  virtual std::unique_ptr<KeptFrame> keep() { return nullptr; }
  // A frame keep() gave, as picture() would have turned it; empty where it
  // cannot be converted (or is not this source's).
  virtual cv::Mat picture(const KeptFrame&) { return {}; }
  // Stands before the key frame at or before `seconds` (at the first frame
  // for anything before it), the decoder emptied; the next decode() gives
  // that key frame or, where the container seeks only roughly, a frame near
  // it. False where the source cannot seek.
  virtual bool seek(double seconds) = 0;
  // Frames per second as the container states it; 0 where unknown.
  virtual double fps() const = 0;
  // The container's count of frames, which may be a guess; 0 where unknown.
  virtual long long frame_count() const { return 0; }
  // The stored picture size.
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The clockwise quarter turn the stream's display matrix asks for, and
  // whether the picture is mirrored left to right before it.
  virtual int rotation() const { return 0; }
  virtual bool mirrored() const { return false; }
  // Told by the index of the file (FrameTimes::start_by_reading): its first
  // packets cannot be found by their time (they have none, or the first is
  // stamped far off), so a seek to the start reads from the first packet
  // (the file opened anew), whatever was read before.
  virtual void reach_start_by_reading() {}
  // Frees the decoder and the file; decode() ends from then on.
  virtual void release() {}
  // From now on a decoded frame of another size than the stored one ends
  // decoding with FrameSizeChangedError instead of being scaled to it (a
  // pass whose output has one size asks; the preview shows it scaled).
  virtual void refuse_size_change() {}
  // How this source turns deep pictures to BGR from now on, for
  // measurements; every source starts rounded to 8 bits.
  virtual void convert_deep_pictures(DeepConversion) {}

  // The next frame that decodes, as a picture; false at the end.
  bool read(cv::Mat& out);
};

// The source's file as FFmpeg's libraries open it: always as a file, whatever
// its name says; its picture's frames held against `memory_budget` (none:
// this machine's). Throws VideoOpenError (decode/video_open.h).
std::unique_ptr<VideoSource> open_video_source(const std::filesystem::path& path,
                                               std::optional<unsigned long long> memory_budget = std::nullopt);
// As above, the open ended by `guard` too: its cancel and its deadline
// answer the open (not the reads after it), its budget holds the frames.
// Throws ReadStoppedError (media/media_input.h) when the stop signal or the
// cancel ended the open.
std::unique_ptr<VideoSource> open_video_source(const std::filesystem::path& path, const ReadGuard& guard);

// A rotation in degrees as 0, 90, 180 or 270, within half a degree; 0 for
// anything else.
int quarter_turn(double degrees);

}  // namespace vandrell
