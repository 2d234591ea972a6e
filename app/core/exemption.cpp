#include "core/exemption.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>

namespace vandrell::exemption {

namespace {

// The overlap that the short-break rule asks of the two pieces' boxes.
constexpr double SHORT_BREAK_OVERLAP = 0.3;
// A track and a detection pair only above this IoU.
constexpr double TRACK_MATCH_IOU = 0.25;
constexpr int THUMB_WIDTH = 32;
constexpr int THUMB_HEIGHT = 18;

const Frames& no_frames() {
  static const Frames empty;
  return empty;
}

// Element-wise sum in 32-bit floats, as the samples are kept.
void add_into(Feature& sum, const Feature& v) {
  if (sum.size() != v.size()) throw std::invalid_argument("feature vectors of different lengths");
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += v[i];
}

}  // namespace

// ---------------------------------------------------------------- geometry

double iou(const Box& a, const Box& b) {
  const double w = std::max(0.0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const double h = std::max(0.0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const double inter = w * h;
  // Negated tests: a NaN coordinate answers 0, never a NaN overlap.
  if (!(inter > 0.0)) return 0.0;
  const double uni = a.width() * a.height() + b.width() * b.height() - inter;
  if (!(uni > 0.0)) return 0.0;
  const double r = inter / uni;
  return std::isfinite(r) ? r : 0.0;
}

bool intersects(const Box& a, const Box& b) {
  // std::min/max would let a NaN through on one argument order only.
  for (const Box* box : {&a, &b})
    if (std::isnan(box->x1) || std::isnan(box->y1) || std::isnan(box->x2) || std::isnan(box->y2)) return false;
  if (!(std::min(a.x2, b.x2) > std::max(a.x1, b.x1))) return false;
  return std::min(a.y2, b.y2) > std::max(a.y1, b.y1);
}

double distance(const Feature& a, const Feature& b) {
  if (a.size() != b.size()) throw std::invalid_argument("feature vectors of different lengths");
  // A fixed summation order in double: the same plan on every run.
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return 1.0 - dot;
}

// -------------------------------------------------------------------- plan

int Plan::frame_count() const { return frames ? static_cast<int>(frames->size()) : 0; }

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

const std::set<int>* Plan::segments_of(int anchor_id) const {
  for (const auto& [id, segments] : by_anchor)
    if (id == anchor_id) return &segments;
  return nullptr;
}

// ----------------------------------------------------------------- tracker

RegionTracker::RegionTracker(int max_missed, double smoothing)
    : max_missed_(std::max(0, max_missed)),
      // NaN would spread into every box it touches; take the default instead.
      smoothing_(std::isnan(smoothing) ? 0.85 : std::clamp(smoothing, 0.0, 1.0)) {}

std::vector<Tracked> RegionTracker::update(const std::vector<ClassBox>& detections) {
  std::vector<std::tuple<double, std::size_t, std::size_t>> candidates;
  for (std::size_t t = 0; t < tracks_.size(); ++t)
    for (std::size_t d = 0; d < detections.size(); ++d) {
      if (detections[d].first != tracks_[t].class_name) continue;
      const double overlap = iou(tracks_[t].box, detections[d].second);
      if (overlap > TRACK_MATCH_IOU) candidates.emplace_back(overlap, t, d);
    }
  // Highest IoU first; on a tie the later track, then the later detection.
  std::sort(candidates.begin(), candidates.end(), std::greater<>());

  std::vector<bool> track_done(tracks_.size(), false);
  std::vector<bool> detection_done(detections.size(), false);
  for (const auto& [overlap, t, d] : candidates) {
    if (track_done[t] || detection_done[d]) continue;
    track_done[t] = detection_done[d] = true;
    Box& old = tracks_[t].box;
    const Box& hit = detections[d].second;
    old = Box{old.x1 + (hit.x1 - old.x1) * smoothing_, old.y1 + (hit.y1 - old.y1) * smoothing_,
              old.x2 + (hit.x2 - old.x2) * smoothing_, old.y2 + (hit.y2 - old.y2) * smoothing_};
    tracks_[t].missed = 0;
  }
  for (std::size_t t = 0; t < tracks_.size(); ++t)
    if (!track_done[t]) ++tracks_[t].missed;
  std::erase_if(tracks_, [this](const Tracked& t) { return t.missed > max_missed_; });

  for (std::size_t d = 0; d < detections.size(); ++d)
    if (!detection_done[d]) tracks_.push_back(Tracked{next_id_++, detections[d].first, detections[d].second, 0});
  return tracks_;
}

// ---------------------------------------------------------------- analysis

std::optional<Feature> detail::Segment::mean() const {
  if (!total || samples == 0) return std::nullopt;
  double norm = 0.0;
  for (float v : *total) norm += static_cast<double>(v) * static_cast<double>(v);
  norm = std::sqrt(norm);
  if (!(norm > 0.0) || !std::isfinite(norm)) return std::nullopt;
  Feature out(total->size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>((*total)[i] / norm);
  return out;
}

ExemptionAnalyzer::ExemptionAnalyzer(std::vector<Anchor> anchors, std::shared_ptr<Reidentifier> reid,
                                     double fps, const std::vector<std::string>& classes)
    : anchors_(std::move(anchors)),
      classes_(classes.begin(), classes.end()),
      reid_(std::move(reid)),
      // An infinite rate would make every gap zero seconds long.
      fps_(fps > 0.0 && std::isfinite(fps) ? fps : 30.0),
      frames_(std::make_shared<Frames>()) {
  if (!reid_) throw std::invalid_argument("the exemption analysis needs a re-identification source");
  for (const Anchor& a : anchors_) classes_.insert(a.class_name);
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
}

void ExemptionAnalyzer::add(double time, const std::vector<Tracked>& tracked, const cv::Mat& frame) {
  const int index = frame_count();

  // After a cut nothing carries over, even where the tracker's id goes on.
  if (is_cut(frame)) current_.clear();

  for (const Tracked& t : tracked)
    if (!current_.contains(t.id)) current_[t.id] = new_segment(t, index);

  const auto crowded = [&tracked](const Tracked& t) {
    return std::any_of(tracked.begin(), tracked.end(), [&t](const Tracked& o) {
      return o.id != t.id && o.class_name == t.class_name && intersects(o.box, t.box);
    });
  };

  for (const Tracked& t : tracked) {
    if (t.missed != 0 || !classes_.contains(t.class_name)) continue;
    int si = current_.at(t.id);
    {
      const detail::Segment& seg = segments_[static_cast<std::size_t>(si)];
      const bool due = seg.last_sample_frame < 0 || crowded(t) ||
                       index - seg.last_sample_frame >= SAMPLE_INTERVAL;
      if (!due) continue;
    }
    std::optional<Feature> vector = reid_->vector(frame, t.box);
    if (!vector) continue;  // tried again next frame

    const detail::Segment& seg = segments_[static_cast<std::size_t>(si)];
    if (!seg.tail.empty() && distance(seg.tail.back().second, *vector) > SWAP) {
      // The track now shows somebody else. The frames since the last sample
      // may show either person: they go to a segment of doubt that no plan frees.
      const int previous = seg.tail.back().first;
      const int old = si;
      if (previous + 1 < index) {
        const int unsure = new_segment(t, previous + 1);
        segments_[static_cast<std::size_t>(unsure)].last_frame = index - 1;
        segments_[static_cast<std::size_t>(unsure)].origin = old;
        for (int f = previous + 1; f < index; ++f)
          for (Entry& e : (*frames_)[static_cast<std::size_t>(f)])
            if (e.track == t.id && e.segment == old) e.segment = unsure;
      }
      detail::Segment& closed = segments_[static_cast<std::size_t>(old)];
      closed.last_frame = std::min(closed.last_frame, previous);
      si = new_segment(t, index);
      current_[t.id] = si;
    }

    detail::Segment& target = segments_[static_cast<std::size_t>(si)];
    if (target.head.size() < 2) target.head.emplace_back(index, *vector);
    target.tail.emplace_back(index, *vector);
    if (target.tail.size() > 2) target.tail.erase(target.tail.begin());
    target.last_sample_frame = index;
    if (!target.total)
      target.total = *vector;
    else
      add_into(*target.total, *vector);
    ++target.samples;
  }

  FrameEntries entries;
  entries.reserve(tracked.size());
  std::set<int> alive;
  for (const Tracked& t : tracked) {
    const int si = current_.at(t.id);
    if (t.missed == 0) {
      segments_[static_cast<std::size_t>(si)].last_frame = index;
      segments_[static_cast<std::size_t>(si)].last_box = t.box;
    }
    entries.push_back(Entry{si, t.box, t.id, t.class_name, t.missed == 0});
    alive.insert(t.id);
  }
  frames_->push_back(std::move(entries));
  times_.push_back(time);

  std::erase_if(current_, [&alive](const auto& kv) { return !alive.contains(kv.first); });
}

// -------------------------------------------------------------------- plan

// Derived once per plan() call, so that the growth cycles of each anchor cost
// a scan of the segments rather than a scan times the members: which
// segments may join at all, their mean looks, and which pairs continue each
// other (a property of the two segments alone, so it is the same for every
// anchor and every cycle).
struct detail::PlanIndex {
  std::vector<char> analysed;                // class among the analysed ones
  std::vector<std::optional<Feature>> mean;  // for re-entry candidates only
  std::vector<std::vector<int>> linked;      // segments that continue this one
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
    if (seg.samples >= REENTRY_MIN_SAMPLES) index.mean[s] = seg.mean();
    by_start.emplace_back(seg.first_frame, static_cast<int>(s));
  }
  std::sort(by_start.begin(), by_start.end());
  // Two pieces continue only when the later starts 1 .. LONG_GAP * fps frames
  // after the earlier ends; a margin of two frames leaves the exact test to
  // continues(). Compared in double: a huge rate never meets an int cast.
  const double reach_frames = LONG_GAP * fps_ + 2.0;
  for (const auto& [first, e] : by_start) {
    const detail::Segment& earlier = segments_[static_cast<std::size_t>(e)];
    auto it = std::upper_bound(by_start.begin(), by_start.end(), std::pair{earlier.last_frame, std::numeric_limits<int>::max()});
    for (; it != by_start.end() && static_cast<double>(it->first) - earlier.last_frame <= reach_frames; ++it) {
      const int l = it->second;
      if (!continues(earlier, segments_[static_cast<std::size_t>(l)])) continue;
      index.linked[static_cast<std::size_t>(e)].push_back(l);
      index.linked[static_cast<std::size_t>(l)].push_back(e);
    }
  }
  return index;
}

Plan ExemptionAnalyzer::finish() const { return plan(anchors_); }

Plan ExemptionAnalyzer::plan(const std::vector<Anchor>& anchors) const {
  Plan out;
  out.frames = frames_;
  std::optional<detail::PlanIndex> index;
  for (const Anchor& anchor : anchors) {
    const std::set<int> start = seed(anchor);
    if (start.empty()) continue;
    if (!index) index = index_for_plan();
    std::set<int> mine = follow(start, *index);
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

std::set<int> ExemptionAnalyzer::seed(const Anchor& anchor) const {
  std::set<int> out;
  if (!classes_.contains(anchor.class_name)) return out;
  for (std::size_t i = 0; i < times_.size(); ++i) {
    // Negated: an anchor time that is not a number seeds nothing.
    if (!(std::abs(times_[i] - anchor.time) <= SEED_WINDOW)) continue;
    for (const Entry& e : (*frames_)[i]) {
      if (!e.detected || e.class_name != anchor.class_name) continue;
      if (!(iou(anchor.box, e.box) >= SEED_OVERLAP)) continue;
      const detail::Segment& s = segments_[static_cast<std::size_t>(e.segment)];
      out.insert(s.origin ? *s.origin : e.segment);
    }
  }
  return out;
}

bool ExemptionAnalyzer::continues(const detail::Segment& a, const detail::Segment& b) const {
  if (a.class_name != b.class_name) return false;
  if (a.track == b.track) return false;
  const detail::Segment& earlier = a.first_frame <= b.first_frame ? a : b;
  const detail::Segment& later = &earlier == &a ? b : a;
  const int gap_frames = later.first_frame - earlier.last_frame;
  if (gap_frames <= 0) return false;
  const double gap = gap_frames / fps_;
  if (gap > LONG_GAP) return false;

  double best = std::numeric_limits<double>::infinity();
  for (const auto& [f1, v1] : earlier.tail)
    for (const auto& [f2, v2] : later.head) best = std::min(best, distance(v1, v2));

  const Box& src = earlier.last_box;
  const Box& dst = later.first_box;
  if (gap <= SHORT_GAP && iou(src, dst) >= SHORT_BREAK_OVERLAP && best < LOOSE) return true;
  const double w = src.width();
  const double h = src.height();
  const Box reach{src.x1 - 0.75 * w, src.y1 - 0.5 * h, src.x2 + 0.75 * w, src.y2 + 0.5 * h};
  return intersects(reach, dst) && best < STRICT;
}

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

std::set<int> ExemptionAnalyzer::follow(const std::set<int>& start, const detail::PlanIndex& index) const {
  const std::size_t n = segments_.size();
  std::vector<char> mine(n, 0);
  FrameCover cover;
  const auto seg = [this](int s) -> const detail::Segment& { return segments_[static_cast<std::size_t>(s)]; };
  const auto join = [&](int s) {
    mine[static_cast<std::size_t>(s)] = 1;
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
    if (sum) {
      double norm = 0.0;
      for (float v : *sum) norm += static_cast<double>(v) * static_cast<double>(v);
      norm = std::sqrt(norm);
      if (norm > 0.0 && std::isfinite(norm)) {
        reference = Feature(sum->size());
        for (std::size_t i = 0; i < sum->size(); ++i) (*reference)[i] = static_cast<float>((*sum)[i] / norm);
      }
    }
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

  bool grew = !start.empty();
  while (grew) {
    grew = false;
    for (int s : candidates()) {
      if (overlaps_mine(s)) continue;
      const auto& links = index.linked[static_cast<std::size_t>(s)];
      if (std::any_of(links.begin(), links.end(), [&](int m) { return mine[static_cast<std::size_t>(m)] != 0; })) {
        join(s);
        grew = true;
      }
    }
    if (grew) continue;
    if (!reference) break;

    // Re-entry: the closest candidate below REENTRY; on a tie the lower number.
    std::optional<std::pair<double, int>> best;
    for (int s : candidates()) {
      const double d = to_reference[static_cast<std::size_t>(s)];
      if (d < REENTRY && (!best || d < best->first)) best = {d, s};
    }
    if (!best) break;
    join(best->second);
    grew = true;
  }

  std::set<int> out;
  for (std::size_t s = 0; s < n; ++s)
    if (mine[s]) out.insert(static_cast<int>(s));
  return out;
}

}  // namespace vandrell::exemption
