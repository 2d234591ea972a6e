#include "exemption/exemption_analyzer.h"

#include "services/usable_fps.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

namespace vandrell::exemption {

namespace {

// The overlap that the short-break rule asks of the two segments' boxes.
constexpr double SHORT_BREAK_OVERLAP = 0.3;
constexpr int THUMB_WIDTH = 32;
constexpr int THUMB_HEIGHT = 18;

// Element-wise sum in 32-bit floats, as the samples are kept.
void add_into(Feature& sum, const Feature& v) {
  if (sum.size() != v.size()) throw std::invalid_argument("feature vectors of different lengths");
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += v[i];
}

}  // namespace

std::optional<Feature> detail::Segment::mean() const {
  if (!total || samples == 0) return std::nullopt;
  return unit_feature(total->data(), total->size());
}

ExemptionAnalyzer::ExemptionAnalyzer(std::shared_ptr<Reidentifier> reid, double fps,
                                     const std::vector<std::string>& classes)
    : classes_(classes.begin(), classes.end()),
      reid_(std::move(reid)),
      // An infinite rate would make every gap zero seconds long.
      fps_(usable_fps(fps)),
      frames_(std::make_shared<Frames>()) {
  if (!reid_) throw std::invalid_argument("the exemption analysis needs a re-identification source");
}

int ExemptionAnalyzer::new_segment(const Tracked& t, int frame) {
  detail::Segment s;
  s.track = t.id;
  s.class_name = t.class_name;
  s.first_frame = s.last_frame = frame;
  s.first_box = s.last_box = t.box;
  segments_.push_back(std::move(s));
  return static_cast<int>(segments_.size()) - 1;
}

bool ExemptionAnalyzer::is_cut(const cv::Mat& frame) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::Mat small;
  cv::resize(grey, small, cv::Size(THUMB_WIDTH, THUMB_HEIGHT), 0, 0, cv::INTER_AREA);
  cv::Mat thumb;
  small.convertTo(thumb, CV_32F);
  thumb /= 255.0f;

  std::optional<cv::Mat> previous = std::move(prev_thumb_);
  prev_thumb_ = thumb;
  if (!previous) return false;
  double sum = 0.0;
  for (int y = 0; y < THUMB_HEIGHT; ++y) {
    const float* a = thumb.ptr<float>(y);
    const float* b = previous->ptr<float>(y);
    for (int x = 0; x < THUMB_WIDTH; ++x) sum += std::abs(static_cast<double>(a[x]) - static_cast<double>(b[x]));
  }
  return sum / (THUMB_WIDTH * THUMB_HEIGHT) > SCENE_CUT;
}

void ExemptionAnalyzer::skip(double time) {
  frames_->emplace_back();
  times_.push_back(time);
  cuts_.push_back(0);
}

bool ExemptionAnalyzer::swapped(const detail::Segment& seg, const Feature& vector) const {
  if (seg.tail.empty()) return false;
  if (distance(seg.tail.back().second, vector) > SWAP) return true;
  // Against the mean as well: a look that blends a little per sample never
  // differs much from the sample before.
  const std::optional<Feature> mean = seg.mean();
  return mean && distance(*mean, vector) > SWAP;
}

void ExemptionAnalyzer::take_sample(int si, int frame, const Feature& vector) {
  detail::Segment& target = segments_[static_cast<std::size_t>(si)];
  if (target.head.size() < 2) target.head.emplace_back(frame, vector);
  target.tail.emplace_back(frame, vector);
  if (target.tail.size() > 2) target.tail.erase(target.tail.begin());
  target.last_sample_frame = frame;
  if (!target.total)
    target.total = vector;
  else
    add_into(*target.total, vector);
  ++target.samples;
}

