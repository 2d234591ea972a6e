#include "pipeline/region_hold.h"

#include "services/usable_fps.h"

#include <algorithm>
#include <cmath>

namespace vandrell {

namespace {

constexpr double HOLD_SECONDS = 0.2;
constexpr int HOLD_MIN_FRAMES = 5;

BoxF hull(const BoxF& a, const BoxF& b) {
  return {std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
}

BoxF shifted(const BoxF& b, double dx, double dy) { return {b.x1 + dx, b.y1 + dy, b.x2 + dx, b.y2 + dy}; }

// A box carried on by the track's motion covers its still place as well: a
// centre's motion says nothing of arms and legs swinging past the moved box.
BoxF moved_on(const BoxF& b, double dx, double dy) { return hull(b, shifted(b, dx, dy)); }

BoxF between(const BoxF& a, const BoxF& b, double t) {
  return {a.x1 + (b.x1 - a.x1) * t, a.y1 + (b.y1 - a.y1) * t, a.x2 + (b.x2 - a.x2) * t, a.y2 + (b.y2 - a.y2) * t};
}

// Rounded outward and cut to the frame; none when nothing of it is inside.
std::optional<Box> inside(const BoxF& b, int width, int height) {
  const double x1 = std::max(0.0, std::floor(b.x1));
  const double y1 = std::max(0.0, std::floor(b.y1));
  const double x2 = std::min(static_cast<double>(width), std::ceil(b.x2));
  const double y2 = std::min(static_cast<double>(height), std::ceil(b.y2));
  // Negated: a box that is not a number holds nothing.
  if (!(x2 > x1 && y2 > y1)) return std::nullopt;
  return Box{static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2), static_cast<int>(y2)};
}

}  // namespace

int hold_frames(double fps) {
  // A rate a hair above a whole multiple of 5 must not cost a frame more.
  const int by_time = static_cast<int>(std::ceil(HOLD_SECONDS * usable_fps(fps) - 1e-6));
  return std::max(HOLD_MIN_FRAMES, by_time);
}

RegionHold::RegionHold(int frames, int width, int height)
    : frames_(std::max(0, frames)), width_(width), height_(height) {}

void RegionHold::add(const std::vector<Sighting>& sightings) {
  std::vector<Seen> frame;
  for (const Sighting& s : sightings) {
    auto it = std::find_if(frame.begin(), frame.end(), [&](const Seen& f) { return f.key == s.key; });
    if (it == frame.end()) {
      frame.push_back(Seen{s.key, std::nullopt});
      it = frame.end() - 1;
    }
    if (!s.covered) continue;
    it->covered = it->covered ? hull(*it->covered, BoxF(s.box)) : BoxF(s.box);
  }
  frames_seen_.push_back(std::move(frame));
}

const RegionHold::Seen* RegionHold::seen(long long index, const HoldKey& key) const {
  if (index < first_ || index >= added()) return nullptr;
  for (const Seen& s : frames_seen_[static_cast<size_t>(index - first_)])
    if (s.key == key) return &s;
  return nullptr;
}

std::vector<Box> RegionHold::held(long long index) const {
  std::vector<Box> out;
  if (frames_ == 0) return out;
  const long long from = std::max(first_, index - frames_);
  const long long to = std::min(added() - 1, index + frames_);
  std::vector<HoldKey> keys;
  for (long long f = from; f <= to; ++f) {
    if (f == index) continue;
    for (const Seen& s : frames_seen_[static_cast<size_t>(f - first_)])
      if (std::find(keys.begin(), keys.end(), s.key) == keys.end()) keys.push_back(s.key);
  }
  // The centre's motion per frame between two sightings of a track.
  const auto motion = [](const BoxF& early, long long e, const BoxF& late, long long l) {
    const double frames = static_cast<double>(l - e);
    return std::pair{((late.x1 + late.x2) - (early.x1 + early.x2)) / (2.0 * frames),
                     ((late.y1 + late.y2) - (early.y1 + early.y2)) / (2.0 * frames)};
  };
  for (const HoldKey& key : keys) {
    // The track decides its own box in a frame where it is seen.
    if (seen(index, key)) continue;
    long long before = -1;
    long long after = -1;
    for (long long f = index - 1; f >= from && before < 0; --f)
      if (seen(f, key)) before = f;
    for (long long f = index + 1; f <= to && after < 0; ++f)
      if (seen(f, key)) after = f;
    const Seen* a = before >= 0 ? seen(before, key) : nullptr;
    const Seen* b = after >= 0 ? seen(after, key) : nullptr;
    const bool from_a = a && a->covered;
    const bool from_b = b && b->covered;
    std::optional<BoxF> box;
    if (from_a && from_b) {
      box = between(*a->covered, *b->covered,
                    static_cast<double>(index - before) / static_cast<double>(after - before));
    } else if (from_a) {
      // Moving on as over the hold's frames before, measured from the earliest sighting there.
      box = *a->covered;
      for (long long f = std::max(first_, before - frames_); f < before; ++f) {
        const Seen* e = seen(f, key);
        if (!e || !e->covered) continue;
        const auto [dx, dy] = motion(*e->covered, f, *a->covered, before);
        box = moved_on(*a->covered, dx * static_cast<double>(index - before), dy * static_cast<double>(index - before));
        break;
      }
    } else if (from_b) {
      box = *b->covered;
      for (long long f = std::min(added() - 1, after + frames_); f > after; --f) {
        const Seen* l = seen(f, key);
        if (!l || !l->covered) continue;
        const auto [dx, dy] = motion(*b->covered, after, *l->covered, f);
        box = moved_on(*b->covered, dx * static_cast<double>(index - after), dy * static_cast<double>(index - after));
        break;
      }
    }
    if (!box) continue;
    if (const std::optional<Box> b2 = inside(*box, width_, height_)) out.push_back(*b2);
  }
  return out;
}

void RegionHold::done_before(long long index) {
  // Motion is measured up to a hold before the frames still to come.
  const long long keep_from = index - 2LL * frames_;
  while (!frames_seen_.empty() && first_ < keep_from) {
    frames_seen_.pop_front();
    ++first_;
  }
}

}  // namespace vandrell
