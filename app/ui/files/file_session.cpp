/*
 * Keeps one record per path in a map, with caches of analyses, detections and one plan beside it.
 * A record's setter stores first and emits `changed` afterwards, so listeners already read the new
 * value; the first write to a path creates its record. Storing an analysis also drops the plan.
 * Removing or clearing files emits nothing and leaves the detections in place.
 */
#include "ui/files/file_session.h"

#include <algorithm>

namespace vandrell {

namespace {

// How many analyses are kept: each holds the tracks of a whole video.
constexpr std::size_t KEPT_ANALYSES = 3;

}  // namespace

// Points into the map's own node: adding other paths leaves it valid, removing this path or
// clearing ends it.
const FileState* FileSession::find(const QString& path) const {
  const auto it = _files.find(path);
  return it != _files.end() ? &it->second : nullptr;
}

void FileSession::remove(const QString& path) {
  _files.erase(path);
  std::erase_if(_analyses, [&](const auto& entry) { return entry.first == path; });
}

void FileSession::clear() {
  _files.clear();
  _analyses.clear();
  _plan.reset();
}

void FileSession::set_masks(const QString& path, MaskSet masks) {
  // Assigned in place: an editor bound to the set stays bound to it.
  _files[path].masks = std::move(masks);
  emit changed(path, FileChange::masks);
}

void FileSession::set_auto_detect(const QString& path, std::optional<bool> auto_detect) {
  _files[path].auto_detect = auto_detect;
  emit changed(path, FileChange::auto_detect);
}

void FileSession::set_range(const QString& path, std::optional<FrameRange> range) {
  _files[path].range = range;
  emit changed(path, FileChange::range);
}

void FileSession::set_anchors(const QString& path, std::vector<exemption::Anchor> anchors) {
  _files[path].anchors = std::move(anchors);
  emit changed(path, FileChange::anchors);
}

void FileSession::set_split(const QString& path, std::optional<double> split) {
  _files[path].split = split;
  emit changed(path, FileChange::split);
}

// The reference lasts until this path is removed or the session cleared, so an editor must let go
// before either.
MaskSet& FileSession::editor_masks(const QString& path) { return _files[path].masks; }

void FileSession::masks_edited(const QString& path) { emit changed(path, FileChange::masks); }

void FileSession::store_analysis(const QString& path, VideoAnalysis analysis) {
  // Erasing first moves a path stored again to the back: with A, B, C kept, storing A gives B, C,
  // A, and D then pushes out B.
  std::erase_if(_analyses, [&](const auto& entry) { return entry.first == path; });
  _analyses.emplace_back(path, std::move(analysis));
  while (_analyses.size() > KEPT_ANALYSES) _analyses.erase(_analyses.begin());
  // A plan names its analysis: none computed before stays.
  _plan.reset();
  emit changed(path, FileChange::analysis);
}

// Points into a vector, so the next store or removal of an analysis may invalidate it.
const VideoAnalysis* FileSession::analysis(const QString& path) const {
  const auto it = std::find_if(_analyses.begin(), _analyses.end(), [&](const auto& e) { return e.first == path; });
  return it != _analyses.end() ? &it->second : nullptr;
}

std::optional<Detections> FileSession::cached(const DetectionKey& key) {
  for (auto it = _detections.begin(); it != _detections.end(); ++it) {
    if (it->first != key) continue;
    // Moved out before the erase, which invalidates `it`; the hit goes to the back, furthest from
    // eviction.
    auto entry = std::move(*it);
    _detections.erase(it);
    _detections.push_back(std::move(entry));
    return _detections.back().second;
  }
  return std::nullopt;
}

std::optional<Detections> FileSession::peek(const DetectionKey& key) const {
  for (const auto& [cached_key, detections] : _detections) {
    if (cached_key == key) return detections;
  }
  return std::nullopt;
}

void FileSession::remember(DetectionKey key, Detections detections) {
  std::erase_if(_detections, [&](const auto& entry) { return entry.first == key; });
  _detections.emplace_back(std::move(key), std::move(detections));
  while (static_cast<int>(_detections.size()) > DETECTION_CACHE_SIZE) _detections.erase(_detections.begin());
}

const exemption::Plan* FileSession::plan(const DetectionKey& key) const {
  return _plan && _plan->first == key ? &_plan->second : nullptr;
}

// The reference holds until the plan is replaced or reset, which store_analysis does too.
const exemption::Plan& FileSession::store_plan(DetectionKey key, exemption::Plan plan) {
  _plan.emplace(std::move(key), std::move(plan));
  return _plan->second;
}

}  // namespace vandrell
