/*
 * Box and feature arithmetic, followed by the questions a finished plan answers per frame. A plan
 * pairs a frame list with a set of exempt segment numbers, so whether a box is blurred comes down
 * to whether its entry's segment is in that set. The queries change nothing in the plan, and those
 * that return entries hand out pointers into its frame list, which must outlive them unchanged.
 * The most involved query compares a kept person's box with its own and neighbouring frames to
 * tell whether somebody not exempt may be inside it too.
 */
#include "exemption/exemption.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vandrell::exemption {

namespace {

// Stands in for a plan whose frame pointer is null, so the queries can bind a reference without a
// branch of their own. Being static, it outlives each such reference.
const Frames& no_frames() {
  static const Frames empty;
  return empty;
}

}  // namespace

// ---------------------------------------------------------------- geometry

double iou(const Box& a, const Box& b) {
  const double w = std::max(0.0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const double h = std::max(0.0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const double inter = w * h;
  // Negated tests: a NaN coordinate answers 0, never a NaN overlap.
  if (!(inter > 0.0)) return 0.0;
  // The overlap lies in both areas, so it is taken off once: two 10 x 10 boxes shifted by 5 share
  // 50 of 150, giving 1/3.
  const double uni = a.width() * a.height() + b.width() * b.height() - inter;
  if (!(uni > 0.0)) return 0.0;
  const double r = inter / uni;
  return std::isfinite(r) ? r : 0.0;
}

bool intersects(const Box& a, const Box& b) {
  // std::min/max would let a NaN through on one argument order only.
  for (const Box* box : {&a, &b})
    if (std::isnan(box->x1) || std::isnan(box->y1) || std::isnan(box->x2) || std::isnan(box->y2)) return false;
  // Strict comparison: boxes that merely touch along an edge do not intersect.
  if (!(std::min(a.x2, b.x2) > std::max(a.x1, b.x1))) return false;
  return std::min(a.y2, b.y2) > std::max(a.y1, b.y1);
}

// Cosine distance, provided both vectors have unit length, which is not checked here: 0 for the
// same direction, 1 for orthogonal, 2 for opposite.
double distance(const Feature& a, const Feature& b) {
  if (a.size() != b.size()) throw std::invalid_argument("feature vectors of different lengths");
  // A fixed summation order in double: the same plan on every run.
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return 1.0 - dot;
}

void add_into(Feature& sum, const Feature& v) {
  // Checked before the first addition, so a mismatch leaves the sum untouched.
  if (sum.size() != v.size()) throw std::invalid_argument("feature vectors of different lengths");
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += v[i];
}

// -------------------------------------------------------------------- plan

int Plan::frame_count() const { return frames ? static_cast<int>(frames->size()) : 0; }

// Entries carried without a detection are returned as well: a person the detector misses for a
// moment stays blurred.
std::vector<const Entry*> Plan::boxes_to_blur(int frame_index) const {
  const Frames& all = frames ? *frames : no_frames();
  if (frame_index < 0 || static_cast<std::size_t>(frame_index) >= all.size())
    throw std::out_of_range("frame index " + std::to_string(frame_index) + " outside the plan's " +
                            std::to_string(all.size()) + " frames");
  std::vector<const Entry*> out;
  for (const Entry& e : all[static_cast<std::size_t>(frame_index)])
    if (!exempt.contains(e.segment)) out.push_back(&e);
  return out;
}

bool Plan::is_exempt(const Entry& entry) const { return exempt.contains(entry.segment); }

// One segment can belong to several anchors; their ids come back in the order of `by_anchor`.
std::vector<int> Plan::anchors_for(const Entry& entry) const {
  std::vector<int> ids;
  for (const auto& [id, segments] : by_anchor)
    if (segments.contains(entry.segment)) ids.push_back(id);
  return ids;
}

std::vector<bool> Plan::exempt_frames() const {
  const Frames& all = frames ? *frames : no_frames();
  std::vector<bool> out;
  out.reserve(all.size());
  for (const FrameEntries& entries : all)
    out.push_back(std::any_of(entries.begin(), entries.end(),
                              [this](const Entry& e) { return exempt.contains(e.segment); }));
  return out;
}

// Null means the plan holds no segments under this id. Otherwise the pointer goes into the plan
// itself and lives no longer than it.
const std::set<int>* Plan::segments_of(int anchor_id) const {
  for (const auto& [id, segments] : by_anchor)
    if (id == anchor_id) return &segments;
  return nullptr;
}
namespace {

// The share of `inner` that lies inside `outer`.
double share_inside(const Box& inner, const Box& outer) {
  const double w = std::max(0.0, std::min(inner.x2, outer.x2) - std::max(inner.x1, outer.x1));
  const double h = std::max(0.0, std::min(inner.y2, outer.y2) - std::max(inner.y1, outer.y1));
  // Divides by the inner area alone, unlike iou: a small box wholly within a large one scores 1,
  // however large the outer is. An area that is zero or NaN gives 0.
  const double area = inner.width() * inner.height();
  return area > 0.0 ? w * h / area : 0.0;
}

}  // namespace

// Three tests run in turn for each exempt person, and one hit is enough: a carried box inside the
// kept one, a neighbour who vanished near it, or a box much wider than usual.
std::vector<const Entry*> Plan::shared_kept(int frame_index) const {
  const Frames& all = frames ? *frames : no_frames();
  if (frame_index < 0 || static_cast<std::size_t>(frame_index) >= all.size())
    throw std::out_of_range("frame index " + std::to_string(frame_index) + " outside the plan's " +
                            std::to_string(all.size()) + " frames");
  const FrameEntries& here = all[static_cast<std::size_t>(frame_index)];
  const int from = std::max(0, frame_index - SHARED_NEARBY);
  const int to = std::min(static_cast<int>(all.size()) - 1, frame_index + SHARED_NEARBY);
  // Tells whether a blurred person box already sits at nearly the same place in this frame,
  // perhaps under a new track number; a vanished neighbour is then accounted for.
  const auto covered_here = [&](const Box& where) {
    return std::any_of(here.begin(), here.end(), [&](const Entry& c) {
      return !exempt.contains(c.segment) && c.class_name == "person" && iou(c.box, where) >= SHARED_STANDS_IN;
    });
  };
  std::vector<const Entry*> out;
  for (const Entry& kept : here) {
    if (!exempt.contains(kept.segment) || kept.class_name != "person") continue;
    std::vector<double> widths;
    // Another person's box carried without a sighting, mostly inside the
    // kept box: that person has moved on from it, maybe into the kept box.
    bool shared = std::any_of(here.begin(), here.end(), [&](const Entry& other) {
      return other.track != kept.track && other.class_name == "person" && !other.detected &&
             !exempt.contains(other.segment) && share_inside(other.box, kept.box) >= SHARED_INSIDE;
    });
    // Another person near, nearest frames first, seen apart there but not in this frame.
    std::set<int> judged{kept.track};
    // Steps outwards, the earlier frame before the later at equal distance, and stops after the
    // first distance that yields a hit.
    for (int d = 1; d <= SHARED_NEARBY && !shared; ++d) {
      for (const int f : {frame_index - d, frame_index + d}) {
        if (f < from || f > to) continue;
        for (const Entry& other : all[static_cast<std::size_t>(f)]) {
          // Real sightings of the same segment only, and never this frame's own width, so the box
          // is measured against its neighbours.
          if (other.segment == kept.segment && other.detected) widths.push_back(other.box.width());
          if (other.class_name != "person" || exempt.contains(other.segment) || judged.contains(other.track)) continue;
          // Marked before the tests below, so a track is judged once, by its nearest blurred
          // entry; a farther frame cannot overturn that.
          judged.insert(other.track);
          const bool in_frame = std::any_of(here.begin(), here.end(), [&](const Entry& e) { return e.track == other.track; });
          if (in_frame || share_inside(other.box, kept.box) < SHARED_INSIDE) continue;
          if (!covered_here(other.box)) shared = true;
        }
      }
    }
    // Fewer than three sightings are too few for a usual width. With an even count the upper
    // middle value is taken: 40, 41, 42, 60 gives 42.
    if (!shared && widths.size() >= 3) {
      std::nth_element(widths.begin(), widths.begin() + static_cast<long>(widths.size() / 2), widths.end());
      shared = kept.box.width() > SHARED_WIDER * widths[widths.size() / 2];
    }
    if (shared) out.push_back(&kept);
  }
  return out;
}

// With `naming` set, the text holds a literal {time} that is still to be filled in by the caller.
// The strings are literals and need no freeing.
const char* refusal_text(SeedRefusal refusal, bool naming) {
  switch (refusal) {
    case SeedRefusal::other_person:
      return naming ? "Hier steht eine weitere Person zu dicht an der angeklickten – bitte die Person in einem anderen "
                      "Bild anklicken, in dem sie frei steht, zum Beispiel bei {time}."
                    : "Hier steht eine weitere Person zu dicht an der angeklickten – bitte die Person in einem anderen "
                      "Bild anklicken, in dem sie frei steht.";
    case SeedRefusal::uncertain:
      return naming ? "In diesem Bild ist unsicher, wer die angeklickte Person ist – bitte in einem anderen Bild noch "
                      "einmal anklicken, zum Beispiel bei {time}."
                    : "In diesem Bild ist unsicher, wer die angeklickte Person ist – bitte in einem anderen Bild noch "
                      "einmal anklicken.";
    // Both leave the switch for the general text below, so the function never returns null.
    case SeedRefusal::none:
    case SeedRefusal::not_found:
      break;
  }
  return naming ? "An dieser Stelle ließ sich die Person nicht verfolgen – bitte in einem anderen Bild noch einmal "
                  "anklicken, zum Beispiel bei {time}."
                : "An dieser Stelle ließ sich die Person nicht verfolgen – bitte in einem anderen Bild noch einmal "
                  "anklicken.";
}

}  // namespace vandrell::exemption
