// Picking persons to keep visible in a video, and the analysis their plan needs.

#include "ui/persons/person_picker.h"

#include "anonymise/head_mode.h"
#include "exemption/exemption_planner.h"
#include "pipeline/held_regions.h"
#include "services/i18n.h"
#include "ui/common/system_texts.h"
#include "ui/common/window_widgets.h"
#include "ui/common/window_workers.h"
#include "ui/common/work_state.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/persons/pick_plans.h"
#include "ui/preview/canvas_state.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"

#include <QComboBox>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>

#include <algorithm>
#include <limits>
#include <utility>

namespace vandrell {

namespace {

// Said after the analysis' own line, which names the video.
constexpr const char* MSG_ANALYSING = "Danach kannst du die Person in der Zeitleiste verfolgen.";

// The analysis' line in the status line while it runs.
constexpr const char* MSG_ANALYSING_FILE = "Analysiere {name}…";

constexpr const char* MSG_ANALYSIS_CANCELLED = "Analyse abgebrochen.";

constexpr const char* MSG_STILL_ANALYSING = "Das Video wird noch analysiert – bitte kurz warten.";

constexpr const char* MSG_OUTSIDE_RANGE =
    "Dieses Bild liegt außerhalb des Zeitbereichs und wird nicht exportiert. Bitte die Person innerhalb des "
    "Bereichs anklicken.";

constexpr const char* MSG_HEAD_WITHOUT_PERSON =
    "Zu diesem Kopf wurde keine Person erkannt, der die Verfolgung folgen könnte. Ein weiterer Klick wählt ihn nur "
    "an dieser Stelle ab.";

std::optional<FrameRange> range_of(const FileSession& session, const QString& path) {
  const FileState* file = session.find(path);
  return file != nullptr ? file->range : std::nullopt;
}

// The persons picked in `path`, none when there is no record.
const std::vector<exemption::Anchor>* anchors_of(const FileSession& session, const QString& path) {
  const FileState* file = session.find(path);
  return file != nullptr && !file->anchors.empty() ? &file->anchors : nullptr;
}

}  // namespace

namespace detail {

PreviewWidget::Marks timeline_marks(const std::vector<bool>& flags, long long frame_count) {
  const long long frames = std::max<long long>(static_cast<long long>(flags.size()), frame_count);
  const double last = static_cast<double>(std::max<long long>(1, frames - 1));
  // Frame k stands at k / last on the rail and reaches half a frame to either side.
  const auto edge = [&](double frame) { return std::clamp(frame / last, 0.0, 1.0); };
  PreviewWidget::Marks marks;
  std::optional<size_t> start;
  for (size_t i = 0; i <= flags.size(); ++i) {
    const bool kept = i < flags.size() && flags[i];
    if (kept && !start) {
      start = i;
    } else if (!kept && start) {
      marks.emplace_back(edge(static_cast<double>(*start) - 0.5), edge(static_cast<double>(i) - 0.5));
      start.reset();
    }
  }
  return marks;
}

}  // namespace detail

PersonPicker::PersonPicker(const RoleContext& context, CanvasState& canvas, VideoPlayer& player, const FileStrip& strip,
                           SettingsPanel& panel, const EngineHost& engine, QObject* parent)
    : QObject(parent),
      _ctx(context),
      _canvas(canvas),
      _player(player),
      _strip(strip),
      _panel(panel),
      _engine(engine) {}

// ---- person exemption ----
std::optional<VideoAnalysis> PersonPicker::valid_analysis(const QString& path, const Settings& s) {
  return vandrell::valid_analysis(*_ctx.session, _engine.engine().get(), path, s);
}

std::optional<exemption::Plan> PersonPicker::plan_for(const QString& path, const Settings& s) {
  return vandrell::plan_for(*_ctx.session, _engine.engine().get(), path, s);
}

void PersonPicker::show_person_notice() {
  if (_person_notice_shown) return;
  _person_notice_shown = true;
  QMessageBox::information(_ctx.window, QString::fromUtf8(APP_NAME),
                           person_notice_text(_panel.chosen_method()));
}

bool PersonPicker::take_detection_click(int index) {
  const std::optional<QString> path = _strip.current_path();
  if (!path || !_player.video() || index < 0 || static_cast<size_t>(index) >= _canvas.shown.size()) return false;
  const Settings s = _panel.effective_settings(path);
  const ShownFrame shown = _canvas.shown[static_cast<size_t>(index)];

  if (_canvas.shown_exempt.contains(index)) {
    // A green frame: release every picked person that frees this box.
    const std::optional<exemption::Plan> plan = plan_for(*path, s);
    if (!plan || !shown.entry) return true;
    const std::vector<int> ids = plan->anchors_for(*shown.entry);
    std::vector<exemption::Anchor> anchors = *anchors_of(*_ctx.session, *path);
    std::erase_if(anchors, [&](const exemption::Anchor& a) { return std::ranges::find(ids, a.id) != ids.end(); });
    _ctx.session->set_anchors(*path, std::move(anchors));
    exemption_changed();
    return true;
  }

  bool is_head = shown.class_name == "head";
  if (shown.class_name != "person" && !is_head) return false;
  if (!exemption_possible(s)) return false;
  if (const MaskSet* masks = _strip.current_masks();
      masks != nullptr && masks->is_ignored(shown.source, shown.class_name, shown.frame_width, shown.frame_height))
    return false;

  // The frame the clicked box was shown in: the canvas may already stand on
  // the next one while its result is still being made.
  if (!shown.frame) return false;
  const long long frame = *shown.frame;
  if (const auto range = range_of(*_ctx.session, *path); range && (frame < range->first || frame > range->last)) {
    _ctx.status->setText(T(MSG_OUTSIDE_RANGE));
    return true;
  }
  const int frame_index = static_cast<int>(std::clamp<long long>(frame, 0, std::numeric_limits<int>::max()));

  BoxF box;
  if (shown.entry) {
    box = shown.entry->box;  // the tracked person, already in video pixels
    is_head = false;
  } else {
    // A face without a tracked person in a planned frame has nobody to follow.
    if (is_head && shown.planned) return false;
    const double scale = static_cast<double>(_player.video()->width) / std::max(1, shown.frame_width);
    box = BoxF(shown.source.x1 * scale, shown.source.y1 * scale, shown.source.x2 * scale, shown.source.y2 * scale);
    if (is_head) {
      const std::optional<VideoAnalysis> analysis = valid_analysis(*path, s);
      if (analysis && !person_box_for_head(*analysis, frame_index, box)) return false;
    }
  }

  if (_analysis_worker != nullptr && _analysis_worker->isRunning()) {
    _ctx.status->setText(T(MSG_STILL_ANALYSING));
    return true;
  }
  add_anchor(*path, frame_index, box, is_head);
  return true;
}

std::optional<BoxF> PersonPicker::person_box_for_head(const VideoAnalysis& analysis, int frame_index,
                                                     const BoxF& head) {
  if (!analysis.analyzer) return std::nullopt;
  const std::shared_ptr<const exemption::Frames> frames = analysis.analyzer->frames();
  if (!frames || frame_index < 0 || static_cast<size_t>(frame_index) >= frames->size()) return std::nullopt;
  std::vector<BoxF> persons;
  for (const exemption::Entry& entry : (*frames)[static_cast<size_t>(frame_index)])
    if (entry.class_name == "person" && entry.detected) persons.push_back(entry.box);
  const std::optional<size_t> i = person_for_head(head, persons, analysis.width, analysis.height);
  if (!i || *i >= persons.size()) return std::nullopt;
  return persons[*i];
}

void PersonPicker::await_analysis(const QString& path, int frame_index, const BoxF& box, bool head) {
  _pending_anchor.emplace(path, frame_index, box, head);
}

void PersonPicker::add_anchor(const QString& path, int frame_index, const BoxF& box, bool head) {
  show_person_notice();
  const Settings s = _panel.effective_settings(path);
  const std::optional<VideoAnalysis> analysis = valid_analysis(path, s);
  // A file not shown now is named, so that a refusal is not read as one of the shown file.
  const bool shown = _strip.current_path() == path;
  const QString about = shown ? QString() : QFileInfo(path).fileName() + ": ";
  if (!analysis) {
    await_analysis(path, frame_index, box, head);
    start_analysis(path, s);
    return;
  }

  BoxF person = box;
  if (head) {
    const std::optional<BoxF> found = person_box_for_head(*analysis, frame_index, box);
    if (!found) {
      _ctx.status->setText(about + T(MSG_HEAD_WITHOUT_PERSON));
      update_timeline_marks();
      return;
    }
    person = *found;
  }

  const int id = _next_anchor_id++;
  const exemption::Anchor added{id, analysis->frame_time(frame_index), person, "person"};
  std::vector<exemption::Anchor> anchors;
  if (const std::vector<exemption::Anchor>* kept = anchors_of(*_ctx.session, path)) anchors = *kept;
  anchors.push_back(added);

  const std::optional<exemption::Plan> plan = plan_with(*_ctx.session, _engine.engine().get(), path, s, anchors);
  if (!plan || plan->segments_of(id) == nullptr) {
    // Nobody to follow from here, or not surely the one clicked: the anchor
    // is not kept, its id stays used.
    const exemption::SeedRefusal why =
        plan ? seed_outcome(*analysis->analyzer, added).refusal : exemption::SeedRefusal::not_found;
    // Where the same person would be taken, with the time the timeline shows for that frame.
    const std::optional<exemption::Anchor> there = plan ? nearby_anchor(*analysis->analyzer, added) : std::nullopt;
    _ctx.status->setText(about + (there ? trf(QString::fromUtf8(exemption::refusal_text(why, true)),
                                             {{"time", format_time(there->time)}})
                                       : T(exemption::refusal_text(why))));
    update_timeline_marks();
    return;
  }
  _ctx.session->set_anchors(path, std::move(anchors));
  // Marks and preview follow when a file not shown now is shown again.
  if (shown) exemption_changed();
}

void PersonPicker::exemption_changed() {
  update_timeline_marks();
  if (_player.video()) {
    _canvas.compare_active = true;
    _player.on_scrub(_canvas.widget->scrub_position());
  }
}

void PersonPicker::update_timeline_marks() {
  const std::optional<QString> path = _strip.current_path();
  std::optional<exemption::Plan> plan;
  if (path && _player.video()) plan = plan_for(*path, _panel.effective_settings(path));
  if (!plan) {
    _canvas.widget->set_timeline_marks({});
    return;
  }
  // The frames in which the export really shows a kept person, not merely
  // those the plan names one in: a box anonymised over it hides it there.
  const VideoAnalysis* analysis = _ctx.session->analysis(*path);
  const FileState* file = _ctx.session->find(*path);
  std::vector<bool> flags;
  if (analysis == nullptr) {
    flags = plan->exempt_frames();
  } else {
    // Regions the export holds over a frame from the frames around it hide him there too.
    const Settings s = _panel.effective_settings(path);
    const MaskSet* masks = file != nullptr ? &file->masks : nullptr;
    const FrameRange bounds = _player.export_bounds();
    flags = kept_frames(*plan, s, analysis->width, analysis->height, masks, held_over(*plan, s, *analysis, masks, bounds));
  }
  _canvas.widget->set_timeline_marks(detail::timeline_marks(flags, _player.video()->frame_count));
}

QString PersonPicker::exemption_note() {
  const std::optional<QString> path = _strip.current_path();
  if (!path) return {};
  if (anchors_of(*_ctx.session, *path) == nullptr) return {};
  const Settings s = _panel.effective_settings(path);
  if (!exemption_possible(s)) return " · " + exemption_void_note(s.method);
  const std::optional<exemption::Plan> plan = plan_for(*path, s);
  if (!plan) return " · " + T("Ausnahme wird neu berechnet…");
  const int picked = static_cast<int>(plan->by_anchor.size());
  // The count is the clip's: every person picked and found. What of them the
  // export hides is said apart from it, in the clip as a whole (nowhere
  // visible, by the user's own area, say) and in the frame shown (as its
  // tags say).
  const std::set<int> seen = _seen_anchors(*path, *plan, s);
  const int nowhere = picked - static_cast<int>(seen.size());
  int here = 0;
  for (const int id : _covered_here(*plan)) here += seen.count(id) > 0 ? 1 : 0;
  if (nowhere <= 0 && here == 0) {
    return " · " + trf(QString::fromUtf8("{n} Person(en) ausgenommen (experimentell) – bitte in der Zeitleiste prüfen"),
                       {{"n", picked}});
  }
  if (here == 0) {
    return " · " + trf(QString::fromUtf8("{n} Person(en) ausgenommen, davon {nowhere} nirgends sichtbar (experimentell) – "
                                         "bitte in der Zeitleiste prüfen"),
                       {{"n", picked}, {"nowhere", nowhere}});
  }
  if (nowhere <= 0) {
    return " · " + trf(QString::fromUtf8("{n} Person(en) ausgenommen, davon {here} in diesem Bild überdeckt "
                                         "(experimentell) – bitte in der Zeitleiste prüfen"),
                       {{"n", picked}, {"here", here}});
  }
  return " · " + trf(QString::fromUtf8("{n} Person(en) ausgenommen, davon {nowhere} nirgends sichtbar und {here} in "
                                       "diesem Bild überdeckt (experimentell) – bitte in der Zeitleiste prüfen"),
                     {{"n", picked}, {"nowhere", nowhere}, {"here", here}});
}

std::set<int> PersonPicker::_covered_here(const exemption::Plan& plan) const {
  const std::vector<ShownFrame>& shown = _canvas.shown;
  const std::set<int>& covered = _canvas.widget->exempt_covered();
  std::set<int> hidden;
  std::set<int> seen;
  for (const int i : _canvas.widget->exempt()) {
    if (i < 0 || i >= static_cast<int>(shown.size()) || !shown[static_cast<size_t>(i)].entry) continue;
    for (const int id : plan.anchors_for(*shown[static_cast<size_t>(i)].entry)) {
      (covered.count(i) ? hidden : seen).insert(id);
    }
  }
  for (const int id : seen) hidden.erase(id);
  return hidden;
}

std::set<int> PersonPicker::_seen_anchors(const QString& path, const exemption::Plan& plan, const Settings& s) {
  const VideoAnalysis* analysis = _ctx.session->analysis(path);
  if (analysis == nullptr) {
    std::set<int> all;
    for (const auto& [id, segments] : plan.by_anchor) all.insert(id);
    return all;
  }
  const FileState* file = _ctx.session->find(path);
  const MaskSet masks = file != nullptr ? file->masks : MaskSet{};
  // Asked for with every frame shown: counted again only when something it depends on changed.
  const FrameRange bounds = _player.export_bounds();
  if (_seen_memo && _seen_memo->path == path && _seen_memo->plan_key == _ctx.session->plan_key() &&
      _seen_memo->settings == s && _seen_memo->masks == masks && _seen_memo->bounds == bounds)
    return _seen_memo->seen;
  std::set<int> seen =
      visible_anchors(plan, s, analysis->width, analysis->height, &masks, held_over(plan, s, *analysis, &masks, bounds));
  _seen_memo = SeenMemo{path, _ctx.session->plan_key(), s, masks, bounds, seen};
  return seen;
}

void PersonPicker::start_analysis(const QString& path, const Settings& s) {
  // One analysis at a time. A request meanwhile (settings changed, a click that
  // needs a wider range) is looked at again when the running one has ended.
  // Its worker may still be finishing its thread while its last report is handled.
  if (_analysis_active) {
    _analysis_queued = true;
    return;
  }
  release_worker(std::exchange(_analysis_worker, nullptr));  // its one run is over
  if (!_engine.engine() && _engine.loading()) {
    // A changed model or accelerator is loading: the analysis waits for it,
    // as it would fail without an engine.
    _analysis_for_engine = path;
    _show_analysing(path);
    return;
  }
  _analysis_for_engine.reset();
  auto* worker = new AnalysisWorker(path, _engine.engine(), s, this, range_of(*_ctx.session, path));
  _analysis_worker = worker;
  connect(worker, &AnalysisWorker::progress, this, &PersonPicker::analysis_progress);
  connect(worker, &AnalysisWorker::finished_ok, this, &PersonPicker::analysis_done);
  connect(worker, &AnalysisWorker::failed, this, &PersonPicker::analysis_failed);
  connect(worker, &AnalysisWorker::cancelled, this, &PersonPicker::analysis_cancelled);
  _analysis_active = true;
  _analysis_dropped = false;
  emit analysis_began();
  _ctx.progress->setRange(0, 0);
  _ctx.progress->show();
  _show_analysing(path);
  worker->start();
}

void PersonPicker::cancel_analysis() {
  if (_analysis_worker == nullptr || !_analysis_worker->isRunning()) return;
  _analysis_worker->cancel();
  _ctx.status->set_job(QStringLiteral("analysis"), QString());
  _ctx.status->setText(vandrell::tr("Wird abgebrochen…"));
}

void PersonPicker::_show_analysing(const QString& path) {
  _ctx.status->set_job(QStringLiteral("analysis"), trf(QString::fromUtf8(MSG_ANALYSING_FILE),
                                                     {{"name", QFileInfo(path).fileName()}}));
  _ctx.status->setText(T(MSG_ANALYSING));
}

std::optional<QString> PersonPicker::analysed_path() const {
  if (_analysis_worker != nullptr && _analysis_active && !_analysis_dropped) return _analysis_worker->path;
  return _analysis_for_engine;
}

void PersonPicker::_analysis_finished_ui() {
  // Its results are taken: the worker and the engine it holds go now.
  release_worker(std::exchange(_analysis_worker, nullptr));
  _analysis_active = false;
  _ctx.status->set_job(QStringLiteral("analysis"), QString());
  if (_ctx.work->exporting()) _ctx.progress->setRange(0, 0);  // the export's next report sets its own scale
  emit analysis_finished();
}

bool PersonPicker::_end_dropped() {
  if (!std::exchange(_analysis_dropped, false)) return false;
  // Its file left the list: nothing of it is kept or said, and what was asked
  // for meanwhile (another video's picks) is looked at now.
  const bool queued = std::exchange(_analysis_queued, false);
  _analysis_finished_ui();
  if (queued && !_analysis_active) start_needed_analysis();
  return true;
}

void PersonPicker::analysis_done(const QString& path, const VideoAnalysis& analysis) {
  if (_end_dropped()) return;
  const bool queued = std::exchange(_analysis_queued, false);
  _analysis_finished_ui();
  _ctx.session->store_analysis(path, analysis);

  const auto pending = _pending_anchor;
  _pending_anchor.reset();
  // The status line said the analysis runs; for a video not shown that ends here
  // (a refusal of its waiting click says more, below).
  if (_strip.current_path() != path)
    _ctx.status->setText(trf(QString::fromUtf8("{name}: Analyse abgeschlossen."), {{"name", QFileInfo(path).fileName()}}));
  if (pending && std::get<0>(*pending) == path) {
    // The click that started it counts whatever file is shown now: the user
    // may have looked at another file meanwhile and comes back to it.
    add_anchor(path, std::get<1>(*pending), std::get<2>(*pending), std::get<3>(*pending));
  } else if (_strip.current_path() == path) {
    exemption_changed();
  }
  if (queued && !_analysis_active) start_needed_analysis();
}

void PersonPicker::start_needed_analysis() {
  const std::optional<QString> path = _strip.current_path();
  if (!path || !_player.video()) return;
  if (anchors_of(*_ctx.session, *path) == nullptr) return;
  const Settings s = _panel.effective_settings(path);
  if (!exemption_possible(s) || valid_analysis(*path, s)) return;
  start_analysis(*path, s);
}

void PersonPicker::analysis_failed(const QString&, const QString& message) {
  if (_end_dropped()) return;
  _analysis_queued = false;  // the same request would fail the same way
  _analysis_finished_ui();
  _pending_anchor.reset();
  _ctx.status->setText(message);
  QMessageBox::warning(_ctx.window, QString::fromUtf8(APP_NAME), message);
}

void PersonPicker::analysis_cancelled(const QString&) {
  if (_end_dropped()) return;
  _analysis_queued = false;  // cancelled by the user: nothing runs after it
  _analysis_finished_ui();
  _pending_anchor.reset();
  _ctx.status->setText(T(MSG_ANALYSIS_CANCELLED));
}

void PersonPicker::engine_ready() {
  if (const auto waiting = std::exchange(_analysis_for_engine, std::nullopt))
    start_analysis(*waiting, _panel.effective_settings(*waiting));
}

void PersonPicker::engine_failed() {
  // The analysis that waited for this engine cannot run; the load's own message says why.
  if (std::exchange(_analysis_for_engine, std::nullopt)) _pending_anchor.reset();
}

void PersonPicker::forget_pending(const std::optional<QString>& path) {
  if (_pending_anchor && (!path || std::get<0>(*_pending_anchor) == *path)) _pending_anchor.reset();
}

void PersonPicker::drop_file(const std::optional<QString>& path) {
  forget_pending(path);
  const auto of_file = [&](const QString& analysed) { return !path || analysed == *path; };
  if (_analysis_for_engine && of_file(*_analysis_for_engine)) {
    _analysis_for_engine.reset();
    _ctx.status->set_job(QStringLiteral("analysis"), QString());
  }
  if (_analysis_worker != nullptr && _analysis_active && !_analysis_dropped && of_file(_analysis_worker->path)) {
    // Its end comes as its report; until then the busy switch stays, so that
    // no second analysis shares the engine with it.
    _analysis_dropped = true;
    _analysis_worker->cancel();
    _ctx.status->set_job(QStringLiteral("analysis"), QString());
    emit analysis_dropped();
  }
}

}  // namespace vandrell
