#include "exemption/exemption_planner.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>

namespace vandrell::exemption {

namespace {

// The overlap that the short-break rule asks of the two segments' boxes.
constexpr double SHORT_BREAK_OVERLAP = 0.3;

// Derived once per plan() call, so that the growth cycles of each anchor cost
// a scan of the segments rather than a scan times the members: which
// segments may join at all, their mean looks, and which pairs continue each
// other (a property of the two segments alone, so it is the same for every
// anchor and every cycle).
struct PlanIndex {
  std::vector<char> analysed;                // class among the analysed ones
  std::vector<std::optional<Feature>> mean;  // of every segment with samples
  std::vector<std::vector<std::pair<int, double>>> linked;  // segments that continue this one, best distance
};

// Frames covered by a set of segments, kept as disjoint inclusive ranges
// (first -> last); frames are whole numbers, so touching ranges merge.
class FrameCover {
 public:
  void add(int first, int last) {
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin() && std::prev(it)->second >= first - 1) {
      --it;
      first = it->first;
      last = std::max(last, it->second);
      it = ranges_.erase(it);
    }
    while (it != ranges_.end() && it->first <= last + 1) {
      last = std::max(last, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(first, last);
  }
  bool overlaps(int first, int last) const {
    auto it = ranges_.upper_bound(last);  // first range starting after `last`
    return it != ranges_.begin() && std::prev(it)->second >= first;
  }

 private:
  std::map<int, int> ranges_;
};

// The planning over one recorded first pass; lives for one call.
class Planner {
 public:
  explicit Planner(const ExemptionAnalyzer& analysis)
      : segments_(analysis.segments()),
        frames_(analysis.frames()),
        times_(analysis.times()),
        cuts_(analysis.cuts()),
        classes_(analysis.classes()),
        fps_(analysis.fps()) {}

  Plan plan(const std::vector<Anchor>& anchors) const;
  SeedOutcome seed_outcome(const Anchor& anchor) const;
  std::optional<Anchor> nearby_anchor(const Anchor& anchor) const;

 private:
  // The frame a click means (the nearest within SEED_WINDOW) and its
  // best-overlapping detected box of the anchor's class, when there is one.
  std::optional<std::pair<std::size_t, const Entry*>> clicked_entry(const Anchor& anchor) const;
  std::set<int> follow(const std::set<int>& seed, const PlanIndex& index) const;
  PlanIndex index_for_plan() const;
  // The best feature distance when the later segment continues the earlier.
  std::optional<double> continues(const detail::Segment& a, const detail::Segment& b) const;

