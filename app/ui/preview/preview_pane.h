#pragma once
// The work area's canvas and what it shows: the file selected in the strip
// (a photo at once, a video read on a worker), the manual tool bar, the
// detection button, the comparison computed by the preview and frame
// workers and kept live while settings and areas change, and the summary
// of what a result holds.

#include "ui/common/role_context.h"
#include "ui/common/window_values.h"
#include "ui/preview/canvas_state.h"
#include "ui/preview/frame_workers.h"
#include "ui/preview/video_open_worker.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QLayout;
class QListWidgetItem;
class QPushButton;
class QSlider;
class QTimer;

namespace vandrell {

class EngineHost;
class FileStrip;
class PersonPicker;
class PreviewWidget;
class SettingsPanel;
class VideoPlayer;

class PreviewPane : public QObject {
  Q_OBJECT

 public:
  struct Controls {
    PreviewWidget* canvas = nullptr;
    QPushButton* btn_preview = nullptr;  // "KI-Erkennung starten", placed in the settings column
    QPushButton* btn_tool_brush = nullptr;
    QPushButton* btn_tool_erase = nullptr;
    QPushButton* btn_tool_rect = nullptr;
    QPushButton* btn_tool_keep = nullptr;
    std::vector<std::pair<QString, QPushButton*>> tool_buttons;  // in tool-bar order
    QSlider* sld_brush = nullptr;
  };

  // Shows on `canvas` the file `strip` shows: a photo itself, a video through
  // `player`, the picks of `persons`; detected with `panel`'s settings on
  // `engine`'s network.
  PreviewPane(const RoleContext& context, CanvasState& canvas, VideoPlayer& player, PersonPicker& persons,
              const FileStrip& strip, SettingsPanel& panel, EngineHost& engine, QObject* parent);

  // The tool bar over the canvas, as one layout.
  QLayout* build(const Settings& settings);
  const Controls& ui() const { return _ui; }
  PreviewWidget* canvas() const { return _ui.canvas; }

  // ---- the shown file ----
  void file_selected(QListWidgetItem* current, QListWidgetItem* previous = nullptr);
  // The slot of a VideoOpenWorker: shows the video it read if its file is still the one selected.
  void video_opened();
  // Shows the comparison again of a file that was detected or edited,
  // otherwise says that the file is not detected yet.
  void restore_comparison(const QString& path, const QString& name);
  // The analysis of a file taken out of the list ended: a status that had the
  // shown file wait for it says what holds now.
  void analysis_dropped();
  // An analysis or the export ended: a status that had the shown file wait
  // for it says what holds now, once nothing runs.
  void waiting_job_ended();
  // How videos are opened (empty: from the file, as VideoPreview does).
  void set_video_opener(VideoOpenWorker::Opener opener) { _video_opener = std::move(opener); }
  // The video being read for the file selected, empty otherwise.
  const QString& video_opening() const { return _video_opening; }
  // Stops reading the selected video, without waiting.
  void cancel_video_open();
  // The photo shown and its path.
  const std::optional<std::pair<QString, cv::Mat>>& loaded_image() const { return _loaded_image; }

  // ---- detections and the workers that compute the comparison ----
  DetectionKey detection_key(const QString& path, const Settings& s,
                              std::optional<long long> frame = std::nullopt) const;
  std::optional<Detections> cached_detections(const DetectionKey& key);
  // Keeps what the sending worker detected in the cache.
  void remember_detections(const Detections& detections);
  PreviewWorker* make_preview_worker(const QString& path, const Settings& s);
  void start_preview();
  // Connects a photo preview worker's result, failure and release, and starts it.
  void start_preview_worker(PreviewWorker* worker);
  PreviewWorker* preview_worker() const { return _preview_worker; }

  // ---- results ----
  void present(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  void preview_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  void video_preview_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  void preview_failed(const QString& message);
  void scrub_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  void scrub_failed(const QString& message);
  // Connects the reports of a frame worker a scrub made to scrub_done and scrub_failed.
  void watch_scrub(ScrubWorker* worker);
  QString detection_summary(const Detections& detections, const std::optional<cv::Mat>& image = std::nullopt);
  Detections display_detections(const Detections& detections, const cv::Mat& image);

  // ---- the comparison kept live ----
  void reset_areas();
  void schedule_live_refresh();
  void live_refresh();
  QTimer* live_timer() const { return _live_timer; }
  // Whether the canvas shows the comparison (else the original alone).
  bool compare_active() const { return _canvas.compare_active; }
  // On: the canvas shows the comparison, and frame workers compute it; off: the original alone.
  void set_compare_active(bool active) { _canvas.compare_active = active; }
  // What the frames drawn now stand for, and which of them stay visible.
  const std::vector<ShownFrame>& shown() const { return _canvas.shown; }
  // What the frames on the canvas stand for from now on, in their drawing order, and which stay visible.
  void set_shown(std::vector<ShownFrame> shown, std::set<int> exempt = {});
  const std::set<int>& shown_exempt() const { return _canvas.shown_exempt; }
  std::optional<long long> shown_frame_index() const { return _shown_frame_index; }

  // ---- the manual tools ----
  void tool_clicked(const QString& name);
  void brush_size_changed(int value);

 private:
  void _preview_done_common(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  // Inside a result slot, whether the sending worker computed for a file no longer shown.
  bool _result_is_stale() const;
  // Inside a frame worker's result or failure slot, whether the report is for what is no longer
  // shown: another file, no video, or the shown video selected afresh (comparison off).
  bool _frame_report_is_stale() const;
  // The button is disabled while its worker runs. Disabling hands its
  // keyboard focus to the next control (a combo box the arrow keys would then
  // change); the focus comes back with the result unless the user moved it on.
  void _set_preview_running(bool running);
  void _open_video(const QString& path, const QString& name);

  RoleContext _ctx;
  CanvasState& _canvas;
  VideoPlayer& _player;
  PersonPicker& _persons;
  const FileStrip& _strip;
  SettingsPanel& _panel;
  EngineHost& _engine;
  Controls _ui;
  PreviewWorker* _preview_worker = nullptr;
  QTimer* _live_timer = nullptr;
  std::optional<std::pair<QString, cv::Mat>> _loaded_image;
  // The selected video while a worker reads it (empty otherwise), and that
  // worker; how it opens videos (empty: from the file, as VideoPreview does).
  QString _video_opening;
  QPointer<VideoOpenWorker> _video_open_worker;
  VideoOpenWorker::Opener _video_opener;
  // The status this pane set for a shown file waiting for an analysis; empty when none.
  QString _waiting_status;
  // The next presented result puts the divider back in the middle.
  bool _reset_split = false;
  // The control that had the keyboard focus when the preview button was disabled.
  QPointer<QWidget> _focus_while_previewing;
  // The video frame index of the result presented last; none for a photo.
  std::optional<long long> _shown_frame_index;
};

}  // namespace vandrell
