/*
 * Gives test and gallery code a handle on the private side of one MainWindow. State accessors hand
 * out references to the window's own fields, so reading shows the live value and assigning changes
 * the window at once, without running any handler. The handler methods pass their arguments on
 * unchanged and return what the window returns. A typical use puts state in place through an
 * accessor, calls a handler and then reads the state back through the accessors. The probe holds
 * nothing but its reference to the window, so several probes on one window see the same state.
 */
#pragma once
// Access to the main window for its tests and the screenshot gallery: a
// friend that reads and drives the window's state, its widgets and its
// handlers, and nothing they do not use. The names are the window's own.

#include "ui/main_window.h"

namespace vandrell::detail {

// Access rests on the friend declaration in MainWindow, which names exactly this class in
// vandrell::detail; renaming or moving it breaks that access. Friendship is not inherited, so a
// class derived from the probe reaches the window only through these members.
class MainWindowProbe {
 public:
  // Stores a reference and takes no ownership, so the window must outlive the probe. Being
  // explicit, it keeps a MainWindow from turning silently into a probe at a call.
  explicit MainWindowProbe(MainWindow& window) : w_(window) {}

  // ---- per-run state ----
  Settings& settings() const { return w_.settings; }
  // Assigning here swaps the engine handle alone: _engine_ready does not run, and
  // _engine_generation() and _engine_loading() keep their values.
  EnginePtr& engine() const { return w_.engine; }
  // A reference to the pointer itself. Assigning another worker neither deletes the former one nor
  // connects the signals of the new one; the same holds for the other raw pointers below.
  PreviewWorker*& _preview_worker() const { return w_._preview_worker; }
  ExportWorker*& _export_worker() const { return w_._export_worker; }
  ScrubWorker*& _scrub_worker() const { return w_._scrub_worker; }
  // Holds only the position. The window keeps the file it was asked for on in a separate field,
  // _pending_scrub_path, which stays as it was when the position is set here.
  std::optional<double>& _pending_scrub() const { return w_._pending_scrub; }
  // Unlike the raw worker pointers this one owns its object: assigning or resetting it destroys
  // the former preview at once, and pointers taken from it before are then dangling.
  std::unique_ptr<VideoPreview>& _video_preview() const { return w_._video_preview; }
  QString& _video_opening() const { return w_._video_opening; }
  VideoOpenWorker::Opener& _video_opener() const { return w_._video_opener; }
  bool& _compare_active() const { return w_._compare_active; }
  // Look a path up with find when it may be absent: operator[] would insert an empty set for it
  // and so change the state under test.
  std::map<QString, MaskSet>& _masks() const { return w_._masks; }
  std::map<QString, bool>& _auto_state() const { return w_._auto_state; }
  std::vector<QListWidgetItem*>& _export_items() const { return w_._export_items; }
  std::map<QString, FrameRange>& _ranges() const { return w_._ranges; }
  // An entry pushed here directly bypasses _remember_detections; put it at the back if it is to
  // count as the most recently used.
  std::vector<std::pair<DetectionKey, Detections>>& _detection_cache() const { return w_._detection_cache; }
  int& _engine_generation() const { return w_._engine_generation; }
  std::optional<std::pair<QString, cv::Mat>>& _loaded_image() const { return w_._loaded_image; }
  std::vector<ThumbnailWorker*>& _thumb_workers() const { return w_._thumb_workers; }
  std::map<QString, std::vector<exemption::Anchor>>& _anchors() const { return w_._anchors; }
  // The vector itself does not enforce the limit of three, so a direct push_back can leave four
  // entries.
  std::vector<std::pair<QString, VideoAnalysis>>& _analyses() const { return w_._analyses; }
  AnalysisWorker*& _analysis_worker() const { return w_._analysis_worker; }
  // The types stand in the same order as the parameters of _add_anchor: path, frame index, box,
  // head flag.
  std::optional<std::tuple<QString, int, BoxF, bool>>& _pending_anchor() const { return w_._pending_anchor; }
  int& _next_anchor_id() const { return w_._next_anchor_id; }
  // Room for a single plan: storing one under another key replaces the former.
  std::optional<std::pair<DetectionKey, exemption::Plan>>& _plan_cache() const { return w_._plan_cache; }
  bool& _person_notice_shown() const { return w_._person_notice_shown; }
  std::vector<ShownFrame>& _shown() const { return w_._shown; }
  std::set<int>& _shown_exempt() const { return w_._shown_exempt; }
  bool& _playing() const { return w_._playing; }
  QTimer*& _play_timer() const { return w_._play_timer; }
  bool& _reset_split() const { return w_._reset_split; }
  // Testing the optional asks whether there is a frame, not which one: an index of 0 still counts
  // as present.
  std::optional<long long>& _shown_frame_index() const { return w_._shown_frame_index; }
  // Writing this flag or _analysis_active() does not call _set_busy, so the controls keep the
  // state they had.
  bool& _export_active() const { return w_._export_active; }
  bool& _analysis_active() const { return w_._analysis_active; }
  // Clearing this vector deletes the items. While an export still names them, that would leave
  // dangling pointers in _export_items().
  std::vector<std::unique_ptr<QListWidgetItem>>& _removed_export_items() const { return w_._removed_export_items; }
  bool& _engine_loading() const { return w_._engine_loading; }