int ExemptionAnalyzer::to_doubt(int track, int si, int from, int to) {
  detail::Segment doubt;
  doubt.track = track;
  doubt.class_name = segments_[static_cast<std::size_t>(si)].class_name;
  doubt.first_frame = from;
  doubt.last_frame = to;
  doubt.origin = si;
  const int unsure = static_cast<int>(segments_.size());
  bool any = false;
  for (int f = std::max(0, from); f <= to && f < frame_count(); ++f)
    for (Entry& e : (*frames_)[static_cast<std::size_t>(f)])
      if (e.track == track && e.segment == si) {
        e.segment = unsure;
        if (!any) doubt.first_box = e.box;
        doubt.last_box = e.box;
        any = true;
      }
  if (!any) return -1;
  segments_.push_back(std::move(doubt));
  return unsure;
}

// The frames of a segment after its last sample are unchecked: one more look
// at its last detected box decides. Passed, it is the segment's last sample;
// failed (a swap, or no look to be had), those frames become doubt and the
// segment ends at its last sample. True when the end holds.
bool ExemptionAnalyzer::check_end(int track, int si) {
  {
    const detail::Segment& seg = segments_[static_cast<std::size_t>(si)];
    if (seg.samples == 0 || seg.last_sample_frame >= seg.last_frame) return true;
    std::optional<Feature> vector;
    if (!prev_frame_.empty() && seg.last_frame == frame_count() - 1) vector = reid_->vector(prev_frame_, seg.last_box);
    if (vector && !swapped(seg, *vector)) {
      take_sample(si, seg.last_frame, *vector);
      return true;
    }
  }
  detail::Segment& seg = segments_[static_cast<std::size_t>(si)];
  const int sampled = seg.last_sample_frame;
  for (const Entry& e : (*frames_)[static_cast<std::size_t>(sampled)])
    if (e.track == track && e.segment == si) seg.last_box = e.box;
  seg.last_frame = sampled;
  to_doubt(track, si, sampled + 1, frame_count() - 1);
  return false;
}

namespace {

// A box that suddenly changes its width, height or aspect ratio has merged
// with, or split from, another box: it no longer shows one person alone.
bool size_jump(const Box& now, const Box& before) {
  const double rw = now.width() / before.width();
  const double rh = now.height() / before.height();
  for (const double r : {rw, rh, rw / rh})
    if (!(r <= SIZE_JUMP && r * SIZE_JUMP >= 1.0)) return true;  // negated: NaN is a jump
  return false;
}

// The tracked box with this id, or null.
const Tracked* find_tracked(const std::vector<Tracked>& tracked, int id) {
  for (const Tracked& t : tracked)
    if (t.id == id) return &t;
  return nullptr;
}

// Whether the box overlaps another box of its class in the frame.
bool crowded(const Tracked& t, const std::vector<Tracked>& tracked) {
  return std::any_of(tracked.begin(), tracked.end(), [&t](const Tracked& o) {
    return o.id != t.id && o.class_name == t.class_name && intersects(o.box, t.box);
  });
}

}  // namespace

detail::Segment& ExemptionAnalyzer::segment_at(int si) { return segments_[static_cast<std::size_t>(si)]; }

bool ExemptionAnalyzer::sampled_class(int si) const {
  return classes_.contains(segments_[static_cast<std::size_t>(si)].class_name);
}

void ExemptionAnalyzer::add(double time, const std::vector<Tracked>& tracked, const cv::Mat& frame) {
  if (closed_) throw std::logic_error("the exemption analysis has ended");
  const int index = frame_count();
  const bool cut = is_cut(frame);
  end_segments(tracked, index, cut);
  // Every box without an open segment opens one, of any class, detected or not.
  for (const Tracked& t : tracked)
    if (!current_.contains(t.id)) current_[t.id] = new_segment(t, index);
  judge_size_jumps(tracked, index, frame);
  take_due_samples(tracked, index, frame);
  record_frame(time, tracked, index, cut, frame);
}

