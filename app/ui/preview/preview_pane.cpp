// The canvas and what it shows: the selected file, the detection cache and
// the workers that compute the comparison, and presenting their results.

#include "ui/preview/preview_pane.h"

#include "photo/photo_io.h"
#include "platform/platform.h"
#include "services/file_types.h"
#include "services/i18n.h"
#include "ui/common/system_texts.h"
#include "ui/common/window_widgets.h"
#include "ui/common/work_state.h"
#include "ui/files/file_reading.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/persons/person_picker.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <utility>

namespace vandrell {

namespace {

QString app_name() { return QString::fromUtf8(APP_NAME); }

// Count and label in one text, so that each language writes the label as it
// reads after a number ("7 people", not "7 People").
const std::vector<std::tuple<std::string, const char*, const char*>>& class_labels() {
  static const std::vector<std::tuple<std::string, const char*, const char*>> labels = {
      {"person", "{n} Person", "{n} Personen"},
      {"vehicle", "{n} Fahrzeug", "{n} Fahrzeuge"},
      {"bike", "{n} Zweirad", "{n} Zweiräder"},
      {"head", "{n} Kopf", "{n} Köpfe"},
  };
  return labels;
}

QString counted_class(const std::string& class_name, int count) {
  for (const auto& [name, one, many] : class_labels()) {
    if (name == class_name) return trf(QString::fromUtf8(count == 1 ? one : many), {{"n", count}});
  }
  return QString::number(count) + " " + QString::fromStdString(class_name);
}

// "2 Personen, 1 Fahrzeug": the classes in the order of their first occurrence.
QString class_counts(const Detections& detections) {
  std::vector<std::pair<std::string, int>> counts;
  for (const Detection& d : detections) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == d.class_name; });
    if (it == counts.end()) {
      counts.emplace_back(d.class_name, 1);
    } else {
      ++it->second;
    }
  }
  QStringList parts;
  for (const auto& [name, count] : counts) parts << counted_class(name, count);
  return parts.join(", ");
}

}  // namespace

PreviewPane::PreviewPane(const RoleContext& context, CanvasState& canvas, VideoPlayer& player, PersonPicker& persons,
                         const FileStrip& strip, SettingsPanel& panel, EngineHost& engine, QObject* parent)
    : QObject(parent),
      _ctx(context),
      _canvas(canvas),
      _player(player),
      _persons(persons),
      _strip(strip),
      _panel(panel),
      _engine(engine) {
  _live_timer = new QTimer(this);
  _live_timer->setSingleShot(true);
  _live_timer->setInterval(220);
  connect(_live_timer, &QTimer::timeout, this, [this] { live_refresh(); });
}

