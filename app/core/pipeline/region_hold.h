#pragma once
// Regions held beside their sightings: a detector misses a person for a frame
// or two as they turn, step out of cover or blur with motion, so every
// anonymised region also covers its place in the frames just before its
// track's first sighting, after its last, and across its gaps.

#include "detect/box_utils.h"

#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace vandrell {

// Frames a region is held each way at `fps` (not usable: 30): 0.2 s, at least 5.
int hold_frames(double fps);

// Which track a sighting belongs to: a source of tracks and its track number.
using HoldKey = std::pair<int, int>;

// A track seen in one frame: its anonymised (enlarged) box; `covered` false
// for a region that stays visible (a kept person), which bounds its track
// but is never held.
struct Sighting {
  HoldKey key;
  Box box;
  bool covered = true;
};

// The sightings of the frames in order, and the boxes held from them over a
// frame. A track's region is laid over the frames within the hold of its
// sightings where the track itself is not seen: between two sightings it
// moves from the one box to the other; before the first or after the last
// it moves on as the track moved over the hold's frames beside, covering
// its still place too (the hull of both), else it stands still. A frame's held boxes are final once wait() later frames are
// added (or no more come).
class RegionHold {
 public:
  // Later frames beyond the hold that a frame waits for, so that the motion
  // before a track's first sighting is measured over more than one frame.
  static constexpr int MOTION_FRAMES = 2;

  RegionHold(int frames, int width, int height);

  int frames() const { return frames_; }
  int wait() const { return frames_ > 0 ? frames_ + MOTION_FRAMES : 0; }
  // The next frame's sightings; frames count from 0.
  void add(const std::vector<Sighting>& sightings);
  long long added() const { return first_ + static_cast<long long>(frames_seen_.size()); }
  // The boxes held over frame `index` (not yet dropped), inside the frame.
  std::vector<Box> held(long long index) const;
  // Forgets what no frame from `index` on needs.
  void done_before(long long index);

 private:
  // One track in one frame: the hull of its covered boxes, if any.
  struct Seen {
    HoldKey key;
    std::optional<BoxF> covered;
  };
  const Seen* seen(long long index, const HoldKey& key) const;

  int frames_;
  int width_;
  int height_;
  long long first_ = 0;  // the frame of frames_seen_.front()
  std::deque<std::vector<Seen>> frames_seen_;
};

}  // namespace vandrell