void ExemptionAnalyzer::end_segments(const std::vector<Tracked>& tracked, int index, bool cut) {
  // After a cut nothing carries over, even where the tracker's id goes on.
  // The segments it ends, and those of tracks that stop being detected here,
  // get their unchecked end looked at in the frame before.
  if (cut) {
    for (const auto& [id, si] : current_)
      if (sampled_class(si) && !jumped_.contains(id) && segment_at(si).last_frame == index - 1) check_end(id, si);
    current_.clear();
    jumped_.clear();
  }
  for (auto& [id, si] : current_) {
    if (!sampled_class(si) || jumped_.contains(id) || segment_at(si).last_frame != index - 1) continue;
    const Tracked* t = find_tracked(tracked, id);
    if (t != nullptr && t->missed == 0) continue;
    // A track kept alive past a failed check goes on as somebody unknown.
    if (!check_end(id, si) && t != nullptr) si = new_segment(*t, index);
  }
}

void ExemptionAnalyzer::judge_size_jumps(const std::vector<Tracked>& tracked, int index, const cv::Mat& frame) {
  // The box is in doubt until it is back near its size before. A box at the
  // frame's border grows and shrinks as its person walks in or out: no jump
  // is judged there.
  const auto at_border = [&frame](const Box& b) {
    constexpr double MARGIN = 2.0;
    return !(b.x1 > MARGIN && b.y1 > MARGIN && b.x2 < frame.cols - MARGIN && b.y2 < frame.rows - MARGIN);
  };
  for (const Tracked& t : tracked) {
    if (t.missed != 0) continue;
    const int si = current_.at(t.id);
    if (!sampled_class(si)) continue;
    if (auto it = jumped_.find(t.id); it != jumped_.end()) {
      if (size_jump(t.box, it->second.before)) continue;
      if (!it->second.resume) current_[t.id] = new_segment(t, index);
      jumped_.erase(it);
      continue;
    }
    const Box& last = segment_at(si).last_box;
    if (segment_at(si).first_frame == index || at_border(t.box) || at_border(last) || !size_jump(t.box, last)) continue;
    const bool resume = check_end(t.id, si);
    const Box before = segment_at(si).last_box;
    const int doubt = new_segment(t, index);
    segment_at(doubt).origin = si;
    jumped_[t.id] = Jump{doubt, before, resume};
  }
}

void ExemptionAnalyzer::take_due_samples(const std::vector<Tracked>& tracked, int index, const cv::Mat& frame) {
  // Whether a track is due depends on its own segment alone, so the frame's
  // looks are taken at once and then gone through in the tracks' order.
  std::vector<const Tracked*> due;
  std::vector<Box> boxes;
  for (const Tracked& t : tracked) {
    if (t.missed != 0 || !classes_.contains(t.class_name) || jumped_.contains(t.id)) continue;
    const detail::Segment& seg = segment_at(current_.at(t.id));
    // Back after frames without a trusted detection: look at once.
    if (seg.last_sample_frame < 0 || crowded(t, tracked) || index - seg.last_sample_frame >= SAMPLE_INTERVAL ||
        seg.last_frame < index - 1) {
      due.push_back(&t);
      boxes.push_back(t.box);
    }
  }
  if (due.empty()) return;
  std::vector<std::optional<Feature>> vectors = reid_->vectors(frame, boxes);
  for (std::size_t k = 0; k < due.size(); ++k) {
    const Tracked& t = *due[k];
    std::optional<Feature>& vector = vectors.at(k);
    if (!vector) continue;  // tried again next frame
    int si = current_.at(t.id);
    const detail::Segment& seg = segment_at(si);
    if (swapped(seg, *vector)) {
      si = cut_at_swap(t, si, index);
    } else if (seg.samples == 0 && seg.first_frame < index) {
      // The first look came late: who the frames before showed is unknown.
      to_doubt(t.id, si, seg.first_frame, index - 1);
      segment_at(si).first_frame = index;
      segment_at(si).first_box = t.box;
    }
    take_sample(si, index, *vector);
  }
}

