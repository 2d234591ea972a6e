#pragma once
// Frames that carry their own times, for an FFmpeg child to read: raw BGR
// video in NUT, muxed by libavformat, its bytes handed to a sink as they are
// written.

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace vandrell::detail {

class TimedStream {
 public:
  // Takes the stream's bytes in order. What it raises ends the stream and
  // reaches the caller of write or finish unchanged.
  using Sink = std::function<void(const char* data, size_t size)>;

  // A stream of `width` x `height` frames at about `fps` frames a second
  // (0: not said); nothing reaches the sink yet. Raises VideoEncodeError
  // when libavformat cannot set it up.
  TimedStream(int width, int height, Sink sink, double fps = 0.0);
  ~TimedStream();
  TimedStream(const TimedStream&) = delete;
  TimedStream& operator=(const TimedStream&) = delete;

  // One BGR frame of the stream's size (its rows may be padded), shown at
  // `ms` milliseconds, later than the frame before; the first frame brings
  // the stream's header. Raises what the sink raised, else VideoEncodeError
  // with libavformat's word.
  void write(const cv::Mat& frame, long long ms);

  // Ends the stream; a stream without frames stays empty. Raises as write does.
  void finish();

 private:
  struct Muxer;
  std::unique_ptr<Muxer> muxer_;
};

}  // namespace vandrell::detail
