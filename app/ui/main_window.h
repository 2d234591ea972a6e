#pragma once
// The application's one window. Its shell builds the menus, the settings
// column and the work area, keeps the settings record in step with the
// controls, loads the detection engine in the background and shows the
// settings and help dialogs; its workflow half handles files, previews,
// playback, person exemption and export.

#include "ui/main_window_widgets.h"
#include "ui/main_window_workers.h"

#ifndef Q_MOC_RUN
#include "detect/box_utils.h"
#include "pipeline/video_preview.h"
#include "ui/preview_widget.h"
#include "ui/theme.h"
#endif

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QShortcut;
class QSlider;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace vandrell {

class PreviewWidget;
namespace detail {
class MainWindowProbe;
}  // namespace detail

// The support address of the Help menu's contact entry.
QString contact_email();

namespace detail {
// Sensitivity slider (1..100) to confidence threshold, rounded to three places, and back.
double sensitivity_to_threshold(int sensitivity);
int threshold_to_sensitivity(double threshold);
// max(920, min(1460, w - 40)) x max(560, min(820, h - 80)); 1460 x 820 without an area.
QSize initial_window_size(const std::optional<QSize>& available);
// The legal folder: app/legal beside the program.
QString legal_dir();
// A legal text of the Help menu: entry, viewer title (both German, shown
// through tr), file in the legal folder, whether an English twin is looked for.
struct LegalDocument {
  const char* menu_text;
  const char* title;
  const char* file;
  bool translatable;
};
// The Help menu's legal texts, in menu order.
const std::vector<LegalDocument>& legal_documents();
// The file _show_legal reads for `filename` (the English twin when asked for and present).
QString legal_file(const QString& dir, const QString& filename, bool translatable, const QString& language);
// The whole text of the legal file, or the not-found text.
QString legal_text(const QString& dir, const QString& filename, bool translatable, const QString& language);
// The text of the question box that offers a newer version.
QString update_question(const UpdateInfo& info);
// The folder pasted images are saved in, "Vandrell/clipboard" below the
// temporary folder, else below the home folder; owner-only, never a link.
// Empty when neither can be made private.
QString clipboard_dir();
// Saves `image` as PNG under a name in `folder` that nothing holds yet (no
// file, no link): `stem`.png, else `stem`_2.png, ... Each candidate is created
// exclusively, so nothing is overwritten or written through. The path written,
// or nothing when the image could not be saved (no partial file is left).
std::optional<QString> save_new_png(const QImage& image, const QString& folder, const QString& stem);
// The timeline's green stretches for one flag per video frame (true: a kept
// person is seen), each kept run reaching half a frame beyond its first and last frame.
PreviewWidget::Marks timeline_marks(const std::vector<bool>& flags, long long frame_count);
// Why a file could not be read, in words a user reads, from the error of reading it.
QString read_failure_reason(const std::exception& error);
// "Diese Datei konnte nicht geladen werden." and the reason, both translated.
QString unreadable_text(const std::exception& error);
// The reason `path` cannot be shown (it is read through to its first picture), or none.
std::optional<QString> unreadable_reason(const QString& path);
}  // namespace detail

// What one frame drawn on the canvas stands for, so that a click on it can be
// interpreted: the detection's own (unpadded) box, the plan entry it belongs
// to, and the size of the image it was found in.
struct ShownFrame {
  std::string class_name;
  Box source;
  std::optional<exemption::Entry> entry;
  int frame_width = 0;
  int frame_height = 0;
  bool planned = false;  // the shown result came from a person-exemption plan
  // The video frame the shown result was made from; the canvas's position
  // may already stand on another one.
  std::optional<long long> frame;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow();
  ~MainWindow() override;

  // Closes as a stop by the system asks: without the question about a
  // running export, which is cancelled and waited for like at any close.
  void close_without_asking();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* obj, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // The way in for the tests and the gallery tool (ui/main_window_detail.h).
  friend class detail::MainWindowProbe;