int ExemptionAnalyzer::cut_at_swap(const Tracked& t, int old, int index) {
  // The track now shows somebody else. The frames since the last sample
  // may show either person: they go to a segment of doubt that no plan frees.
  const int previous = segment_at(old).tail.back().first;
  if (previous + 1 < index) {
    const int unsure = new_segment(t, previous + 1);
    segment_at(unsure).last_frame = index - 1;
    segment_at(unsure).origin = old;
    for (int f = previous + 1; f < index; ++f)
      for (Entry& e : (*frames_)[static_cast<std::size_t>(f)])
        if (e.track == t.id && e.segment == old) e.segment = unsure;
  }
  detail::Segment& closed = segment_at(old);
  closed.last_frame = std::min(closed.last_frame, previous);
  const int si = new_segment(t, index);
  current_[t.id] = si;
  return si;
}

void ExemptionAnalyzer::record_frame(double time, const std::vector<Tracked>& tracked, int index, bool cut,
                                     const cv::Mat& frame) {
  FrameEntries entries;
  entries.reserve(tracked.size());
  std::set<int> alive;
  for (const Tracked& t : tracked) {
    int si = current_.at(t.id);
    if (auto it = jumped_.find(t.id); it != jumped_.end()) {
      si = it->second.doubt;
      segment_at(si).last_frame = index;
      if (t.missed == 0) segment_at(si).last_box = t.box;
    } else if (t.missed == 0) {
      segment_at(si).last_frame = index;
      segment_at(si).last_box = t.box;
    }
    entries.push_back(Entry{si, t.box, t.id, t.class_name, t.missed == 0});
    alive.insert(t.id);
  }
  frames_->push_back(std::move(entries));
  times_.push_back(time);
  cuts_.push_back(cut ? 1 : 0);
  prev_frame_ = frame;

  std::erase_if(current_, [&alive](const auto& kv) { return !alive.contains(kv.first); });
  std::erase_if(jumped_, [&alive](const auto& kv) { return !alive.contains(kv.first); });
}

void ExemptionAnalyzer::close() {
  if (closed_) return;
  for (const auto& [id, si] : current_)
    if (classes_.contains(segments_[static_cast<std::size_t>(si)].class_name) && !jumped_.contains(id))
      check_end(id, si);
  current_.clear();
  jumped_.clear();
  prev_frame_.release();
  reid_.reset();
  closed_ = true;
}

// -------------------------------------------------------------------- plan

// Derived once per plan() call, so that the growth cycles of each anchor cost
// a scan of the segments rather than a scan times the members: which
// segments may join at all, their mean looks, and which pairs continue each
// other (a property of the two segments alone, so it is the same for every
// anchor and every cycle).
struct detail::PlanIndex {
  std::vector<char> analysed;                // class among the analysed ones
  std::vector<std::optional<Feature>> mean;  // of every segment with samples
  std::vector<std::vector<std::pair<int, double>>> linked;  // segments that continue this one, best distance
};

detail::PlanIndex ExemptionAnalyzer::index_for_plan() const {
  const std::size_t n = segments_.size();
  detail::PlanIndex index;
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
Plan ExemptionAnalyzer::plan(const std::vector<Anchor>& anchors) const {
  Plan out;
  out.frames = frames_;
  std::optional<detail::PlanIndex> index;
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
std::optional<std::pair<std::size_t, const Entry*>> ExemptionAnalyzer::clicked_entry(const Anchor& anchor) const {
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

SeedOutcome ExemptionAnalyzer::seed_outcome(const Anchor& anchor) const {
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

std::optional<Anchor> ExemptionAnalyzer::nearby_anchor(const Anchor& anchor) const {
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

std::optional<double> ExemptionAnalyzer::continues(const detail::Segment& a, const detail::Segment& b) const {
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

namespace {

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

}  // namespace

std::set<int> ExemptionAnalyzer::follow(const std::set<int>& start, const detail::PlanIndex& index) const {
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

}  // namespace vandrell::exemption
