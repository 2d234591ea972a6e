#pragma once
// Opening videos so that every stage sees upright frames: the display
// rotation of phone videos lives in metadata, not in the pixels.

#include "decode/video_source.h"
#include "media/media_input.h"
#include "mp4/display_rotation.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vandrell {

// The source could not be opened as a video. Untranslated; callers turn it
// into their own message.
// A file refused for a cause the user can act on (a format not read, a
// picture too large for the memory) carries that cause, ready to show.
class VideoOpenError : public std::runtime_error {
 public:
  VideoOpenError() : std::runtime_error("Video konnte nicht geöffnet werden.") {}
  explicit VideoOpenError(std::string refusal)
      : std::runtime_error("Video konnte nicht geöffnet werden."), refusal_(std::move(refusal)) {}
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  std::optional<std::string> refusal_;
};

// Runs one step of opening a video and returns what it returns. Whatever it
// throws leaves only after `undo`; a refusal of the file leaves as the
// VideoOpenError that carries its cause.
template <class Step, class Undo>
decltype(auto) opening_step(Step&& step, Undo&& undo) {
  try {
    return std::forward<Step>(step)();
  } catch (const MediaRefusedError& refused) {
    undo();
    throw VideoOpenError(refused.what());
  } catch (...) {
    undo();
    throw;
  }
}

struct OpenedVideo {
  std::unique_ptr<VideoSource> capture;  // the caller's from now on; released when done
  int rotation = 0;                      // clockwise degrees every frame still needs: 0, 90, 180, 270
  bool mirror = false;                   // every frame mirrored left to right before it is turned

  DisplayOrientation orientation() const { return {rotation, mirror}; }
  int width = 0;                         // upright size
  int height = 0;
};

// Opens the file's first video track for decoding. The rotation comes from
// the container's display matrix where it has one, else from the track's.
// Throws VideoOpenError and leaves nothing open.
// The picture's frames are held against `memory_budget` (none: this machine's).
OpenedVideo open_video(const std::filesystem::path& path,
                       std::optional<unsigned long long> memory_budget = std::nullopt);
// As above, the open answering `guard` (open_video_source): a stop or the
// guard's cancel during the open throws ReadStoppedError, no
// VideoOpenError: the file is not at fault.
OpenedVideo open_video(const std::filesystem::path& path, const ReadGuard& guard);

// The frame as a player shows it: mirrored left to right first where
// `mirror` says so, then turned clockwise by 90, 180 or 270; the very frame
// where neither applies, else a new one.
cv::Mat apply_rotation(const cv::Mat& frame, int rotation, bool mirror = false);
inline cv::Mat apply_rotation(const cv::Mat& frame, const DisplayOrientation& shown) {
  return apply_rotation(frame, shown.turn, shown.mirror);
}

}  // namespace vandrell