  // ---- per-run state ----
  Settings settings;
  EnginePtr engine;
  PreviewWorker* _preview_worker = nullptr;
  ExportWorker* _export_worker = nullptr;
  ScrubWorker* _scrub_worker = nullptr;
  std::optional<double> _pending_scrub;
  QString _pending_scrub_path;  // the file it was asked for on
  std::unique_ptr<VideoPreview> _video_preview;
  // The selected video while a worker reads it (empty otherwise), and that
  // worker; how it opens videos (empty: from the file, as VideoPreview does).
  QString _video_opening;
  QPointer<VideoOpenWorker> _video_open_worker;
  VideoOpenWorker::Opener _video_opener;
  bool _compare_active = false;
  bool _head_warning_shown = false;
  std::map<QString, MaskSet> _masks;
  std::map<QString, bool> _auto_state;
  std::vector<QListWidgetItem*> _export_items;
  std::map<QString, FrameRange> _ranges;
  // Least recently used first.
  std::vector<std::pair<DetectionKey, Detections>> _detection_cache;
  int _engine_generation = 0;
  std::optional<std::pair<QString, cv::Mat>> _loaded_image;
  std::vector<ThumbnailWorker*> _thumb_workers;
  std::map<QString, std::vector<exemption::Anchor>> _anchors;
  // Least recently stored first, at most three.
  std::vector<std::pair<QString, VideoAnalysis>> _analyses;
  AnalysisWorker* _analysis_worker = nullptr;
  std::optional<std::tuple<QString, int, BoxF, bool>> _pending_anchor;  // box in video pixels
  int _next_anchor_id = 1;
  std::optional<std::pair<DetectionKey, exemption::Plan>> _plan_cache;
  bool _person_notice_shown = false;
  std::vector<ShownFrame> _shown;
  std::set<int> _shown_exempt;
  bool _playing = false;
  QTimer* _play_timer = nullptr;
  // Clipboard images this run saved; removed when the window closes.
  std::vector<QString> _clipboard_files;
  // Names of the files of the latest addition found unreadable.
  QStringList _unreadable_added;
  bool _close_unasked = false;
  // The paths of the latest export, in export order.
  QStringList _export_paths;
  // Notes of the latest export's files, repeated in its closing status line.
  QStringList _export_notes;
  // The latest export's files treated by hand only (no automatic detection), and how many of them were written.
  std::set<QString> _export_manual_only;
  int _export_manual_done = 0;
  // The next presented result puts the divider back in the middle.
  bool _reset_split = false;
  // The control that had the keyboard focus when the preview button was disabled.
  QPointer<QWidget> _focus_while_previewing;
  // The divider of each file whose comparison was shown, by path.
  std::map<QString, double> _splits;
  // The video frame index of the result presented last; none for a photo.
  std::optional<long long> _shown_frame_index;
  // Each job's own switch; the window is busy while either is on.
  bool _export_active = false;
  bool _analysis_active = false;
  // An analysis asked for while one ran: looked at again when that one has ended.
  bool _analysis_queued = false;
  // Items removed from the strip while the running export still named them; released when it ends.
  std::vector<std::unique_ptr<QListWidgetItem>> _removed_export_items;
  // A choice made during an export is loaded when the export ends; the comparison shown
  // is refreshed once when the engine of a changed choice is ready.
  bool _engine_reload_waiting = false;
  // The message of the last load when it failed only for want of what the
  // chosen accelerator needs; another choice then works without a restart.
  std::optional<QString> _engine_choice_failure;
  bool _refresh_on_engine = false;
  bool _engine_loading = false;  // the latest load has not reported yet
  // An analysis asked for while the engine of a changed choice loads; it starts with that engine.
  std::optional<QString> _analysis_for_engine;
  // The settings record last written, so that an unchanged record is not written again.
  std::optional<Settings> _written_settings;

  // ---- menus ----
  QActionGroup* _theme_group = nullptr;
  QActionGroup* _lang_group = nullptr;
  std::vector<QAction*> _range_actions;
  QAction* act_update = nullptr;

  // ---- settings column ----
  QCheckBox* chk_person = nullptr;
  QCheckBox* chk_vehicle = nullptr;
  QCheckBox* chk_bike = nullptr;
  QComboBox* cmb_person_scope = nullptr;
  QWidget* lbl_person_scope = nullptr;
  QPushButton* btn_preview = nullptr;
  QComboBox* cmb_method = nullptr;
  QSlider* sld_strength = nullptr;
  QSlider* sld_padding = nullptr;
  QSlider* sld_sensitivity = nullptr;
  QComboBox* cmb_quality = nullptr;
  QCheckBox* chk_360 = nullptr;
  QComboBox* cmb_model = nullptr;
  QComboBox* cmb_accel = nullptr;
  QLabel* lbl_strength = nullptr;
  QLabel* lbl_padding = nullptr;
  QLabel* lbl_sensitivity = nullptr;
  QCheckBox* chk_overlays = nullptr;
  QPushButton* btn_masks_clear = nullptr;
  QLabel* lbl_engine = nullptr;
  QScrollArea* left_scroll = nullptr;

