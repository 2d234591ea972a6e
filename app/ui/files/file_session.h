#pragma once
// What the window keeps of each file in the strip, in one record per file,
// and the caches of what was computed for the files: detections by what they
// depend on, the latest person analyses, the plan of the shown video. A
// record changes only through the session's methods, each of which tells of
// the change, so whatever follows a file's state listens instead of being
// told by whoever edited it.

#ifndef Q_MOC_RUN
#include "anonymise/masking.h"
#include "exemption/exemption.h"
#include "pipeline/video_analysis.h"
#include "pipeline/video_job.h"
#endif
#include "ui/common/window_values.h"

#include <QObject>
#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vandrell {

// One file of the strip.
struct FileState {
  // The user's areas, protection areas and deselected detections. The
  // canvas's editor edits this very set while the file is shown.
  MaskSet masks;
  // Set once the file was detected (true) or edited by hand only (false);
  // none while it is untouched, and the export then detects it.
  std::optional<bool> auto_detect;
  // The time range of a video; none: the whole video.
  std::optional<FrameRange> range;
  // The persons picked to stay visible in a video.
  std::vector<exemption::Anchor> anchors;
  // Where the comparison's divider stood when the file was left.
  std::optional<double> split;
};

// What of a file's state changed.
enum class FileChange { masks, auto_detect, range, anchors, split, analysis };

class FileSession : public QObject {
  Q_OBJECT

 public:
  explicit FileSession(QObject* parent = nullptr) : QObject(parent) {}

  // The record of `path`, none when nothing was kept of it yet.
  const FileState* find(const QString& path) const;
  // Everything kept of the file goes with it: its record and its analysis.
  void remove(const QString& path);
  void clear();
  const std::map<QString, FileState>& files() const { return _files; }

  // Writes to the record of `path`, made empty when there is none yet; each tells `changed`.
  void set_masks(const QString& path, MaskSet masks);
  void set_auto_detect(const QString& path, std::optional<bool> auto_detect);
  void set_range(const QString& path, std::optional<FrameRange> range);
  void set_anchors(const QString& path, std::vector<exemption::Anchor> anchors);
  void set_split(const QString& path, std::optional<double> split);
  // The very set of `path` that the canvas's editor edits in place while the
  // file is shown (its record made when there is none); the editor's edits
  // are told by masks_edited.
  MaskSet& editor_masks(const QString& path);
  void masks_edited(const QString& path);

  // The latest person analyses, of at most three files; a stored one tells `changed`.
  void store_analysis(const QString& path, VideoAnalysis analysis);
  const VideoAnalysis* analysis(const QString& path) const;
  const std::vector<std::pair<QString, VideoAnalysis>>& analyses() const { return _analyses; }

  // The detection cache, least recently used first, at most DETECTION_CACHE_SIZE entries.
  // `cached` counts as a use; `peek` leaves the order as it is.
  std::optional<Detections> cached(const DetectionKey& key);
  std::optional<Detections> peek(const DetectionKey& key) const;
  void remember(DetectionKey key, Detections detections);
  void clear_detections() { _detections.clear(); }
  const std::vector<std::pair<DetectionKey, Detections>>& detections() const { return _detections; }

  // The plan last computed, by the key it was computed for.
  const exemption::Plan* plan(const DetectionKey& key) const;
  // The key of the plan kept, none when there is none.
  std::optional<DetectionKey> plan_key() const { return _plan ? std::optional(_plan->first) : std::nullopt; }
  const exemption::Plan& store_plan(DetectionKey key, exemption::Plan plan);
  void clear_plan() { _plan.reset(); }

 signals:
  void changed(const QString& path, vandrell::FileChange what);

 private:
  std::map<QString, FileState> _files;
  std::vector<std::pair<QString, VideoAnalysis>> _analyses;  // least recently stored first
  std::vector<std::pair<DetectionKey, Detections>> _detections;
  std::optional<std::pair<DetectionKey, exemption::Plan>> _plan;
};

}  // namespace vandrell