QLayout* PreviewPane::build(const Settings& settings) {
  _ui.btn_preview = new QPushButton(T("KI-Erkennung starten"));
  _ui.btn_preview->setToolTip(
      T("Erkennt die angehakten Klassen in der aktuellen Datei und zeigt das Ergebnis in der Vorschau"));
  connect(_ui.btn_preview, &QPushButton::clicked, this, [this] { start_preview(); });
  _ui.canvas = new PreviewWidget;
  _ui.canvas->setObjectName("canvas");
  _canvas.widget = _ui.canvas;
  connect(_ui.canvas, &PreviewWidget::scrub_requested, this, [this](double position) { _player.on_scrub(position); });
  connect(_ui.canvas, &PreviewWidget::masks_changed, this, [this] {
    if (const std::optional<QString> path = _strip.current_path()) _ctx.session->masks_edited(*path);
    schedule_live_refresh();
  });
  connect(_ui.canvas, &PreviewWidget::play_clicked, this, [this] { _player.toggle_play(); });
  connect(_ui.canvas, &PreviewWidget::range_changed, this,
          [this](const std::optional<FrameRange>& range) { _player.range_dragged(range); });
  _ui.canvas->on_detection_click = [this](int index) { return _persons.take_detection_click(index); };

  _ui.canvas->set_show_overlays(settings.show_overlays);

  _ui.btn_tool_brush = new ToolButton(T("Pinsel"));
  _ui.btn_tool_erase = new ToolButton(T("Radierer"));
  _ui.btn_tool_rect = new ToolButton(T("Rechteck"));
  _ui.btn_tool_keep = new ToolButton(T("Schutzbereich"));
  _ui.tool_buttons = {{"brush", _ui.btn_tool_brush}, {"erase", _ui.btn_tool_erase}, {"rect", _ui.btn_tool_rect}, {"keep", _ui.btn_tool_keep}};
  for (const auto& [key, button] : _ui.tool_buttons) {
    button->setObjectName("tool");
    button->setCheckable(true);
    connect(button, &QPushButton::clicked, this, [this, key = key] { tool_clicked(key); });
  }
  _ui.btn_tool_rect->setToolTip(
      T("Rechteck aufziehen – danach mit den Ecken skalieren, durch Ziehen verschieben, mit dem X löschen"));
  _ui.btn_tool_erase->setToolTip(T("Entfernt gemalte Pinselbereiche"));
  _ui.btn_tool_keep->setToolTip(
      T("Bereich aufziehen, in dem die automatische Erkennung nichts unkenntlich macht – zum Beispiel das eigene "
        "Fahrzeug unter einer 360°-Kamera.\n\nIm Video gilt der Bereich für alle Bilder an derselben Stelle: Wer hindurchläuft, "
        "bleibt dort sichtbar.\n\nEigene Rechtecke und Pinselstriche wirken auch im Schutzbereich.\n\nEinzelne "
        "Erkennungen lassen sich auch ohne Werkzeug per Klick auf ihren Rahmen ab- und wieder anwählen."));

  _ui.sld_brush = new QSlider(Qt::Horizontal);
  _ui.sld_brush->setRange(6, 60);
  _ui.sld_brush->setValue(18);
  _ui.sld_brush->setFixedWidth(110);
  _ui.sld_brush->setToolTip(T("Pinselgröße"));
  connect(_ui.sld_brush, &QSlider::valueChanged, this, &PreviewPane::brush_size_changed);

  auto* lbl_manual = new QLabel(T("MANUELL"));
  lbl_manual->setObjectName("cardTitle");
  // Spaced closely: at the minimum width the German tool names need every pixel.
  auto* toolbar = new QHBoxLayout;
  toolbar->setSpacing(6);
  toolbar->addWidget(lbl_manual);
  toolbar->addWidget(_ui.btn_tool_brush);
  toolbar->addWidget(_ui.btn_tool_erase);
  toolbar->addWidget(_ui.btn_tool_rect);
  // Named over it, not only in its tooltip: a bare slider says nothing, and
  // above it the name costs the tool row no width.
  auto* lbl_brush = new QLabel(T("Pinselgröße"));
  lbl_brush->setObjectName("sectionLabel");
  lbl_brush->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  lbl_brush->setBuddy(_ui.sld_brush);
  _ui.sld_brush->setAccessibleName(lbl_brush->text());
  auto* brush_box = new QVBoxLayout;
  brush_box->setSpacing(0);
  brush_box->setContentsMargins(0, 0, 0, 0);
  brush_box->addWidget(lbl_brush);
  brush_box->addWidget(_ui.sld_brush);
  toolbar->addLayout(brush_box);
  toolbar->addWidget(_ui.btn_tool_keep);
  toolbar->addStretch(1);
  auto* right = new QVBoxLayout;
  right->setSpacing(8);
  right->addLayout(toolbar);
  right->addWidget(_ui.canvas, 1);
  return right;
}