  // ---- menus, controls and the work area ----
  QActionGroup*& _theme_group() const { return w_._theme_group; }
  QActionGroup*& _lang_group() const { return w_._lang_group; }
  std::vector<QAction*>& _range_actions() const { return w_._range_actions; }
  QAction*& act_update() const { return w_.act_update; }
  // Changing a control through its Qt setters emits its signals as usual, so connected slots run;
  // writing to settings() triggers none of them.
  QCheckBox*& chk_person() const { return w_.chk_person; }
  QCheckBox*& chk_vehicle() const { return w_.chk_vehicle; }
  QCheckBox*& chk_bike() const { return w_.chk_bike; }
  QComboBox*& cmb_person_scope() const { return w_.cmb_person_scope; }
  // Typed as a plain QWidget, unlike lbl_strength() or lbl_engine(), so its text cannot be read
  // without a cast.
  QWidget*& lbl_person_scope() const { return w_.lbl_person_scope; }
  QPushButton*& btn_preview() const { return w_.btn_preview; }
  QComboBox*& cmb_method() const { return w_.cmb_method; }
  QSlider*& sld_strength() const { return w_.sld_strength; }
  QSlider*& sld_padding() const { return w_.sld_padding; }
  QSlider*& sld_sensitivity() const { return w_.sld_sensitivity; }
  QComboBox*& cmb_quality() const { return w_.cmb_quality; }
  QCheckBox*& chk_360() const { return w_.chk_360; }
  QComboBox*& cmb_model() const { return w_.cmb_model; }
  QComboBox*& cmb_accel() const { return w_.cmb_accel; }
  QLabel*& lbl_strength() const { return w_.lbl_strength; }
  QLabel*& lbl_padding() const { return w_.lbl_padding; }
  QCheckBox*& chk_overlays() const { return w_.chk_overlays; }
  QLabel*& lbl_engine() const { return w_.lbl_engine; }
  QScrollArea*& left_scroll() const { return w_.left_scroll; }
  PreviewWidget*& preview() const { return w_.preview; }
  QTimer*& _key_scrub_timer() const { return w_._key_scrub_timer; }
  QPushButton*& btn_tool_brush() const { return w_.btn_tool_brush; }
  QPushButton*& btn_tool_erase() const { return w_.btn_tool_erase; }
  QPushButton*& btn_tool_keep() const { return w_.btn_tool_keep; }
  std::vector<std::pair<QString, QPushButton*>>& _tool_buttons() const { return w_._tool_buttons; }
  QSlider*& sld_brush() const { return w_.sld_brush; }
  QTimer*& _live_timer() const { return w_._live_timer; }
  QListWidget*& file_list() const { return w_.file_list; }
  ThumbnailDelegate*& _thumb_delegate() const { return w_._thumb_delegate; }
  QStackedWidget*& file_stack() const { return w_.file_stack; }
  QPushButton*& btn_clear_list() const { return w_.btn_clear_list; }
  QPushButton*& btn_open_export_dir() const { return w_.btn_open_export_dir; }
  QPushButton*& btn_export() const { return w_.btn_export; }
  QPushButton*& btn_export_all() const { return w_.btn_export_all; }
  QPushButton*& btn_cancel() const { return w_.btn_cancel; }
  QCheckBox*& chk_metadata() const { return w_.chk_metadata; }
  QComboBox*& cmb_image_quality() const { return w_.cmb_image_quality; }
  StatusLabel*& lbl_status() const { return w_.lbl_status; }
  QProgressBar*& progress() const { return w_.progress; }
  Palette& palette_now() const { return w_.palette_now; }
  EngineLoader*& _engine_loader() const { return w_._engine_loader; }

