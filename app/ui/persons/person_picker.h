#pragma once
// Keeping chosen persons visible through a video: a click on a detected
// person picks it (or releases it), the analysis of the video that tracks
// every person runs on a worker, and the plan of the picks is what the
// preview, the timeline's marks and the export follow.

#include "ui/canvas/preview_widget.h"
#include "ui/common/window_values.h"
#include "ui/persons/analysis_worker.h"
#include "ui/common/role_context.h"

#ifndef Q_MOC_RUN
#include "detect/box_utils.h"
#endif

#include <QObject>
#include <QString>

#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace vandrell {

struct CanvasState;
class EngineHost;
class FileStrip;
class SettingsPanel;
class VideoPlayer;

namespace detail {
// The timeline's green stretches for one flag per video frame (true: a kept
// person is seen), each kept run reaching half a frame beyond its first and last frame.
PreviewWidget::Marks timeline_marks(const std::vector<bool>& flags, long long frame_count);
}  // namespace detail

class PersonPicker : public QObject {
  Q_OBJECT

 public:
  // Picks on `canvas` in the video `player` shows, of the file `strip` shows,
  // planned with `panel`'s settings on `engine`'s network.
  PersonPicker(const RoleContext& context, CanvasState& canvas, VideoPlayer& player, const FileStrip& strip,
               SettingsPanel& panel, const EngineHost& engine, QObject* parent);

  std::optional<VideoAnalysis> valid_analysis(const QString& path, const Settings& s);
  std::optional<exemption::Plan> plan_for(const QString& path, const Settings& s);
  // A click on the canvas's frame `index`; whether it was taken.
  bool take_detection_click(int index);
  static std::optional<BoxF> person_box_for_head(const VideoAnalysis& analysis, int frame_index, const BoxF& head);
  void add_anchor(const QString& path, int frame_index, const BoxF& box, bool head = false);
  void exemption_changed();
  void update_timeline_marks();
  QString exemption_note();
  void start_analysis(const QString& path, const Settings& s);
  // Starts the analysis the shown video's picked persons need, when none fits.
  void start_needed_analysis();
  void analysis_done(const QString& path, const VideoAnalysis& analysis);
  void analysis_failed(const QString& path, const QString& message);
  void analysis_cancelled(const QString& path);

  // The notice that picking persons is experimental, once a run.
  void show_person_notice();
  // The click on `path`'s frame waits for the video's analysis; it is taken when that analysis is stored.
  void await_analysis(const QString& path, int frame_index, const BoxF& box, bool head);
  const std::optional<std::tuple<QString, int, BoxF, bool>>& pending_anchor() const { return _pending_anchor; }

  // The id the next pick gets; a pick the analysis cannot follow uses its id up too.
  int next_anchor_id() const { return _next_anchor_id; }
  bool active() const { return _analysis_active; }
  AnalysisWorker* worker() const { return _analysis_worker; }
  // The engine of a changed choice is ready, or failed: an analysis that waited for it starts, or is dropped.
  void engine_ready();
  void engine_failed();
  // A click that waits for the analysis of `path` is forgotten (every one for none).
  void forget_pending(const std::optional<QString>& path);
  // `path` left the list (every file for none): its waiting click is
  // forgotten and its analysis ends now, its end reported nowhere.
  void drop_file(const std::optional<QString>& path);
  // The video being analysed, or waiting for the engine to be analysed; none without one.
  std::optional<QString> analysed_path() const;
  // Ends the running analysis, as the cancel button asks; its end is reported as cancelled.
  void cancel_analysis();

 signals:
  // An analysis began on its worker; its end is handled (stored, failed or cancelled).
  void analysis_began();
  void analysis_finished();
  // How far the running analysis is, for the window's one progress bar.
  void analysis_progress(qint64 frame, qint64 total);
  // The analysis of a file taken out of the list ends without a report; a status waiting for it is stale.
  void analysis_dropped();

 private:
  void _analysis_finished_ui();
  // The persons (anchor ids) `plan` keeps in `path` that the export shows somewhere.
  std::set<int> _seen_anchors(const QString& path, const exemption::Plan& plan, const Settings& s);
  // The persons whose tags in the frame shown say covered, and none says visible.
  std::set<int> _covered_here(const exemption::Plan& plan) const;
  void _show_analysing(const QString& path);
  // Ends the report of an analysis whose file was dropped; whether it was one.
  bool _end_dropped();

  RoleContext _ctx;
  CanvasState& _canvas;
  VideoPlayer& _player;
  const FileStrip& _strip;
  SettingsPanel& _panel;
  const EngineHost& _engine;
  AnalysisWorker* _analysis_worker = nullptr;
  bool _analysis_active = false;
  // The running analysis' file left the list: its report ends it without a word.
  bool _analysis_dropped = false;
  // An analysis asked for while one ran: looked at again when that one has ended.
  bool _analysis_queued = false;
  // An analysis asked for while the engine of a changed choice loads; it starts with that engine.
  std::optional<QString> _analysis_for_engine;
  // A click that waits for the analysis: file, frame, box in video pixels, whether on a head.
  std::optional<std::tuple<QString, int, BoxF, bool>> _pending_anchor;
  int _next_anchor_id = 1;
  struct SeenMemo {
    QString path;
    std::optional<DetectionKey> plan_key;
    Settings settings;
    MaskSet masks;
    FrameRange bounds;
    std::set<int> seen;
  };
  std::optional<SeenMemo> _seen_memo;
  bool _person_notice_shown = false;
};

}  // namespace vandrell