// ---- the shown file ----
void PreviewPane::file_selected(QListWidgetItem* current, QListWidgetItem* previous) {
  // The divider stays where the user left it on each file.
  if (previous != nullptr && _canvas.compare_active) {
    const QString left = previous->data(Qt::UserRole).toString();
    if (_ctx.session->find(left) != nullptr) _ctx.session->set_split(left, _ui.canvas->split());  // a removed file has gone first
  }
  _player.stop_playback();
  _player.close_video_preview();
  _canvas.compare_active = false;
  _player.pending_scrub().reset();  // asked for on the file shown before
  _loaded_image.reset();
  _canvas.shown.clear();
  _canvas.shown_exempt.clear();
  _shown_frame_index.reset();
  _video_opening.clear();  // a video still being read for the file shown before is not shown
  if (_video_open_worker) _video_open_worker->cancel();
  _video_open_worker = nullptr;
  _ui.canvas->set_timeline_marks({});

  if (current == nullptr) {
    _ui.canvas->editor.set_masks(nullptr);
    _ui.canvas->clear();
    return;
  }

  const QString path = current->data(Qt::UserRole).toString();
  const QString name = QFileInfo(path).fileName();
  // Bound before loading, and kept when loading fails: the areas stay the file's.
  _ui.canvas->editor.set_masks(&_ctx.session->editor_masks(path));

  try {
    if (is_image(platform::to_path(path))) {
      cv::Mat image = load_image_bgr(platform::to_path(path));
      _loaded_image = std::make_pair(path, image);
      _ui.canvas->set_original(image, false);
    } else if (is_video(platform::to_path(path))) {
      // Read in a worker; the file shows as being read until `video_opened`.
      // Nothing of the previous file stays on the canvas meanwhile.
      _ui.canvas->clear();
      const QString reading = trf(QString::fromUtf8("{name} wird gelesen…"), {{"name", name}});
      _ui.canvas->set_hint(reading);
      _ctx.status->setText(reading);
      auto* worker = new VideoOpenWorker(path, _video_opener);
      connect(worker, &VideoOpenWorker::opened, this, &PreviewPane::video_opened);
      _video_opening = path;
      _video_open_worker = worker;
      worker->start();
      return;
    }
  } catch (const std::exception& error) {
    // Nothing of the previous file may stay on the canvas: strokes made on its
    // picture would land in this file's areas. The areas stay bound.
    _player.close_video_preview();
    _loaded_image.reset();
    _ui.canvas->clear();
    const QString text = detail::unreadable_text(error, path);
    _ui.canvas->set_hint(text);
    _ctx.status->setText(name + ": " + text);
    return;
  }
  restore_comparison(path, name);
}

void PreviewPane::video_opened() {
  auto* worker = qobject_cast<VideoOpenWorker*>(sender());
  if (worker == nullptr) return;
  // Only the latest reading of the file still shown counts; any other result
  // goes with its worker and is never shown on another file.
  const std::optional<QString> path = _strip.current_path();
  if (worker != _video_open_worker || _video_opening.isEmpty() || path != worker->path ||
      _video_opening != worker->path)
    return;
  _video_opening.clear();
  _video_open_worker = nullptr;
  const QString name = QFileInfo(worker->path).fileName();
  if (!worker->video) {
    _ui.canvas->clear();
    _ui.canvas->set_hint(worker->failure);
    _ctx.status->setText(name + ": " + worker->failure);
    return;
  }
  _player.show_video(std::move(worker->video));
  _ui.canvas->set_original(worker->first, true);
  _ui.canvas->set_scrub_position(0.0);
  _ui.canvas->set_video_info(static_cast<double>(_player.video()->frame_count), _player.video()->fps,
                          _player.video()->frame_starts());
  const FileState* file = _ctx.session->find(*path);
  _ui.canvas->set_range(file != nullptr ? file->range : std::nullopt);
  _player.set_video_keys(true);
  _persons.update_timeline_marks();
  restore_comparison(*path, name);
}

void PreviewPane::waiting_job_ended() {
  if (_ctx.work->analysing() || _ctx.work->exporting()) return;
  analysis_dropped();
}

