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

constexpr int THUMB_WIDTH = 32;
constexpr int THUMB_HEIGHT = 18;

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
  // This frame's looks are queued before those the next frame will likely
  // need, which are taken while these are gone through.
  if (!due.empty()) reid_->prefetch(frame, boxes);
  if (ahead_) {
    reid_->prefetch(ahead_->second, likely_due(ahead_->first, index, tracked, due));
    ahead_.reset();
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

void ExemptionAnalyzer::look_ahead(const std::vector<Tracked>& tracked, const cv::Mat& frame) {
  if (closed_) throw std::logic_error("the exemption analysis has ended");
  ahead_.emplace(tracked, frame);
}

std::vector<Box> ExemptionAnalyzer::likely_due(const std::vector<Tracked>& next, int index,
                                               const std::vector<Tracked>& tracked,
                                               const std::vector<const Tracked*>& due) const {
  // As take_due_samples() will judge the next frame, with the looks due now
  // taken; a track's segment may still end or jump there, which is not foreseen.
  std::set<int> sampled;
  for (const Tracked* t : due) sampled.insert(t->id);
  std::set<int> detected;
  for (const Tracked& t : tracked)
    if (t.missed == 0) detected.insert(t.id);
  std::vector<Box> boxes;
  for (const Tracked& t : next) {
    if (t.missed != 0 || !classes_.contains(t.class_name) || jumped_.contains(t.id)) continue;
    const auto open = current_.find(t.id);
    bool likely = open == current_.end() || !detected.contains(t.id) || crowded(t, next);
    if (!likely) {
      const int last = sampled.contains(t.id) ? index : segments_[static_cast<std::size_t>(open->second)].last_sample_frame;
      likely = last < 0 || index + 1 - last >= SAMPLE_INTERVAL;
    }
    if (likely) boxes.push_back(t.box);
  }
  return boxes;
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
  ahead_.reset();
  reid_.reset();
  closed_ = true;
}

}  // namespace vandrell::exemption