  const std::vector<detail::Segment>& segments_;
  std::shared_ptr<const Frames> frames_;
  const std::vector<double>& times_;
  const std::vector<char>& cuts_;
  const std::set<std::string>& classes_;
  double fps_;
};

PlanIndex Planner::index_for_plan() const {
  const std::size_t n = segments_.size();
  PlanIndex index;
  index.analysed.resize(n);
  index.mean.resize(n);
  index.linked.resize(n);
  std::vector<std::pair<int, int>> by_start;  // (first frame, number) of linkable segments
  for (std::size_t s = 0; s < n; ++s) {
    const detail::Segment& seg = segments_[s];
    index.analysed[s] = classes_.contains(seg.class_name);
    if (!index.analysed[s] || seg.samples == 0) continue;  // without samples nothing continues
    index.mean[s] = seg.mean();
    by_start.emplace_back(seg.first_frame, static_cast<int>(s));
  }
  std::sort(by_start.begin(), by_start.end());
  // Two segments continue only when the later starts 1 .. LONG_GAP * fps frames
  // after the earlier ends; a margin of two frames leaves the exact test to
  // continues(). Compared in double: a huge rate never meets an int cast.
  const double reach_frames = LONG_GAP * fps_ + 2.0;
  for (const auto& [first, e] : by_start) {
    const detail::Segment& earlier = segments_[static_cast<std::size_t>(e)];
    auto it = std::upper_bound(by_start.begin(), by_start.end(), std::pair{earlier.last_frame, std::numeric_limits<int>::max()});
    for (; it != by_start.end() && static_cast<double>(it->first) - earlier.last_frame <= reach_frames; ++it) {
      const int l = it->second;
      const std::optional<double> best = continues(earlier, segments_[static_cast<std::size_t>(l)]);
      if (!best) continue;
      index.linked[static_cast<std::size_t>(e)].emplace_back(l, *best);
      index.linked[static_cast<std::size_t>(l)].emplace_back(e, *best);
    }
  }
  return index;
}
Plan Planner::plan(const std::vector<Anchor>& anchors) const {
  Plan out;
  out.frames = frames_;
  std::optional<PlanIndex> index;
  for (const Anchor& anchor : anchors) {
    const SeedOutcome seeded = seed_outcome(anchor);
    if (!seeded.segment) continue;
    if (!index) index = index_for_plan();
    std::set<int> mine = follow({*seeded.segment}, *index);
    out.exempt.insert(mine.begin(), mine.end());
    // Anchors sharing an id free the union of their segments, so that
    // `exempt` never holds a segment that no key of `by_anchor` owns.
    auto same = std::find_if(out.by_anchor.begin(), out.by_anchor.end(),
                             [&anchor](const auto& kv) { return kv.first == anchor.id; });
    if (same != out.by_anchor.end())
      same->second.insert(mine.begin(), mine.end());
    else
      out.by_anchor.emplace_back(anchor.id, std::move(mine));
  }
  return out;
}
std::optional<std::pair<std::size_t, const Entry*>> Planner::clicked_entry(const Anchor& anchor) const {
  if (!classes_.contains(anchor.class_name)) return std::nullopt;
  std::optional<std::size_t> clicked;
  for (std::size_t i = 0; i < times_.size(); ++i) {
    const double dt = std::abs(times_[i] - anchor.time);
    // Negated: an anchor time that is not a number seeds nothing.
    if (!(dt <= SEED_WINDOW)) continue;
    if (!clicked || dt < std::abs(times_[*clicked] - anchor.time)) clicked = i;
  }
  if (!clicked) return std::nullopt;
  const Entry* best = nullptr;
  double best_iou = 0.0;
  for (const Entry& e : (*frames_)[*clicked]) {
    if (!e.detected || e.class_name != anchor.class_name) continue;
    const double overlap = iou(anchor.box, e.box);
    if (overlap >= SEED_OVERLAP && (!best || overlap > best_iou)) {
      best = &e;
      best_iou = overlap;
    }
  }
  if (!best) return std::nullopt;
  return std::pair{*clicked, best};
}

SeedOutcome Planner::seed_outcome(const Anchor& anchor) const {
  SeedOutcome out;
  // The clicked frame: the one nearest the anchor's time (the earlier on a
  // tie) within the window; the window's other frames only show whether the
  // box's identity is in doubt around the click.
  const auto hit = clicked_entry(anchor);
  if (!hit) return out;
  const auto [clicked, best] = *hit;
  const FrameEntries& there = (*frames_)[clicked];
  // Any other box of the class at the place, kept alive or not, may be the
  // one the user meant.
  for (const Entry& e : there)
    if (&e != best && e.class_name == anchor.class_name && iou(anchor.box, e.box) >= SEED_OVERLAP) {
      out.refusal = SeedRefusal::other_person;
      return out;
    }
  out.refusal = SeedRefusal::uncertain;
  const detail::Segment& seg = segments_[static_cast<std::size_t>(best->segment)];
  if (seg.origin || seg.samples == 0) return out;
  std::size_t lo = clicked, hi = clicked;
  while (lo > 0 && std::abs(times_[lo - 1] - anchor.time) <= SEED_WINDOW) --lo;
  while (hi + 1 < times_.size() && std::abs(times_[hi + 1] - anchor.time) <= SEED_WINDOW) ++hi;
  for (std::size_t i = lo; i <= hi; ++i) {
    if (i > lo && cuts_[i]) return out;
    for (const Entry& e : (*frames_)[i]) {
      if (e.track != best->track || e.segment == best->segment) continue;
      // Frames of doubt cut from the clicked segment (before its first look,
      // after its last, around a merged box) stay anonymised and name that
      // segment as their own: the segment's looks say who the clicked box
      // shows. Doubt cut from another segment may show that one's person.
      const detail::Segment& other = segments_[static_cast<std::size_t>(e.segment)];
      if (other.origin == best->segment) continue;
      return out;
    }
  }
  out.segment = best->segment;
  out.refusal = SeedRefusal::none;
  return out;
}

std::optional<Anchor> Planner::nearby_anchor(const Anchor& anchor) const {
  const auto hit = clicked_entry(anchor);
  if (!hit || seed_outcome(anchor).segment) return std::nullopt;
  const auto [clicked, best] = *hit;
  // Only a segment that was looked at is known to show one person; who a
  // box of doubt shows is not known, so no frame shows the same person.
  const detail::Segment& seg = segments_[static_cast<std::size_t>(best->segment)];
  if (seg.origin || seg.samples == 0) return std::nullopt;
  const auto taken_at = [&](std::size_t f) -> std::optional<Anchor> {
    for (const Entry& e : (*frames_)[f]) {
      if (e.segment != best->segment || !e.detected) continue;
      Anchor there{anchor.id, times_[f], e.box, anchor.class_name};
      if (seed_outcome(there).segment == best->segment) return there;
    }
    return std::nullopt;
  };
  // Nearest first, the earlier on a tie.
  const auto reach = static_cast<std::size_t>(std::max(0.0, std::floor(NEARBY * fps_)));
  for (std::size_t d = 1; d <= reach; ++d) {
    if (clicked >= d)
      if (auto there = taken_at(clicked - d)) return there;
    if (clicked + d < times_.size())
      if (auto there = taken_at(clicked + d)) return there;
  }
  return std::nullopt;
}

std::optional<double> Planner::continues(const detail::Segment& a, const detail::Segment& b) const {
  if (a.class_name != b.class_name) return std::nullopt;
  if (a.track == b.track) return std::nullopt;
  const detail::Segment& earlier = a.first_frame <= b.first_frame ? a : b;
  const detail::Segment& later = &earlier == &a ? b : a;
  const int gap_frames = later.first_frame - earlier.last_frame;
  if (gap_frames <= 0) return std::nullopt;
  const double gap = gap_frames / fps_;
  if (gap > LONG_GAP) return std::nullopt;

  double best = std::numeric_limits<double>::infinity();
  for (const auto& [f1, v1] : earlier.tail)
    for (const auto& [f2, v2] : later.head) best = std::min(best, distance(v1, v2));

  const Box& src = earlier.last_box;
  const Box& dst = later.first_box;
  if (gap <= SHORT_GAP && iou(src, dst) >= SHORT_BREAK_OVERLAP && best < LOOSE) return best;
  const double w = src.width();
  const double h = src.height();
  const Box reach{src.x1 - 0.75 * w, src.y1 - 0.5 * h, src.x2 + 0.75 * w, src.y2 + 0.5 * h};
  if (intersects(reach, dst) && best < STRICT) return best;
  return std::nullopt;
}


std::set<int> Planner::follow(const std::set<int>& start, const PlanIndex& index) const {
  const std::size_t n = segments_.size();
  std::vector<char> mine(n, 0);
  FrameCover cover;
  const auto seg = [this](int s) -> const detail::Segment& { return segments_[static_cast<std::size_t>(s)]; };
  std::vector<int> members;
  const auto join = [&](int s) {
    mine[static_cast<std::size_t>(s)] = 1;
    members.push_back(s);
    cover.add(seg(s).first_frame, seg(s).last_frame);
  };
  for (int s : start) join(s);

  std::optional<Feature> reference;
  {
    std::optional<Feature> sum;
    for (int s : start) {
      const auto& total = seg(s).total;
      if (!total) continue;
      if (!sum)
        sum = *total;
      else
        add_into(*sum, *total);
    }
    if (sum) reference = detail::unit_feature(sum->data(), sum->size());
  }
  // The reference stays fixed, so each candidate's re-entry distance is too.
  std::vector<double> to_reference(n, std::numeric_limits<double>::infinity());
  if (reference)
    for (std::size_t s = 0; s < n; ++s)
      if (index.mean[s]) to_reference[s] = distance(*reference, *index.mean[s]);

  const auto overlaps_mine = [&](int s) { return cover.overlaps(seg(s).first_frame, seg(s).last_frame); };
  const auto candidates = [&] {
    std::vector<int> out;
    for (int s = 0; s < static_cast<int>(n); ++s)
      if (!mine[static_cast<std::size_t>(s)] && index.analysed[static_cast<std::size_t>(s)] && !overlaps_mine(s))
        out.push_back(s);
    return out;
  };

  const auto share_frames = [&](int a, int b) {
    return seg(a).first_frame <= seg(b).last_frame && seg(b).first_frame <= seg(a).last_frame;
  };

  while (!start.empty()) {
    // Continuation, in rounds, so that segments chain on. A candidate must
    // continue a member and still look like the anchor's reference (a chain
    // of small steps may drift to somebody else). Of candidates that share
    // frames one is somebody else: only a strictly closer link joins.
    for (;;) {
      // Only segments linked to a member can continue: gathered from the
      // members' links, in increasing number.
      std::map<int, double> closest;  // candidate -> its closest link to a member
      for (int m : members)
        for (const auto& [s, d] : index.linked[static_cast<std::size_t>(m)]) {
          if (mine[static_cast<std::size_t>(s)] || !index.analysed[static_cast<std::size_t>(s)] || overlaps_mine(s))
            continue;
          if (!(to_reference[static_cast<std::size_t>(s)] < LOOSE)) continue;
          const auto [it, added] = closest.emplace(s, d);
          if (!added) it->second = std::min(it->second, d);
        }
      const std::vector<std::pair<int, double>> linked(closest.begin(), closest.end());
      std::vector<int> winners;
      for (const auto& [s, d] : linked) {
        const bool beaten = std::any_of(linked.begin(), linked.end(), [&, s = s, d = d](const auto& other) {
          return other.first != s && share_frames(s, other.first) && !(d < other.second);
        });
        if (!beaten) winners.push_back(s);
      }
      if (winners.empty()) break;
      for (int s : winners) join(s);
    }
    if (!reference) break;

    // Re-entry: the closest candidate below REENTRY, the lower number first
    // on a tie; but of equally close candidates that share frames, neither.
    std::vector<std::pair<double, int>> near;
    for (int s : candidates()) {
      if (seg(s).samples < REENTRY_MIN_SAMPLES) continue;
      const double d = to_reference[static_cast<std::size_t>(s)];
      if (d < REENTRY) near.emplace_back(d, s);
    }
    std::sort(near.begin(), near.end());
    const auto tied = [&](const std::pair<double, int>& c) {
      return std::any_of(near.begin(), near.end(), [&](const auto& o) {
        return o.second != c.second && o.first == c.first && share_frames(o.second, c.second);
      });
    };
    const auto best = std::find_if_not(near.begin(), near.end(), tied);
    if (best == near.end()) break;
    join(best->second);
  }

  std::set<int> out;
  for (std::size_t s = 0; s < n; ++s)
    if (mine[s]) out.insert(static_cast<int>(s));
  return out;
}

}  // namespace

Plan plan_anchors(const ExemptionAnalyzer& analysis, const std::vector<Anchor>& anchors) {
  return Planner(analysis).plan(anchors);
}

SeedOutcome seed_outcome(const ExemptionAnalyzer& analysis, const Anchor& anchor) {
  return Planner(analysis).seed_outcome(anchor);
}

std::optional<Anchor> nearby_anchor(const ExemptionAnalyzer& analysis, const Anchor& anchor) {
  return Planner(analysis).nearby_anchor(anchor);
}

}  // namespace vandrell::exemption