void PreviewPane::analysis_dropped() {
  // What the status said of the shown file waiting for that analysis holds no more.
  if (_waiting_status.isEmpty() || _ctx.status->message() != _waiting_status) return;
  _waiting_status.clear();
  if (const std::optional<QString> path = _strip.current_path()) {
    _ctx.status->setText(not_detected_status(_panel.chosen_method(),
                                           QFileInfo(*path).fileName()));
  } else {
    _ctx.status->setText(QString());
  }
}

void PreviewPane::restore_comparison(const QString& path, const QString& name) {
  // A file the user detected or edited comes back as its comparison, computed
  // anew (from the detection cache) with the settings of now: the original
  // alone would hide what its export writes.
  // Picked persons are shown as kept, also on a video never detected as a whole.
  const FileState* file = _ctx.session->find(path);
  const bool has_picked = file != nullptr && !file->anchors.empty();
  const bool detected = ((file != nullptr && file->auto_detect) || has_picked) && _engine.engine();
  if (!detected && (_ctx.work->analysing() || _ctx.work->exporting())) {
    // The detection button waits for the running job; the status says which.
    const std::optional<QString> analysed = _persons.analysed_path();
    if (_ctx.work->analysing() && analysed) {
      _ctx.status->setText(trf(QString::fromUtf8("{name}: noch nicht erkannt – {video} wird gerade analysiert; danach "
                                               "lässt sich die KI-Erkennung starten."),
                             {{"name", name}, {"video", QFileInfo(*analysed).fileName()}}));
      _waiting_status = _ctx.status->message();
    } else {
      _ctx.status->setText(trf(QString::fromUtf8(_ctx.work->analysing()
                                                   ? "{name}: noch nicht erkannt – ein Video wird gerade analysiert; "
                                                     "danach lässt sich die KI-Erkennung starten."
                                                   : "{name}: noch nicht erkannt – der Export läuft; danach lässt "
                                                     "sich die KI-Erkennung starten."),
                             {{"name", name}}));
      _waiting_status = _ctx.status->message();
    }
    return;
  }
  if (!detected) {
    _ctx.status->setText(not_detected_status(_panel.chosen_method(), name));
    return;
  }
  _canvas.compare_active = true;
  _reset_split = false;
  _ui.canvas->set_split(file != nullptr && file->split ? *file->split : 0.5);
  _ctx.status->setText(vandrell::tr("Vorschau wird erstellt…"));
  live_refresh();
}

// ---- detection cache and worker factories ----
DetectionKey PreviewPane::detection_key(const QString& path, const Settings& s, std::optional<long long> frame) const {
  return vandrell::detection_key(path, s, _engine.generation(), frame);
}

std::optional<Detections> PreviewPane::cached_detections(const DetectionKey& key) {
  return _ctx.session->cached(key);
}

void PreviewPane::remember_detections(const Detections&) {
  std::optional<DetectionKey> key;
  std::optional<Detections> found;
  if (auto* worker = qobject_cast<PreviewWorker*>(sender())) {
    key = worker->cache_key;
    found = worker->detected;
  } else if (auto* frame_worker = qobject_cast<ScrubWorker*>(sender())) {
    key = frame_worker->cache_key;
    found = frame_worker->detected;
  }
  if (!key || !found) return;
  _ctx.session->remember(std::move(*key), std::move(*found));
}

PreviewWorker* PreviewPane::make_preview_worker(const QString& path, const Settings& s) {
  DetectionKey key = detection_key(path, s);
  std::optional<cv::Mat> image;
  if (_loaded_image && _loaded_image->first == path) image = _loaded_image->second;
  std::optional<MaskSet> masks;
  if (const MaskSet* current = _strip.current_masks()) masks = *current;
  std::optional<Detections> cached = cached_detections(key);
  auto* worker = new PreviewWorker(path, _engine.engine(), s, std::move(masks), this, std::move(image), std::move(cached),
                                   std::move(key));
  // Carried so that a late result of a file no longer shown is not drawn over the file now shown.
  worker->setProperty(WORKER_PATH_PROPERTY, path);
  return worker;
}