  // ---- work area ----
  PreviewWidget* preview = nullptr;
  std::vector<QShortcut*> _video_keys;
  QTimer* _key_scrub_timer = nullptr;
  QPushButton* btn_tool_brush = nullptr;
  QPushButton* btn_tool_erase = nullptr;
  QPushButton* btn_tool_rect = nullptr;
  QPushButton* btn_tool_keep = nullptr;
  std::vector<std::pair<QString, QPushButton*>> _tool_buttons;  // in tool-bar order
  QSlider* sld_brush = nullptr;
  QTimer* _live_timer = nullptr;
  QListWidget* file_list = nullptr;
  ThumbnailDelegate* _thumb_delegate = nullptr;
  QLabel* drop_hint = nullptr;
  QStackedWidget* file_stack = nullptr;
  QPushButton* btn_add = nullptr;
  QPushButton* btn_clear_list = nullptr;
  QPushButton* btn_open_export_dir = nullptr;
  QPushButton* btn_export = nullptr;
  QPushButton* btn_export_all = nullptr;
  QPushButton* btn_cancel = nullptr;
  QCheckBox* chk_metadata = nullptr;
  QComboBox* cmb_image_quality = nullptr;
  NoWheel* _no_wheel = nullptr;
  QLabel* lbl_image_quality = nullptr;
  StatusLabel* lbl_status = nullptr;
  QProgressBar* progress = nullptr;

  // ---- style, engine, update check ----
  Palette palette_now;
  EngineLoader* _engine_loader = nullptr;
  UpdateWorker* _update_worker = nullptr;

  // ---- shell operations ----
  void _build_menu();
  void _build_ui();
  std::pair<QFrame*, QVBoxLayout*> _make_card(const QString& title);
  QPushButton* _info_button(const QString& info_title, const QString& info_text);
  QWidget* _section_label_info(const QString& text, const QString& info_text);
  QLabel* _labelled_slider(QVBoxLayout* layout, const QString& text, QSlider* slider,
                           const QString& info_text = QString());
  void _apply_style();
  void _set_language(const QString& code);
  void _set_theme(const QString& mode);
  void _accelerator_changed();
  void _model_changed();
  void _person_toggled(bool checked);
  void _person_scope_changed();
  Settings& _collect_settings();
  void _update_slider_labels();
  void _tool_clicked(const QString& name);
  void _brush_size_changed(int value);
  void _overlays_toggled(bool checked);
  void _metadata_toggled(bool checked);
  void _image_quality_changed();
  Settings _effective_settings(const std::optional<QString>& path);
  void _load_engine();
  void _reload_engine();
  void _engine_ready(EnginePtr new_engine, const QString& description, const QString& notice = {});
  void _engine_failed(const QString& message, const QString& reason = QString());
  bool _require_engine();
  void _reset_settings();
  void _save_settings();
  void _choose_export_suffix();
  void _choose_seek_seconds();
  void _show_about();
  void _show_licenses();
  void _check_updates();
  void _update_result(const OptionalUpdate& info, const QString& error);
  void _show_legal(const QString& title, const QString& filename, bool translatable = true);

