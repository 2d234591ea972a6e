#pragma once
// The shown video: its frames read for the canvas, playback, the keys that
// step and jump, the time range of the export, and scrubbing, where each
// frame of the comparison is computed on a frame worker (the newest one
// only; a position asked for meanwhile runs after it).

#ifndef Q_MOC_RUN
#include "pipeline/video_analysis.h"
#include "pipeline/video_job.h"
#include "pipeline/video_preview.h"
#endif
#include "ui/common/role_context.h"
#include "ui/common/window_values.h"
#include "ui/preview/frame_workers.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QAction;
class QShortcut;
class QTimer;

namespace vandrell {

struct CanvasState;
class EngineHost;
class FileStrip;
class SettingsPanel;

class VideoPlayer : public QObject {
  Q_OBJECT

 public:
  // Plays the video of the file `strip` shows on `canvas`, its frames
  // computed with `panel`'s settings on `engine`'s network; its keys and
  // workers belong to the context's window.
  VideoPlayer(const RoleContext& context, CanvasState& canvas, const FileStrip& strip, SettingsPanel& panel,
              const EngineHost& engine);

  // The Video menu's range actions, on only while a video is shown.
  void set_range_actions(std::vector<QAction*> actions) { _range_actions = std::move(actions); }
  const std::vector<QAction*>& range_actions() const { return _range_actions; }

  // The video shown, none for a photo or no file.
  VideoPreview* video() const { return _video_preview.get(); }
  // Takes `video` as the one shown.
  void show_video(std::unique_ptr<VideoPreview> video) { _video_preview = std::move(video); }
  void close_video_preview();

  // ---- playback and keys ----
  void toggle_play();
  void stop_playback();
  void play_tick();
  bool playing() const { return _playing; }
  // Ticks once a frame while playing.
  QTimer* play_timer() const { return _play_timer; }
  void set_video_keys(bool enabled);
  void step_video(int frames, bool pause = true);
  void jump_video(int direction);
  QTimer* key_scrub_timer() const { return _key_scrub_timer; }

  // ---- time range ----
  void set_range_edge(bool start);
  void clear_range();
  void range_dragged(const std::optional<FrameRange>& frame_range);
  void apply_range(const QString& path, const std::optional<FrameRange>& frame_range);
  // The frames an export of the shown video takes: its time range, else all.
  FrameRange export_bounds() const;

  // ---- scrubbing ----
  void on_scrub(double position);
  void run_scrub(double position);
  ScrubWorker* make_scrub_worker(const cv::Mat& frame, double position, const Settings& s);
  ScrubWorker* planned_scrub_worker(const cv::Mat& frame, const Settings& s, const exemption::Plan& plan,
                                     int index, const VideoAnalysis& analysis);
  // The detection cache's entries of the frames an export looks at around `index`.
  std::optional<CachedAround> cached_around(const QString& path, const Settings& s, long long index) const;
  // Tags a frame worker with the file and frame it computes, starts it, and
  // releases it once it has ended and is no longer the newest. Whoever made
  // it has connected its reports.
  void start_frame_worker(ScrubWorker* worker, double position);
  // After a frame result or failure, stale or not: the position asked for
  // meanwhile on the file shown now runs, any other is dropped.
  void after_frame_result();
  ScrubWorker* scrub_worker() const { return _scrub_worker; }
  std::optional<double> pending_scrub() const { return _pending_scrub; }

 signals:
  // The user moved the time range of the shown video (the canvas shows it already).
  void range_changed();
  // A scrub of the shown video made `worker`; its reports want connecting before it starts.
  void scrub_started(ScrubWorker* worker);

 private:
  std::vector<QShortcut*> _make_video_keys(QWidget* window);

  RoleContext _ctx;
  CanvasState& _canvas;
  const FileStrip& _strip;
  SettingsPanel& _panel;
  const EngineHost& _engine;
  std::unique_ptr<VideoPreview> _video_preview;
  ScrubWorker* _scrub_worker = nullptr;
  std::optional<double> _pending_scrub;
  QString _pending_scrub_path;  // the file it was asked for on
  bool _playing = false;
  QTimer* _play_timer = nullptr;
  std::vector<QShortcut*> _video_keys;
  QTimer* _key_scrub_timer = nullptr;
  std::vector<QAction*> _range_actions;
};

}  // namespace vandrell