  // ---- events and handlers ----
  void dragEnterEvent(QDragEnterEvent* event) const { w_.dragEnterEvent(event); }
  // Calls the protected handler directly, past Qt's event dispatch: no event filter sees the
  // event, and no drag-enter precedes it unless the caller sends one.
  void dropEvent(QDropEvent* event) const { w_.dropEvent(event); }
  void _set_language(const QString& code) const { w_._set_language(code); }
  void _set_theme(const QString& mode) const { w_._set_theme(mode); }
  // Returns a reference, not a snapshot. Copy the result to compare settings before and after a
  // step; _effective_settings already returns by value.
  Settings& _collect_settings() const { return w_._collect_settings(); }
  void _tool_clicked(const QString& name) const { w_._tool_clicked(name); }
  Settings _effective_settings(const std::optional<QString>& path) const { return w_._effective_settings(path); }
  bool _require_engine() const { return w_._require_engine(); }
  void _reset_settings() const { w_._reset_settings(); }
  void _choose_export_suffix() const { w_._choose_export_suffix(); }
  void _choose_seek_seconds() const { w_._choose_seek_seconds(); }
  void _update_result(const OptionalUpdate& info, const QString& error) const { w_._update_result(info, error); }
  // Default arguments belong to the declaration a call goes through, so the window's defaults are
  // repeated here and then passed explicitly. If a default changes in MainWindow, it must change
  // here too.
  void _show_legal(const QString& title, const QString& filename, bool translatable = true) const {
    w_._show_legal(title, filename, translatable);
  }
  void _paste_from_clipboard() const { w_._paste_from_clipboard(); }
  void _add_files(const QStringList& paths) const { w_._add_files(paths); }
  void _clear_files() const { w_._clear_files(); }
  void _remove_file(QListWidgetItem* item) const { w_._remove_file(item); }
  void _thumbnail_ready(const QString& path, const QImage& image) const { w_._thumbnail_ready(path, image); }
  std::optional<QString> _current_path() const { return w_._current_path(); }
  MaskSet* _current_masks() const { return w_._current_masks(); }
  // Leaving out the frame passes none, which is not the same as frame 0.
  DetectionKey _detection_key(const QString& path, const Settings& s,
                              std::optional<long long> frame = std::nullopt) const {
    return w_._detection_key(path, s, frame);
  }
  // Looking is not free of effects: the cache is kept least recently used first, so a hit can move
  // its entry. With A, B, C stored, using A gives B, C, A.
  std::optional<Detections> _cached_detections(const DetectionKey& key) const { return w_._cached_detections(key); }
  void _remember_detections(const Detections& detections) const { w_._remember_detections(detections); }
  // The probe neither starts nor keeps the worker it returns.
  ScrubWorker* _make_scrub_worker(const cv::Mat& frame, double position, const Settings& s) const {
    return w_._make_scrub_worker(frame, position, s);
  }
  ScrubWorker* _planned_scrub_worker(const cv::Mat& frame, const Settings& s, const exemption::Plan& plan, int index,
                                     const VideoAnalysis& analysis) const {
    return w_._planned_scrub_worker(frame, s, plan, index, analysis);
  }
  std::optional<VideoAnalysis> _valid_analysis(const QString& path, const Settings& s) const {
    return w_._valid_analysis(path, s);
  }
  std::optional<exemption::Plan> _plan_for(const QString& path, const Settings& s) const {
    return w_._plan_for(path, s);
  }
  bool _on_detection_click(int index) const { return w_._on_detection_click(index); }
  // Static like the window's own method, so it needs no window and its result cannot depend on any
  // window's state.
  static std::optional<BoxF> _person_box_for_head(const VideoAnalysis& analysis, int frame_index, const BoxF& head) {
    return MainWindow::_person_box_for_head(analysis, frame_index, head);
  }
  void _update_timeline_marks() const { w_._update_timeline_marks(); }
  QString _exemption_note() const { return w_._exemption_note(); }
  void _start_analysis(const QString& path, const Settings& s) const { w_._start_analysis(path, s); }
  // This and the two handlers below take the path the analysis was for, so a test can report an
  // outcome for a file that is not the selected one.
  void _analysis_done(const QString& path, const VideoAnalysis& analysis) const { w_._analysis_done(path, analysis); }
  void _analysis_failed(const QString& path, const QString& message) const { w_._analysis_failed(path, message); }
  void _analysis_cancelled(const QString& path) const { w_._analysis_cancelled(path); }
  // Passing a cv::Mat does not copy its pixels, and Mat copies share them; clone a buffer that
  // will be written to again.
  void _present(const cv::Mat& original, const cv::Mat& processed, const Detections& detections) const {
    w_._present(original, processed, detections);
  }
  void _reset_areas() const { w_._reset_areas(); }
  void _start_preview() const { w_._start_preview(); }
  QString _detection_summary(const Detections& detections, const std::optional<cv::Mat>& image = std::nullopt) const {
    return w_._detection_summary(detections, image);
  }
  Detections _display_detections(const Detections& detections, const cv::Mat& image) const {
    return w_._display_detections(detections, image);
  }
  void _schedule_live_refresh() const { w_._schedule_live_refresh(); }
  void _live_refresh() const { w_._live_refresh(); }
  void _toggle_play() const { w_._toggle_play(); }
  void _stop_playback() const { w_._stop_playback(); }
  void _set_video_keys(bool enabled) const { w_._set_video_keys(enabled); }
  // True picks the start of the range, false its end.
  void _set_range_edge(bool start) const { w_._set_range_edge(start); }
  void _clear_range() const { w_._clear_range(); }
  void _range_dragged(const std::optional<FrameRange>& frame_range) const { w_._range_dragged(frame_range); }
  void _step_video(int frames, bool pause = true) const { w_._step_video(frames, pause); }
  void _jump_video(int direction) const { w_._jump_video(direction); }
  void _play_tick() const { w_._play_tick(); }
  void _on_scrub(double position) const { w_._on_scrub(position); }
  QStringList _selected_paths() const { return w_._selected_paths(); }
  void _update_export_buttons() const { w_._update_export_buttons(); }
  void _open_export_dir() const { w_._open_export_dir(); }
  void _export_selected() const { w_._export_selected(); }
  void _export_all() const { w_._export_all(); }
  // The index in the per-file reports below counts in the export order, not in the strip: after
  // exporting a and b, index 1 means b even if a has left the strip.
  void _start_export(const QStringList& paths) const { w_._start_export(paths); }
  void _export_file_started(int index, const QString& name) const { w_._export_file_started(index, name); }
  void _export_file_progress(qint64 frame, qint64 total) const { w_._export_file_progress(frame, total); }
  // With the last three arguments left out, the report is of a file with nothing to note: not cut
  // to its first page, 0 damaged frames, 0 video tracks left out.
  void _export_file_done(int index, const QString& target, bool first_page_only = false, qint64 damaged_frames = 0,
                         int video_tracks_left_out = 0) const {
    w_._export_file_done(index, target, first_page_only, damaged_frames, video_tracks_left_out);
  }
  void _export_file_failed(int index, const QString& message) const { w_._export_file_failed(index, message); }
  void _export_all_done(int ok, int failed, bool cancelled) const { w_._export_all_done(ok, failed, cancelled); }
  // The probe does not chain this to _export_all_done, which carries the counts; a test that plays
  // an export's reports by hand has to call both.
  void _export_ended() const { w_._export_ended(); }
  void _cancel_export() const { w_._cancel_export(); }

 private:
  // The const on the methods covers this reference, not the window behind it, which is why even a
  // const probe can change the window. A probe can be copied but not assigned, so it stays with
  // one window for life.
  MainWindow& w_;
};

}  // namespace vandrell::detail