// ---- preview ----
void PreviewPane::present(const cv::Mat& original, const cv::Mat& processed, const Detections& detections) {
  Detections shown = display_detections(detections, original);
  std::vector<Box> sources;
  sources.reserve(detections.size());
  for (const Detection& d : detections) sources.push_back(d.bbox);
  std::vector<std::optional<exemption::Entry>> entries(detections.size());
  std::set<int> exempt;

  // Only a frame worker that worked from a plan carries the pair.
  const PlannedHeads* planned = nullptr;
  const std::vector<bool>* free_covered = nullptr;
  std::optional<long long> frame_index;
  if (auto* worker = qobject_cast<ScrubWorker*>(sender()); worker != nullptr) {
    if (worker->planned) planned = &*worker->planned;
    free_covered = &worker->free_covered;
    frame_index = worker->frame_index;
  }
  std::set<int> covered;
  if (planned != nullptr) {
    if (planned->first.size() == detections.size()) {
      for (std::size_t i = 0; i < detections.size(); ++i) entries[i] = planned->first[i].second;
    }
    for (std::size_t k = 0; k < planned->second.size(); ++k) {
      const auto& [det, entry] = planned->second[k];
      if (k < free_covered->size() && (*free_covered)[k]) covered.insert(static_cast<int>(shown.size()));
      exempt.insert(static_cast<int>(shown.size()));
      shown.push_back(det);
      sources.push_back(det.bbox);
      entries.push_back(entry);
    }
  }

  std::vector<ShownFrame> frames;
  frames.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    frames.push_back(ShownFrame{shown[i].class_name, sources[i], entries[i], original.cols, original.rows,
                                planned != nullptr, frame_index});
  }
  set_shown(std::move(frames), exempt);
  _shown_frame_index = frame_index;
  _ui.canvas->set_compare(original, processed, shown, sources, exempt);
  _ui.canvas->set_exempt_covered(std::move(covered));
}

void PreviewPane::set_shown(std::vector<ShownFrame> shown, std::set<int> exempt) {
  _canvas.shown = std::move(shown);
  _canvas.shown_exempt = std::move(exempt);
}

void PreviewPane::reset_areas() {
  const std::optional<QString> path = _strip.current_path();
  if (!path) return;
  // Emptied in place: the editor stays bound to this very set.
  _ctx.session->set_masks(*path, MaskSet{});
  _ctx.session->set_anchors(*path, {});
  _persons.update_timeline_marks();
  // Untouched again, so the export detects it like any file never edited: a
  // "by hand only" file with no areas left would be written out unchanged.
  _ctx.session->set_auto_detect(*path, std::nullopt);
  // Nothing computed before the reset may come back as its comparison.
  _live_timer->stop();
  for (QThread* worker : std::initializer_list<QThread*>{_preview_worker, _player.scrub_worker()}) {
    if (worker != nullptr && worker->isRunning()) worker->setProperty(WORKER_PATH_PROPERTY, QString());
  }
  _player.pending_scrub().reset();
  _canvas.compare_active = false;
  _canvas.shown.clear();
  _canvas.shown_exempt.clear();
  _shown_frame_index.reset();
  if (_player.video()) {
    _player.on_scrub(_ui.canvas->scrub_position());
  } else if (_loaded_image && _loaded_image->first == *path) {
    _ui.canvas->set_original(_loaded_image->second, false);
  }
  _ui.canvas->update();
  _ctx.status->setText(T("Bereiche zurückgesetzt – die Datei ist wieder unbearbeitet, der Export erkennt sie "
                        "automatisch."));
  schedule_live_refresh();
}

