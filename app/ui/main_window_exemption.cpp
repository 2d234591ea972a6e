// The main window's workflow: the whole-video analysis, picking persons and the exemption marks.

#include "ui/main_window.h"
#include "ui/main_window_workers.h"

#include "anonymise/head_mode.h"
#include "platform/platform.h"
#include "services/i18n.h"
#include "ui/preview_widget.h"
#include "ui/system_texts.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vandrell {

namespace {

constexpr const char* MSG_ANALYSIS_FAILED = "Das Video konnte nicht analysiert werden.";
constexpr const char* MSG_ANALYSING =
    "Video wird analysiert – danach kannst du die Person in der Zeitleiste verfolgen…";
constexpr const char* MSG_ANALYSIS_CANCELLED = "Analyse abgebrochen.";
constexpr const char* MSG_STILL_ANALYSING = "Das Video wird noch analysiert – bitte kurz warten.";
constexpr const char* MSG_OUTSIDE_RANGE =
    "Dieses Bild liegt außerhalb des Zeitbereichs und wird nicht exportiert. Bitte die Person innerhalb des "
    "Bereichs anklicken.";
constexpr const char* MSG_HEAD_WITHOUT_PERSON =
    "Zu diesem Kopf wurde keine Person erkannt, der die Verfolgung folgen könnte. Ein weiterer Klick wählt ihn nur "
    "an dieser Stelle ab.";
constexpr const char* MSG_PERSON_NOTICE =
    "Person ausnehmen (experimentell)\n"
    "\n"
    "Vandrell verfolgt die angeklickte Person durch das Video und lässt sie unverpixelt. Dafür wird das Video "
    "einmal ganz analysiert.\n"
    "\n"
    "Bitte prüfe das Ergebnis vor dem Export in der Zeitleiste:\n"
    "• Grüner Rahmen: Die Person bleibt sichtbar.\n"
    "• Ist sie wieder normal umrandet, hat die Verfolgung sie verloren – dort einfach noch einmal anklicken.\n"
    "• Achte darauf, dass kein grüner Rahmen auf einer anderen Person liegt. Ein Klick auf einen grünen Rahmen "
    "nimmt die Ausnahme zurück.\n"
    "\n"
    "Im Zweifel verpixelt Vandrell. Sehr ähnlich gekleidete Personen können verwechselt werden.";

std::optional<FrameRange> range_of(const std::map<QString, FrameRange>& ranges, const QString& path) {
  const auto it = ranges.find(path);
  if (it == ranges.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// ---- person exemption ----

std::optional<VideoAnalysis> MainWindow::_valid_analysis(const QString& path, const Settings& s) {
  const auto it = std::find_if(_analyses.begin(), _analyses.end(), [&](const auto& e) { return e.first == path; });
  if (it == _analyses.end()) return std::nullopt;
  const VideoAnalysis& analysis = it->second;
  if (!(analysis.signature == analysis_signature(s))) return std::nullopt;
  if (!analysis.covers(range_of(_ranges, path))) return std::nullopt;
  return analysis;
}

std::optional<exemption::Plan> MainWindow::_plan_for(const QString& path, const Settings& s) {
  const auto it = _anchors.find(path);
  if (it == _anchors.end() || it->second.empty()) return std::nullopt;
  if (!exemption_possible(s)) return std::nullopt;
  const std::optional<VideoAnalysis> analysis = _valid_analysis(path, s);
  if (!analysis || !analysis->analyzer) return std::nullopt;
  // One analysis is one analyser object for its whole life, so its address
  // names the analysis; the cache is emptied whenever an analysis is stored.
  DetectionKey key{path, QString::number(reinterpret_cast<quintptr>(analysis->analyzer.get()), 16)};
  for (const exemption::Anchor& anchor : it->second) key << QString::number(anchor.id);
  if (!_plan_cache || _plan_cache->first != key) _plan_cache.emplace(key, analysis->analyzer->plan(it->second));
  return _plan_cache->second;
}

void MainWindow::_show_person_notice() {
  if (_person_notice_shown) return;
  _person_notice_shown = true;
  QMessageBox::information(this, QString::fromUtf8(APP_NAME), T(MSG_PERSON_NOTICE));
}

bool MainWindow::_on_detection_click(int index) {
  const std::optional<QString> path = _current_path();
  if (!path || !_video_preview || index < 0 || static_cast<size_t>(index) >= _shown.size()) return false;
  const Settings s = _effective_settings(path);
  const ShownFrame shown = _shown[static_cast<size_t>(index)];

  if (_shown_exempt.contains(index)) {
    // A green frame: release every picked person that frees this box.
    const std::optional<exemption::Plan> plan = _plan_for(*path, s);
    if (!plan || !shown.entry) return true;
    const std::vector<int> ids = plan->anchors_for(*shown.entry);
    std::vector<exemption::Anchor>& anchors = _anchors[*path];
    std::erase_if(anchors, [&](const exemption::Anchor& a) { return std::ranges::find(ids, a.id) != ids.end(); });
    _exemption_changed();
    return true;
  }

  bool is_head = shown.class_name == "head";
  if (shown.class_name != "person" && !is_head) return false;
  if (!exemption_possible(s)) return false;
  if (const MaskSet* masks = _current_masks();
      masks != nullptr && masks->is_ignored(shown.source, shown.class_name, shown.frame_width, shown.frame_height))
    return false;

  // The frame the clicked box was shown in: the canvas may already stand on
  // the next one while its result is still being made.
  if (!shown.frame) return false;
  const long long frame = *shown.frame;
  if (const auto range = range_of(_ranges, *path); range && (frame < range->first || frame > range->last)) {
    lbl_status->setText(T(MSG_OUTSIDE_RANGE));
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
    const double scale = static_cast<double>(_video_preview->width) / std::max(1, shown.frame_width);
    box = BoxF(shown.source.x1 * scale, shown.source.y1 * scale, shown.source.x2 * scale, shown.source.y2 * scale);
    if (is_head) {
      const std::optional<VideoAnalysis> analysis = _valid_analysis(*path, s);
      if (analysis && !_person_box_for_head(*analysis, frame_index, box)) return false;
    }
  }

  if (_analysis_worker != nullptr && _analysis_worker->isRunning()) {
    lbl_status->setText(T(MSG_STILL_ANALYSING));
    return true;
  }
  _add_anchor(*path, frame_index, box, is_head);
  return true;
}

std::optional<BoxF> MainWindow::_person_box_for_head(const VideoAnalysis& analysis, int frame_index,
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

void MainWindow::_add_anchor(const QString& path, int frame_index, const BoxF& box, bool head) {
  _show_person_notice();
  const Settings s = _effective_settings(path);
  const std::optional<VideoAnalysis> analysis = _valid_analysis(path, s);
  // A file not shown now is named, so that a refusal is not read as one of the shown file.
  const bool shown = _current_path() == path;
  const QString about = shown ? QString() : QFileInfo(path).fileName() + ": ";
  if (!analysis) {
    _pending_anchor.emplace(path, frame_index, box, head);
    _start_analysis(path, s);
    return;
  }

  BoxF person = box;
  if (head) {
    const std::optional<BoxF> found = _person_box_for_head(*analysis, frame_index, box);
    if (!found) {
      lbl_status->setText(about + T(MSG_HEAD_WITHOUT_PERSON));
      _update_timeline_marks();
      return;
    }
    person = *found;
  }

  const int id = _next_anchor_id++;
  const exemption::Anchor added{id, analysis->frame_time(frame_index), person, "person"};
  _anchors[path].push_back(added);

  const std::optional<exemption::Plan> plan = _plan_for(path, s);
  if (!plan || plan->segments_of(id) == nullptr) {
    // Nobody to follow from here, or not surely the one clicked: the anchor
    // goes again, its id stays used.
    const exemption::SeedRefusal why =
        plan ? analysis->analyzer->seed_outcome(added).refusal : exemption::SeedRefusal::not_found;
    std::erase_if(_anchors[path], [id](const exemption::Anchor& a) { return a.id == id; });
    // Where the same person would be taken, with the time the timeline shows for that frame.
    const std::optional<exemption::Anchor> there = plan ? analysis->analyzer->nearby_anchor(added) : std::nullopt;
    lbl_status->setText(about + (there ? trf(QString::fromUtf8(exemption::refusal_text(why, true)),
                                             {{"time", format_time(there->time)}})
                                       : T(exemption::refusal_text(why))));
    _update_timeline_marks();
    return;
  }
  if (shown) {
    _exemption_changed();
  } else {
    _forget_done(path);  // marks and preview follow when the file is shown again
  }
}

void MainWindow::_exemption_changed() {
  _forget_done(_current_path());
  _update_timeline_marks();
  if (_video_preview) {
    _compare_active = true;
    _on_scrub(preview->scrub_position());
  }
}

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

void MainWindow::_update_timeline_marks() {
  const std::optional<QString> path = _current_path();
  std::optional<exemption::Plan> plan;
  if (path && _video_preview) plan = _plan_for(*path, _effective_settings(path));
  if (!plan) {
    preview->set_timeline_marks({});
    return;
  }
  // The frames in which the export really shows a kept person, not merely
  // those the plan names one in: a box anonymised over it hides it there.
  const auto analysis = std::find_if(_analyses.begin(), _analyses.end(), [&](const auto& a) { return a.first == *path; });
  const auto masks = _masks.find(*path);
  std::vector<bool> flags =
      analysis != _analyses.end()
          ? kept_frames(*plan, _effective_settings(path), analysis->second.width, analysis->second.height,
                        masks != _masks.end() ? &masks->second : nullptr)
          : plan->exempt_frames();
  preview->set_timeline_marks(detail::timeline_marks(flags, _video_preview->frame_count));
}

QString MainWindow::_exemption_note() {
  const std::optional<QString> path = _current_path();
  if (!path) return {};
  const auto it = _anchors.find(*path);
  if (it == _anchors.end() || it->second.empty()) return {};
  const Settings s = _effective_settings(path);
  if (!exemption_possible(s)) return " · " + exemption_void_note(s.method);
  const std::optional<exemption::Plan> plan = _plan_for(*path, s);
  if (!plan) return " · " + T("Ausnahme wird neu berechnet…");
  return " · " + trf(QString::fromUtf8("{n} Person(en) ausgenommen (experimentell) – bitte in der Zeitleiste prüfen"),
                     {{"n", static_cast<int>(plan->by_anchor.size())}});
}

void MainWindow::_start_analysis(const QString& path, const Settings& s) {
  // One analysis at a time. A request meanwhile (settings changed, a click that
  // needs a wider range) is looked at again when the running one has ended.
  // Its worker may still be finishing its thread while its last report is handled.
  if (_analysis_active) {
    _analysis_queued = true;
    return;
  }
  release_worker(std::exchange(_analysis_worker, nullptr));  // its one run is over
  if (!engine && _engine_loading) {
    // A changed model or accelerator is loading: the analysis waits for it,
    // as it would fail without an engine.
    _analysis_for_engine = path;
    lbl_status->setText(T(MSG_ANALYSING));
    return;
  }
  _analysis_for_engine.reset();
  auto* worker = new AnalysisWorker(path, engine, s, this, range_of(_ranges, path));
  _analysis_worker = worker;
  connect(worker, &AnalysisWorker::progress, this, &MainWindow::_export_file_progress);
  connect(worker, &AnalysisWorker::finished_ok, this, &MainWindow::_analysis_done);
  connect(worker, &AnalysisWorker::failed, this, &MainWindow::_analysis_failed);
  connect(worker, &AnalysisWorker::cancelled, this, &MainWindow::_analysis_cancelled);
  _analysis_active = true;
  _set_busy(true);
  progress->setRange(0, 0);
  progress->show();
  lbl_status->setText(T(MSG_ANALYSING));
  worker->start();
}

void MainWindow::_analysis_finished_ui() {
  // Its results are taken: the worker and the engine it holds go now.
  release_worker(std::exchange(_analysis_worker, nullptr));
  _analysis_active = false;
  _set_busy(false);
  if (_export_active) progress->setRange(0, 0);  // the export's next report sets its own scale
}

void MainWindow::_analysis_done(const QString& path, const VideoAnalysis& analysis) {
  const bool queued = std::exchange(_analysis_queued, false);
  _analysis_finished_ui();
  std::erase_if(_analyses, [&](const auto& e) { return e.first == path; });
  _analyses.emplace_back(path, analysis);
  while (_analyses.size() > 3) _analyses.erase(_analyses.begin());
  _plan_cache.reset();

  const auto pending = _pending_anchor;
  _pending_anchor.reset();
  // The status line said the analysis runs; for a video not shown that ends here
  // (a refusal of its waiting click says more, below).
  if (_current_path() != path)
    lbl_status->setText(trf(QString::fromUtf8("{name}: Analyse abgeschlossen."), {{"name", QFileInfo(path).fileName()}}));
  if (pending && std::get<0>(*pending) == path) {
    // The click that started it counts whatever file is shown now: the user
    // may have looked at another file meanwhile and comes back to it.
    _add_anchor(path, std::get<1>(*pending), std::get<2>(*pending), std::get<3>(*pending));
  } else if (_current_path() == path) {
    _exemption_changed();
  }
  if (queued && !_analysis_active) _start_needed_analysis();
}

void MainWindow::_start_needed_analysis() {
  const std::optional<QString> path = _current_path();
  if (!path || !_video_preview) return;
  const auto anchors = _anchors.find(*path);
  if (anchors == _anchors.end() || anchors->second.empty()) return;
  const Settings s = _effective_settings(path);
  if (!exemption_possible(s) || _valid_analysis(*path, s)) return;
  _start_analysis(*path, s);
}

void MainWindow::_analysis_failed(const QString&, const QString& message) {
  _analysis_queued = false;  // the same request would fail the same way
  _analysis_finished_ui();
  _pending_anchor.reset();
  lbl_status->setText(message);
  QMessageBox::warning(this, QString::fromUtf8(APP_NAME), message);
}

void MainWindow::_analysis_cancelled(const QString&) {
  _analysis_queued = false;  // cancelled by the user: nothing runs after it
  _analysis_finished_ui();
  _pending_anchor.reset();
  lbl_status->setText(T(MSG_ANALYSIS_CANCELLED));
}

void AnalysisWorker::run() {
  try {
    // Without a loaded engine there is nothing to detect with; a failure, not a crash.
    if (!_engine) throw std::runtime_error("no detection engine loaded");
    std::optional<VideoAnalysis> analysis =
        analyze_video(platform::to_path(path), _engine, _settings,
                      [this](long long frame, long long total) { return _on_progress(frame, total); }, _frame_range);
    if (!analysis) {
      emit cancelled(path);
      return;
    }
    emit finished_ok(path, std::move(*analysis));
  } catch (const std::exception& error) {
    std::cerr << "video analysis of " << path.toStdString() << " failed: " << error.what() << std::endl;
    emit failed(path, T(MSG_ANALYSIS_FAILED));
  } catch (...) {
    std::cerr << "video analysis of " << path.toStdString() << " failed with an unknown error" << std::endl;
    emit failed(path, T(MSG_ANALYSIS_FAILED));
  }
}

}  // namespace vandrell