  // ---- workflow operations ----
  // Files and the file strip.
  void _paste_from_clipboard();
  void _remove_clipboard_files();
  void _choose_files();
  void _add_files(const QStringList& paths);
  void _clear_files();
  // The list's clear command: asks first while an export runs, which goes on with its own files.
  void _ask_clear_files();
  // The "done" mark of `path`'s item, of every item for none, goes: its export no longer matches what is set.
  void _forget_done(const std::optional<QString>& path);
  void _remove_file(QListWidgetItem* item);
  void _update_file_stack();
  void _thumbnail_ready(const QString& path, const QImage& image);
  void _thumbnail_failed(const QString& path, const QString& reason);
  void _file_selected(QListWidgetItem* current, QListWidgetItem* previous = nullptr);
  // Shows the comparison again of a file that was detected or edited,
  // otherwise says that the file is not detected yet.
  void _restore_comparison(const QString& path, const QString& name);
  void _close_video_preview();
  // The slot of a VideoOpenWorker: shows the video it read if its file is still the one selected.
  void _video_opened();
  std::optional<QString> _current_path() const;
  MaskSet* _current_masks();
  // Detection cache and worker factories.
  DetectionKey _detection_key(const QString& path, const Settings& s,
                              std::optional<long long> frame = std::nullopt) const;
  std::optional<Detections> _cached_detections(const DetectionKey& key);
  void _remember_detections(const Detections& detections);
  PreviewWorker* _make_preview_worker(const QString& path, const Settings& s);
  ScrubWorker* _make_scrub_worker(const cv::Mat& frame, double position, const Settings& s);
  // The frames an export of the shown video takes: its time range, else all.
  FrameRange _export_bounds() const;
  // The detection cache's entries of the frames an export looks at around `index`.
  std::optional<CachedAround> _cached_around(const QString& path, const Settings& s, long long index) const;
  ScrubWorker* _planned_scrub_worker(const cv::Mat& frame, const Settings& s, const exemption::Plan& plan,
                                     int index, const VideoAnalysis& analysis);
  // Person exemption.
  std::optional<VideoAnalysis> _valid_analysis(const QString& path, const Settings& s);
  std::optional<exemption::Plan> _plan_for(const QString& path, const Settings& s);
  void _show_person_notice();
  bool _on_detection_click(int index);
  static std::optional<BoxF> _person_box_for_head(const VideoAnalysis& analysis, int frame_index, const BoxF& head);
  void _add_anchor(const QString& path, int frame_index, const BoxF& box, bool head = false);
  void _exemption_changed();
  void _update_timeline_marks();
  QString _exemption_note();
  void _start_analysis(const QString& path, const Settings& s);
  // Starts the analysis the shown video's picked persons need, when none fits.
  void _start_needed_analysis();
  void _analysis_finished_ui();
  void _analysis_done(const QString& path, const VideoAnalysis& analysis);
  void _analysis_failed(const QString& path, const QString& message);
  void _analysis_cancelled(const QString& path);
  // Preview.
  void _present(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  void _reset_areas();
  void _start_preview();
  // Connects a photo preview worker's result, failure and release, and starts it.
  void _start_preview_worker(PreviewWorker* worker);
  // Inside a result slot, whether the sending worker computed for a file no longer shown.
  bool _result_is_stale() const;
  // The button is disabled while its worker runs. Disabling hands its
  // keyboard focus to the next control (a combo box the arrow keys would then
  // change); the focus comes back with the result unless the user moved it on.
  void _set_preview_running(bool running);
  void _video_preview_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  QString _detection_summary(const Detections& detections, const std::optional<cv::Mat>& image = std::nullopt);
  void _preview_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  Detections _display_detections(const Detections& detections, const cv::Mat& image);
  void _preview_done_common(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  void _preview_failed(const QString& message);
  void _schedule_live_refresh();
  void _live_refresh();
  // Playback, keys, time range and scrubbing.
  void _toggle_play();
  void _stop_playback();
  std::vector<QShortcut*> _make_video_keys();
  void _set_video_keys(bool enabled);
  void _set_range_edge(bool start);
  void _clear_range();
  void _range_dragged(const std::optional<FrameRange>& frame_range);
  void _apply_range(const QString& path, const std::optional<FrameRange>& frame_range);
  void _step_video(int frames, bool pause = true);
  void _jump_video(int direction);
  void _play_tick();
  void _on_scrub(double position);
  void _run_scrub(double position);
  void _scrub_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections);
  void _scrub_failed(const QString& message);
  // Tags a frame worker with the file and frame it computes, connects its result slot and its
  // failure, and releases it once it has ended and is no longer the newest.
  void _start_frame_worker(ScrubWorker* worker, double position,
                           void (MainWindow::*done)(const cv::Mat&, const cv::Mat&, const Detections&),
                           void (MainWindow::*fail)(const QString&));
  // Inside a frame worker's result or failure slot, whether the report is for what is no longer
  // shown: another file, no video, or the shown video selected afresh (comparison off).
  bool _frame_report_is_stale() const;
  // After a frame result or failure, the position asked for meanwhile (dropped when stale).
  void _after_frame_result(bool stale);
  // Export.
  QStringList _selected_paths() const;
  void _update_export_buttons();
  void _update_open_export_dir();
  void _open_export_dir();
  void _export_selected();
  void _export_all();
  void _start_export(const QStringList& paths);
  bool _export_running() const;
  // The item of a file index of the latest export while it is still that file's item in the strip.
  QListWidgetItem* _export_item(int index) const;
  void _set_busy(bool busy);
  void _export_file_started(int index, const QString& name);
  void _export_file_progress(qint64 frame, qint64 total);
  void _export_file_done(int index, const QString& target, bool first_page_only = false, qint64 damaged_frames = 0,
                         int video_tracks_left_out = 0);
  void _export_file_failed(int index, const QString& message);
  void _export_all_done(int ok, int failed, bool cancelled);
  void _export_ended();
  void _cancel_export();
};

}  // namespace vandrell