void PreviewPane::start_preview() {
  if (!_strip.current_path()) {
    QMessageBox::information(_ctx.window, app_name(), T("Bitte füge zuerst eine Datei hinzu."));
    return;
  }
  if (!_engine.require_engine()) return;
  if (_preview_worker != nullptr && _preview_worker->isRunning()) return;
  const std::optional<QString> path = _strip.current_path();
  if (!path) return;
  _ctx.session->set_auto_detect(*path, true);
  _reset_split = true;

  if (_player.video()) {
    const double position = _ui.canvas->scrub_position();
    std::optional<cv::Mat> frame = _player.video()->frame_at(position);
    if (!frame) {
      _ctx.status->setText(T("Dieses Video konnte nicht gelesen werden."));
      return;
    }
    _ctx.status->setText(T("Vorschau wird erstellt…"));
    _set_preview_running(true);
    ScrubWorker* worker = _player.make_scrub_worker(*frame, position, _panel.collect_settings());
    connect(worker, &ScrubWorker::finished_ok, this, &PreviewPane::video_preview_done);
    connect(worker, &ScrubWorker::failed, this, &PreviewPane::preview_failed);
    _player.start_frame_worker(worker, position);
    return;
  }

  _ctx.status->setText(T("Vorschau wird erstellt…"));
  _set_preview_running(true);
  _preview_worker = make_preview_worker(*path, _panel.collect_settings());
  start_preview_worker(_preview_worker);
}

void PreviewPane::_set_preview_running(bool running) {
  if (running) {
    const bool had_focus = _ui.btn_preview->hasFocus();
    _ui.btn_preview->setEnabled(false);
    _focus_while_previewing = had_focus ? QApplication::focusWidget() : nullptr;
    return;
  }
  _ui.btn_preview->setEnabled(true);
  if (_focus_while_previewing && QApplication::focusWidget() == _focus_while_previewing) {
    _ui.btn_preview->setFocus(Qt::OtherFocusReason);
  }
  _focus_while_previewing = nullptr;
}

void PreviewPane::start_preview_worker(PreviewWorker* worker) {
  connect(worker, &PreviewWorker::finished_ok, this, &PreviewPane::preview_done);
  connect(worker, &PreviewWorker::failed, this, &PreviewPane::preview_failed);
  // Released once its result slot has run: QThread::finished is queued after it.
  connect(worker, &QThread::finished, this, [this, worker] {
    if (_preview_worker == worker) _preview_worker = nullptr;
    worker->deleteLater();
  });
  worker->start();
}

bool PreviewPane::_result_is_stale() const {
  const QObject* worker = sender();
  if (worker == nullptr) return false;
  const QVariant computed_for = worker->property(WORKER_PATH_PROPERTY);
  if (!computed_for.isValid()) return false;
  const std::optional<QString> path = _strip.current_path();
  return !path || *path != computed_for.toString();
}

void PreviewPane::video_preview_done(const cv::Mat& original, const cv::Mat& processed,
                                     const Detections& detections) {
  remember_detections(detections);
  _set_preview_running(false);
  const bool stale = _result_is_stale();
  if (!stale) {
    _canvas.compare_active = true;
    _preview_done_common(original, processed, detections);
  }
  _player.after_frame_result();
}

