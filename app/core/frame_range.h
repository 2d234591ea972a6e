#pragma once
// A stretch of a video in frames; shared by the video pipeline, the main
// window's per-file ranges and the preview canvas's timeline.

namespace vandrell {

// Frame numbers of the source, from 0, both inclusive.
struct FrameRange {
  long long first = 0;
  long long last = 0;
  bool operator==(const FrameRange&) const = default;
};

}  // namespace vandrell
