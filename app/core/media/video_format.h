#pragma once
// What a video's picture is beyond its pixels: the shape of its pixels, how
// its colours are coded, whether it is made of fields. Read from FFmpeg's
// report on the source and carried into the export, so that players show the
// export as they show the source.

#include <optional>
#include <string>
#include <utility>

namespace vandrell {

enum class FieldOrder { progressive, top_first, bottom_first };

struct PictureFormat {
  // Width to height of one pixel; none for square pixels or where unknown.
  std::optional<std::pair<int, int>> sample_aspect;
  FieldOrder fields = FieldOrder::progressive;
  // The colour tags as their ITU-T H.273 codes (the numbers FFmpeg's names
  // stand for); none where the source says nothing.
  std::optional<int> primaries;
  std::optional<int> transfer;
  std::optional<int> matrix;
  std::optional<bool> full_range;
  // The frames were decoded from full-range YUV: FFmpeg's "yuvj" formats,
  // the only ones OpenCV reads at full range. They are coded back the same way.
  bool full_range_frames = false;

  bool operator==(const PictureFormat&) const = default;
};

// The format of the first video stream that is no attached picture, from
// the input part of FFmpeg's report at its "info" level (what it prints
// before its output begins); the default where the report tells nothing.
PictureFormat parse_picture_format(const std::string& report);

// The video streams in the same part of the report, attached pictures (cover
// art) not counted.
int count_video_tracks(const std::string& report);

// The format of the frames once turned upright by `rotation` clockwise
// degrees: a quarter turn swaps the width and height of a pixel.
PictureFormat turned(PictureFormat format, int rotation);

}  // namespace vandrell