QString PreviewPane::detection_summary(const Detections& detections, const std::optional<cv::Mat>& image) {
  int excepted = 0;
  int partly_visible = 0;
  Detections counted = detections;
  const MaskSet* masks = _strip.current_masks();
  if (image && masks != nullptr && masks->has_exceptions()) {
    counted = masks->active_detections(detections, image->cols, image->rows);
    excepted = static_cast<int>(detections.size() - counted.size());
    // Judged by the grown frame: that is the region the effect covers, and
    // the protection area restores the original over any part of it.
    for (const Detection& d : display_detections(counted, *image)) {
      if (masks->overlaps_protection(d.bbox, image->cols, image->rows)) ++partly_visible;
    }
  }
  // Found but switched off: known from the all-class result the sending worker was keyed by.
  const std::set<std::string> enabled = _panel.settings().enabled_classes();
  Detections unticked;
  std::optional<DetectionKey> key;
  if (auto* worker = qobject_cast<PreviewWorker*>(sender())) key = worker->cache_key;
  if (auto* frame_worker = qobject_cast<ScrubWorker*>(sender())) {
    key = frame_worker->cache_key;
    unticked = frame_worker->unticked;  // a frame of the plan: no cache entry
  }
  if (const std::optional<Detections> all = key ? _ctx.session->peek(*key) : std::nullopt) {
    for (const Detection& d : *all) {
      if (!enabled.count(d.class_name == "head" ? std::string("person") : d.class_name)) unticked.push_back(d);
    }
  }
  QString text;
  if (!counted.empty()) {
    text = T("Erkannt:") + " " + class_counts(counted);
  } else if (excepted != 0 || !_canvas.shown_exempt.empty() || !unticked.empty()) {
    text = nothing_anonymised_text(_panel.chosen_method());
  } else if (enabled.size() < CLASS_NAMES.size()) {
    text = T("Keine angehakten Objekte in diesem Bild erkannt.");
  } else {
    text = T("Keine Objekte in diesem Bild erkannt.");
  }
  if (excepted != 0) {
    text += QString::fromUtf8(" · ") + trf(QString::fromUtf8("{n} ausgenommen (bleibt sichtbar)"), {{"n", excepted}});
  }
  if (partly_visible != 0) {
    text += QString::fromUtf8(" · ") +
            trf(QString::fromUtf8("{n} teilweise sichtbar (Schutzbereich)"), {{"n", partly_visible}});
  }
  if (!unticked.empty()) {
    text += QString::fromUtf8(" · ") + trf(QString::fromUtf8("Nicht angehakt: {name}"), {{"name", class_counts(unticked)}});
  }
  return text;
}

void PreviewPane::preview_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections) {
  remember_detections(detections);
  _set_preview_running(false);
  if (_result_is_stale()) return;
  _canvas.compare_active = true;
  _preview_done_common(original, processed, detections);
}

Detections PreviewPane::display_detections(const Detections& detections, const cv::Mat& image) {
  const int height = image.rows;
  const int width = image.cols;
  Detections grown;
  grown.reserve(detections.size());
  for (const Detection& d : detections) {
    // The panel's padding of now, not the worker's copy: frames follow the slider at once.
    double padding = _panel.settings().padding_percent;
    if (d.class_name == "vehicle") padding += VEHICLE_EXTRA_PADDING_PERCENT;
    grown.push_back(Detection{d.class_id, d.class_name, d.confidence, expand_box(d.bbox, width, height, padding)});
  }
  return grown;
}

void PreviewPane::_preview_done_common(const cv::Mat& original, const cv::Mat& processed,
                                      const Detections& detections) {
  if (_reset_split) {
    _reset_split = false;
    _ui.canvas->set_split(0.5);
  }
  present(original, processed, detections);
  QString hint = T("Ziehe den Trenner");
  if (_player.video()) hint += QString::fromUtf8(" · ") + T("Zeitleiste oder ▶ Play");
  QString summary;
  const std::optional<QString> path = _strip.current_path();
  const FileState* file = path ? _ctx.session->find(*path) : nullptr;
  if (file != nullptr && file->auto_detect == false) {
    summary = T("Manuelle Bereiche angewendet – „KI-Erkennung starten“ für die Automatik");
  } else {
    summary = detection_summary(detections, original);
  }
  // A photo is previewed from the picture read when it was shown: one gone
  // from its folder meanwhile is said to be, before its export fails.
  if (path && !_player.video() && !QFileInfo::exists(*path)) {
    summary = QFileInfo(*path).fileName() + QStringLiteral(": ") + T("Die Datei gibt es nicht mehr.") +
              QString::fromUtf8(" · ") + summary;
  }
  _ctx.status->set_result_text(summary + _persons.exemption_note() + QString::fromUtf8(" · ") + hint);
}

void PreviewPane::preview_failed(const QString& message) {
  _set_preview_running(false);
  const bool frame = qobject_cast<ScrubWorker*>(sender()) != nullptr;
  // A failure for a file no longer shown is dropped like its result would be.
  const bool stale = _result_is_stale();
  if (!stale) _ctx.status->setText(message);
  if (frame) _player.after_frame_result();
  if (!stale) QMessageBox::warning(_ctx.window, app_name(), message);
}

// ---- video frame workers ----
bool PreviewPane::_frame_report_is_stale() const {
  const std::optional<QString> path = _strip.current_path();
  const QObject* worker = sender();
  const QVariant started_for = worker != nullptr ? worker->property(WORKER_PATH_PROPERTY) : QVariant();
  return !_player.video() || !_canvas.compare_active || !path || (started_for.isValid() && started_for.toString() != *path);
}

void PreviewPane::scrub_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections) {
  remember_detections(detections);  // a late result still serves its own frame later
  const bool stale = _frame_report_is_stale();
  if (!stale) {
    present(original, processed, detections);
    _ctx.status->set_result_text(detection_summary(detections, original) + _persons.exemption_note() +
                               QStringLiteral(" · ") +
                        vandrell::tr(QString::fromUtf8("Zeitleiste oder ▶ Play")));
  }
  _player.after_frame_result();
}

void PreviewPane::watch_scrub(ScrubWorker* worker) {
  connect(worker, &ScrubWorker::finished_ok, this, &PreviewPane::scrub_done);
  connect(worker, &ScrubWorker::failed, this, &PreviewPane::scrub_failed);
}

void PreviewPane::scrub_failed(const QString& message) {
  // The status line says it, not a box: during playback every frame may fail alike.
  const bool stale = _frame_report_is_stale();
  if (!stale) _ctx.status->setText(message);
  _player.after_frame_result();
}

void PreviewPane::schedule_live_refresh() {
  const std::optional<QString> path = _strip.current_path();
  if (!path || !_engine.engine()) return;
  const FileState* file = _ctx.session->find(*path);
  if (file == nullptr || !file->auto_detect) {
    // The first edit decides: painted areas mean "by hand only", exceptions
    // alone make sense only against the automatic detection.
    if (file == nullptr || file->masks.is_empty()) return;
    _ctx.session->set_auto_detect(*path, !file->masks.has_manual_areas());
  }
  if (!_canvas.compare_active) _reset_split = true;
  _live_timer->start();
}

void PreviewPane::live_refresh() {
  if (!_engine.engine()) return;
  const std::optional<QString> path = _strip.current_path();
  if (!path) return;
  if (_player.video()) {
    _canvas.compare_active = true;
    const Settings s = _panel.effective_settings(*path);
    const FileState* file = _ctx.session->find(*path);
    if (file != nullptr && !file->anchors.empty() && exemption_possible(s) &&
        !_persons.valid_analysis(*path, s)) {
      _persons.update_timeline_marks();
      _persons.start_analysis(*path, s);
    } else if (file != nullptr && !file->anchors.empty()) {
      // An area drawn over a kept person hides it: the timeline says so too.
      _persons.update_timeline_marks();
    }
    _player.on_scrub(_ui.canvas->scrub_position());
    return;
  }
  if (_preview_worker != nullptr && _preview_worker->isRunning()) {
    _live_timer->start();  // one photo worker at a time; retried until it has ended
    return;
  }
  _preview_worker = make_preview_worker(*path, _panel.effective_settings(*path));
  start_preview_worker(_preview_worker);
}

void PreviewPane::tool_clicked(const QString& name) {
  MaskEditor& editor = _ui.canvas->editor;
  if (editor.tool == name) {
    editor.tool.reset();
  } else {
    editor.tool = name;
  }
  for (const auto& [key, button] : _ui.tool_buttons) button->setChecked(editor.tool == key);
}

void PreviewPane::brush_size_changed(int value) { _ui.canvas->editor.brush_radius = value; }

void PreviewPane::cancel_video_open() {
  if (_video_open_worker) _video_open_worker->cancel();
}

}  // namespace vandrell
