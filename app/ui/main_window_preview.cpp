// The main window's workflow: the detection cache, the preview worker, preview requests, live refresh and presenting a result.

#include "ui/main_window.h"
#include "ui/main_window_workers.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "photo/photo_io.h"
#include "pipeline/video_analysis.h"
#include "pipeline/video_preview.h"
#include "platform/platform.h"
#include "services/file_types.h"
#include "services/i18n.h"
#include "ui/preview_widget.h"
#include "ui/system_texts.h"

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace vandrell {

namespace {

// Turns the selected photo or video frame into a before-and-after comparison: a request starts a
// worker, and the worker's signals return to slots that store its detections, drop results for
// another file and hand the rest to the preview widget. The helpers identify the reporting worker
// through sender(), so they give full answers only while one of its signals is being handled. They
// share the detection cache, ordered from least to most recently used, and the per-file
// _auto_state flag that chooses automatic detection or painted areas only. Detections must be
// remembered before the status text is built, because the summary looks up the cache entry just
// written.
QString app_name() { return QString::fromUtf8(APP_NAME); }

// The modification time in seconds, 0.0 when the file system cannot tell it.
double modification_time(const QString& path) {
  // The error_code overload does not throw, so a file that has vanished still yields a key, with
  // time 0.0.
  std::error_code error;
  const auto stamp = std::filesystem::last_write_time(platform::to_path(path), error);
  if (error) return 0.0;
  // The epoch of file_clock differs between standard libraries, so the stamp is converted to
  // system time before it is counted in seconds.
  const auto since = std::chrono::file_clock::to_sys(stamp).time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

// Doubles spelled so that equal values give equal texts and nothing is lost.
QString key_number(double value) { return QString::number(value, 'g', 17); }

// Count and label in one text, so that each language writes the label as it
// reads after a number ("7 people", not "7 People").
const std::vector<std::tuple<std::string, const char*, const char*>>& class_labels() {
  // Each row holds the internal class name, then the singular and the plural text.
  static const std::vector<std::tuple<std::string, const char*, const char*>> labels = {
      {"person", "{n} Person", "{n} Personen"},
      {"vehicle", "{n} Fahrzeug", "{n} Fahrzeuge"},
      {"bike", "{n} Zweirad", "{n} Zweiräder"},
      {"head", "{n} Kopf", "{n} Köpfe"},
  };
  return labels;
}

// Exactly 1 takes the singular and every other count, 0 included, the plural. A class without a
// row falls back to its raw name, so 3 of "boat" would read "3 boat".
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
    // Searched linearly in a vector, because a map would sort the classes by name and lose the
    // order in which they first occurred.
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

namespace detail {

// Decides whether the model has to run. Detections already at hand are only filtered by the class
// switches. Otherwise the model runs for all classes, and detected receives that full result; on
// every other path detected is left untouched, which tells _remember_detections that there is
// nothing new to store.
std::optional<Detections> detections_for(const std::optional<Detections>& given,
                                         const std::optional<DetectionKey>& cache_key, const Settings& settings,
                                         const DetectionEngine* engine, const cv::Mat& image,
                                         std::optional<Detections>& detected) {
  if (given) return enabled_detections(*given, settings);
  if (!cache_key) return std::nullopt;
  // With every class switched off the filter would leave nothing, so the costly model run is
  // skipped.
  if (settings.enabled_classes().empty()) return std::nullopt;
  // The exception ends in the catch block of PreviewWorker::run, which reports it as a failed
  // preview.
  if (engine == nullptr) throw std::invalid_argument("no detection engine");
  Detections full = detect_all_classes(image, *engine, settings);
  // Kept unfiltered, so that ticking another class later can be answered from the cache without a
  // new model run.
  detected = full;
  return enabled_detections(full, settings);
}

}  // namespace detail

// ---- detection cache and worker factories ----

DetectionKey MainWindow::_detection_key(const QString& path, const Settings& s, std::optional<long long> frame) const {
  // Everything the detection result depends on, and nothing else: the class
  // switches only filter the all-class result, the effect settings never
  // reach the model, and a model or accelerator change raises the generation.
  const double threshold = std::nearbyint(s.confidence_threshold * 10000.0);
  // The threshold enters in steps of 0.0001, so 0.35 becomes 3500 and rounding noise in the double
  // cannot cause a miss. "none" marks a request without a frame number and stays distinct from
  // frame 0, which is spelled "0". The modification time makes a file changed on disk miss its old
  // entry.
  return DetectionKey{
      path,
      key_number(modification_time(path)),
      frame ? QString::number(*frame) : QStringLiteral("none"),
      QString::number(_engine_generation),
      key_number(threshold),
      s.quality,
      s.mode_360 ? QStringLiteral("true") : QStringLiteral("false"),
      s.person_scope == QString::fromUtf8(PERSON_SCOPE_HEAD) ? QStringLiteral("true") : QStringLiteral("false"),
  };
}

// A hit moves its entry to the back, so the front is the entry unused for longest, the one
// _remember_detections evicts first. The caller gets the all-class result and must still filter it
// by the class switches.
std::optional<Detections> MainWindow::_cached_detections(const DetectionKey& key) {
  for (auto it = _detection_cache.begin(); it != _detection_cache.end(); ++it) {
    if (it->first != key) continue;
    // Moved out before erase(), which invalidates the iterator; the return below leaves the loop
    // before the iterator could be advanced.
    auto entry = std::move(*it);
    _detection_cache.erase(it);
    _detection_cache.push_back(std::move(entry));
    return _detection_cache.back().second;
  }
  return std::nullopt;
}

// The argument is ignored on purpose: the cache needs the all-class result, which the sending
// worker carries together with its key. Called outside a worker's signal, it stores nothing.
void MainWindow::_remember_detections(const Detections&) {
  std::optional<DetectionKey> key;
  std::optional<Detections> found;
  if (auto* worker = qobject_cast<PreviewWorker*>(sender())) {
    key = worker->cache_key;
    found = worker->detected;
  } else if (auto* frame_worker = qobject_cast<ScrubWorker*>(sender())) {
    key = frame_worker->cache_key;
    found = frame_worker->detected;
  }
  // A worker that was served from the cache has no new result, and the existing entry stays as it
  // is.
  if (!key || !found) return;
  // Keeps one entry per key: two workers may have computed the same one, and the newer result
  // takes its place at the back.
  std::erase_if(_detection_cache, [&](const auto& entry) { return entry.first == *key; });
  // The loop that follows trims from the front, so the entry added here is the last candidate for
  // eviction.
  _detection_cache.emplace_back(std::move(*key), std::move(*found));
  while (static_cast<int>(_detection_cache.size()) > DETECTION_CACHE_SIZE) _detection_cache.erase(_detection_cache.begin());
}

PreviewWorker* MainWindow::_make_preview_worker(const QString& path, const Settings& s) {
  DetectionKey key = _detection_key(path, s);
  std::optional<cv::Mat> image;
  // Copying a cv::Mat shares its pixels, so this costs no decoding. For any other path the image
  // stays empty and the worker loads the file itself.
  if (_loaded_image && _loaded_image->first == path) image = _loaded_image->second;
  std::optional<MaskSet> masks;
  // A copy, so painting on while the worker runs does not change the areas it works with.
  if (MaskSet* current = _current_masks()) masks = *current;
  // Looked up before the key is moved into the worker, which brings it back for storing the
  // result.
  std::optional<Detections> cached = _cached_detections(key);
  auto* worker = new PreviewWorker(path, engine, s, std::move(masks), this, std::move(image), std::move(cached),
                                   std::move(key));
  // Carried so that a late result of a file no longer shown is not drawn over the file now shown.
  worker->setProperty(WORKER_PATH_PROPERTY, path);
  return worker;
}

// ---- preview ----

void MainWindow::_present(const cv::Mat& original, const cv::Mat& processed, const Detections& detections) {
  // From here on shown, sources and entries run in parallel: index i means the same object in all
  // three. shown holds the frames as drawn, sources the boxes before padding.
  Detections shown = _display_detections(detections, original);
  std::vector<Box> sources;
  sources.reserve(detections.size());
  for (const Detection& d : detections) sources.push_back(d.bbox);
  std::vector<std::optional<exemption::Entry>> entries(detections.size());
  std::set<int> exempt;

  // Only a frame worker that worked from a plan carries the pair.
  const PlannedHeads* planned = nullptr;
  const std::vector<bool>* free_covered = nullptr;
  std::optional<long long> frame_index;
  // For a photo result the cast gives null, so planned stays null and no exempt heads are added.
  if (auto* worker = qobject_cast<ScrubWorker*>(sender()); worker != nullptr) {
    if (worker->planned) planned = &*worker->planned;
    free_covered = &worker->free_covered;
    frame_index = worker->frame_index;
  }
  std::set<int> covered;
  if (planned != nullptr) {
    // Entries are matched by index alone, so with differing counts they could land on the wrong
    // detection; the frames are then shown without entries.
    if (planned->first.size() == detections.size()) {
      for (std::size_t i = 0; i < detections.size(); ++i) entries[i] = planned->first[i].second;
    }
    // Exempt heads are appended behind the detections and drawn without padding. Their index is
    // the size of shown before the append: with 3 detections the first exempt head becomes number
    // 3. Both inserts must therefore come before push_back.
    for (std::size_t k = 0; k < planned->second.size(); ++k) {
      const auto& [det, entry] = planned->second[k];
      // The coverage list may be shorter than the plan; a head beyond its end counts as not
      // covered.
      if (k < free_covered->size() && (*free_covered)[k]) covered.insert(static_cast<int>(shown.size()));
      exempt.insert(static_cast<int>(shown.size()));
      shown.push_back(det);
      sources.push_back(det.bbox);
      entries.push_back(entry);
    }
  }

  _shown.clear();
  _shown.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Stores the box before padding together with the image size it refers to, so its coordinates
    // can be interpreted without the image.
    _shown.push_back(ShownFrame{shown[i].class_name, sources[i], entries[i], original.cols, original.rows,
                                planned != nullptr, frame_index});
  }
  _shown_exempt = exempt;
  _shown_frame_index = frame_index;
  preview->set_compare(original, processed, shown, sources, exempt);
  preview->set_exempt_covered(std::move(covered));
}

void MainWindow::_reset_areas() {
  const std::optional<QString> path = _current_path();
  if (!path) return;
  if (MaskSet* masks = _current_masks()) {
    // Emptied in place: the editor stays bound to this very set.
    masks->rects.clear();
    masks->strokes.clear();
    masks->keep_rects.clear();
    masks->ignored.clear();
  }
  _anchors.erase(*path);
  _forget_done(*path);
  _update_timeline_marks();
  // Untouched again, so the export detects it like any file never edited: a
  // "by hand only" file with no areas left would be written out unchanged.
  _auto_state.erase(*path);
  // Nothing computed before the reset may come back as its comparison.
  _live_timer->stop();
  for (QThread* worker : std::initializer_list<QThread*>{_preview_worker, _scrub_worker}) {
    // An empty string is still a valid property value, and it matches no file, so _result_is_stale
    // drops the result. Removing the property instead would make the result count as current.
    if (worker != nullptr && worker->isRunning()) worker->setProperty(WORKER_PATH_PROPERTY, QString());
  }
  _pending_scrub.reset();
  _compare_active = false;
  // These three describe one presented result and are filled together in _present, so they are
  // also emptied together.
  _shown.clear();
  _shown_exempt.clear();
  _shown_frame_index.reset();
  // A video frame is requested anew at the current position; a photo only needs its loaded
  // original put back.
  if (_video_preview) {
    _on_scrub(preview->scrub_position());
  } else if (_loaded_image && _loaded_image->first == *path) {
    preview->set_original(_loaded_image->second, false);
  }
  preview->update();
  lbl_status->setText(T("Bereiche zurückgesetzt – die Datei ist wieder unbearbeitet, der Export erkennt sie "
                        "automatisch."));
  _schedule_live_refresh();
}

// The explicit request for automatic detection. It takes the frame worker for a video and the
// photo worker otherwise, after checking that a file is selected, an engine is ready and no photo
// worker is running.
void MainWindow::_start_preview() {
  if (file_list->currentItem() == nullptr) {
    QMessageBox::information(this, app_name(), T("Bitte füge zuerst eine Datei hinzu."));
    return;
  }
  if (!_require_engine()) return;
  if (_preview_worker != nullptr && _preview_worker->isRunning()) return;
  const std::optional<QString> path = _current_path();
  if (!path) return;
  // Overrides a "by hand only" decision made by an earlier painted edit; later live refreshes of
  // this file then detect as well.
  _auto_state[*path] = true;
  _reset_split = true;

  if (_video_preview) {
    const double position = preview->scrub_position();
    std::optional<cv::Mat> frame = _video_preview->frame_at(position);
    // The frame is read before the button is disabled, so this early return has nothing to undo.
    if (!frame) {
      lbl_status->setText(T("Dieses Video konnte nicht gelesen werden."));
      return;
    }
    lbl_status->setText(T("Vorschau wird erstellt…"));
    _set_preview_running(true);
    ScrubWorker* worker = _make_scrub_worker(*frame, position, _collect_settings());
    _start_frame_worker(worker, position, &MainWindow::_video_preview_done, &MainWindow::_preview_failed);
    return;
  }

  lbl_status->setText(T("Vorschau wird erstellt…"));
  _set_preview_running(true);
  _preview_worker = _make_preview_worker(*path, _collect_settings());
  _start_preview_worker(_preview_worker);
}

// Disabling a focused button makes Qt pass the focus on, which would lose a keyboard user's place.
// The widget that received it is remembered and the focus returned at the end. Calling this with
// false and no earlier true is harmless: it only enables the button.
void MainWindow::_set_preview_running(bool running) {
  if (running) {
    const bool had_focus = btn_preview->hasFocus();
    btn_preview->setEnabled(false);
    // Asked after setEnabled(false), since only then does focusWidget() name the receiver.
    _focus_while_previewing = had_focus ? QApplication::focusWidget() : nullptr;
    return;
  }
  btn_preview->setEnabled(true);
  // If the user has moved the focus elsewhere in the meantime, it stays there.
  if (_focus_while_previewing && QApplication::focusWidget() == _focus_while_previewing) {
    btn_preview->setFocus(Qt::OtherFocusReason);
  }
  _focus_while_previewing = nullptr;
}

void MainWindow::_start_preview_worker(PreviewWorker* worker) {
  connect(worker, &PreviewWorker::finished_ok, this, &MainWindow::_preview_done);
  connect(worker, &PreviewWorker::failed, this, &MainWindow::_preview_failed);
  // Released once its result slot has run: QThread::finished is queued after it.
  connect(worker, &QThread::finished, this, [this, worker] {
    // A finished worker can already have been replaced while this slot waited in the queue;
    // clearing the pointer unchecked would lose the newer worker.
    if (_preview_worker == worker) _preview_worker = nullptr;
    worker->deleteLater();
  });
  worker->start();
}

// Compares the file the worker was started for with the file selected now. Without a sender or
// without the property there is nothing to compare, and the result counts as current.
bool MainWindow::_result_is_stale() const {
  const QObject* worker = sender();
  if (worker == nullptr) return false;
  const QVariant computed_for = worker->property(WORKER_PATH_PROPERTY);
  if (!computed_for.isValid()) return false;
  const std::optional<QString> path = _current_path();
  return !path || *path != computed_for.toString();
}

void MainWindow::_video_preview_done(const cv::Mat& original, const cv::Mat& processed,
                                     const Detections& detections) {
  // Done for a stale result too: its key names its own file, so the detections help when the user
  // returns to it.
  _remember_detections(detections);
  _set_preview_running(false);
  const bool stale = _result_is_stale();
  if (!stale) {
    _compare_active = true;
    _preview_done_common(original, processed, detections);
  }
  // Runs for stale frames as well and is told so, since the frame worker has ended either way.
  _after_frame_result(stale);
}

// Builds the status text from three groups: objects the effect covers, objects excepted by the
// user's areas, and objects found but not ticked. It relies on _present having set _shown_exempt
// for the same result.
QString MainWindow::_detection_summary(const Detections& detections, const std::optional<cv::Mat>& image) {
  int excepted = 0;
  int partly_visible = 0;
  Detections counted = detections;
  const MaskSet* masks = _current_masks();
  if (image && masks != nullptr && masks->has_exceptions()) {
    counted = masks->active_detections(detections, image->cols, image->rows);
    // With 5 detections of which 3 remain active, 2 are reported as excepted.
    excepted = static_cast<int>(detections.size() - counted.size());
    // Judged by the grown frame: that is the region the effect covers, and
    // the protection area restores the original over any part of it.
    for (const Detection& d : _display_detections(counted, *image)) {
      if (masks->overlaps_protection(d.bbox, image->cols, image->rows)) ++partly_visible;
    }
  }
  // Found but switched off: known from the all-class result the sending worker was keyed by.
  const std::set<std::string> enabled = settings.enabled_classes();
  Detections unticked;
  std::optional<DetectionKey> key;
  if (auto* worker = qobject_cast<PreviewWorker*>(sender())) key = worker->cache_key;
  if (auto* frame_worker = qobject_cast<ScrubWorker*>(sender())) {
    key = frame_worker->cache_key;
    unticked = frame_worker->unticked;  // a frame of the plan: no cache entry
  }
  // Searched directly instead of through _cached_detections, so that writing a status text does
  // not change the eviction order.
  const auto all = key ? std::find_if(_detection_cache.begin(), _detection_cache.end(),
                                      [&](const auto& entry) { return entry.first == *key; })
                       : _detection_cache.end();
  if (all != _detection_cache.end()) {
    for (const Detection& d : all->second) {
      // Heads have no switch of their own; they follow the one for persons.
      if (!enabled.count(d.class_name == "head" ? std::string("person") : d.class_name)) unticked.push_back(d);
    }
  }
  QString text;
  // The order of the cases matters: if objects were found but left visible, the text must not
  // claim that nothing was detected. The last two cases tell "nothing among the ticked classes"
  // from "nothing at all".
  if (!counted.empty()) {
    text = T("Erkannt:") + " " + class_counts(counted);
  } else if (excepted != 0 || !_shown_exempt.empty() || !unticked.empty()) {
    text = nothing_anonymised_text(cmb_method->currentData().toString());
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

void MainWindow::_preview_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections) {
  _remember_detections(detections);
  _set_preview_running(false);
  // Checked only after the button is enabled again, otherwise a dropped result would leave it
  // disabled.
  if (_result_is_stale()) return;
  _compare_active = true;
  _preview_done_common(original, processed, detections);
}

// Returns one grown frame per detection in the same order; _present relies on that when it pairs
// frames with their source boxes by index.
Detections MainWindow::_display_detections(const Detections& detections, const cv::Mat& image) {
  const int height = image.rows;
  const int width = image.cols;
  Detections grown;
  grown.reserve(detections.size());
  for (const Detection& d : detections) {
    // The panel's padding of now, not the worker's copy: frames follow the slider at once.
    double padding = settings.padding_percent;
    // Added as percentage points to the slider value, not multiplied with it.
    if (d.class_name == "vehicle") padding += VEHICLE_EXTRA_PADDING_PERCENT;
    grown.push_back(Detection{d.class_id, d.class_name, d.confidence, expand_box(d.bbox, width, height, padding)});
  }
  return grown;
}

void MainWindow::_preview_done_common(const cv::Mat& original, const cv::Mat& processed,
                                      const Detections& detections) {
  // Only the first result of a new comparison centres the divider; later refreshes leave it where
  // the user dragged it.
  if (_reset_split) {
    _reset_split = false;
    preview->set_split(0.5);
  }
  // Must precede the summary, which reads the exempt heads stored here.
  _present(original, processed, detections);
  QString hint = T("Ziehe den Trenner");
  if (_video_preview) hint += QString::fromUtf8(" · ") + T("Zeitleiste oder ▶ Play");
  QString summary;
  const std::optional<QString> path = _current_path();
  const auto state = path ? _auto_state.find(*path) : _auto_state.end();
  // In this mode the class switches were off for the worker, so a detection summary would mislead.
  // A file without an entry counts as automatic.
  if (path && state != _auto_state.end() && !state->second) {
    summary = T("Manuelle Bereiche angewendet – „KI-Erkennung starten“ für die Automatik");
  } else {
    summary = _detection_summary(detections, original);
  }
  lbl_status->setText(summary + _exemption_note() + QString::fromUtf8(" · ") + hint);
}

void MainWindow::_preview_failed(const QString& message) {
  _set_preview_running(false);
  const bool frame = qobject_cast<ScrubWorker*>(sender()) != nullptr;
  // A failure for a file no longer shown is dropped like its result would be.
  const bool stale = _result_is_stale();
  if (!stale) lbl_status->setText(message);
  if (frame) _after_frame_result(stale);
  // The box comes last because it blocks until it is closed, and the follow-up for the frame
  // should not wait for the user.
  if (!stale) QMessageBox::warning(this, app_name(), message);
}

// Starting a running timer begins its interval anew, so a burst of edits or slider steps leads to
// one refresh after the last of them.
void MainWindow::_schedule_live_refresh() {
  const std::optional<QString> path = _current_path();
  if (!path || !engine) return;
  if (!_auto_state.count(*path)) {
    // The first edit decides: painted areas mean "by hand only", exceptions
    // alone make sense only against the automatic detection.
    const auto masks = _masks.find(*path);
    // An untouched file gets neither a refresh nor a flag and remains "never edited".
    if (masks == _masks.end() || masks->second.is_empty()) return;
    _auto_state[*path] = !masks->second.has_manual_areas();
  }
  // No comparison is on show yet, so the coming result should open with a centred divider.
  if (!_compare_active) _reset_split = true;
  _live_timer->start();
}

void MainWindow::_live_refresh() {
  if (!engine) return;
  const std::optional<QString> path = _current_path();
  if (!path) return;
  if (_video_preview) {
    _compare_active = true;
    const Settings s = _effective_settings(*path);
    const auto anchors = _anchors.find(*path);
    // Anchors need an analysis that fits the present settings. The current frame is refreshed
    // below whether or not one had to be started.
    if (anchors != _anchors.end() && !anchors->second.empty() && exemption_possible(s) &&
        !_valid_analysis(*path, s)) {
      _update_timeline_marks();
      _start_analysis(*path, s);
    }
    _on_scrub(preview->scrub_position());
    return;
  }
  if (_preview_worker != nullptr && _preview_worker->isRunning()) {
    _live_timer->start();  // one photo worker at a time; retried until it has ended
    return;
  }
  // Unlike the button's request, this uses the effective settings, so a file edited by hand only
  // runs with all class switches off.
  _preview_worker = _make_preview_worker(*path, _effective_settings(*path));
  _start_preview_worker(_preview_worker);
}

// Runs on the worker's own thread and reports through signals alone. Every path emits finished_ok
// or failed, because the slots behind them enable the preview button again.
void PreviewWorker::run() {
  try {
    cv::Mat image;
    if (_image) {
      image = *_image;
    } else if (is_image(platform::to_path(_path))) {
      image = load_image_bgr(platform::to_path(_path));
    } else if (is_video(platform::to_path(_path))) {
      image = detail::first_frame(_path);
    } else {
      emit failed(vandrell::tr(QString::fromUtf8(MSG_UNSUPPORTED)));
      return;
    }
    // Fills the detected member before finished_ok is emitted, so the receiving slot finds it
    // complete.
    const std::optional<Detections> given =
        detail::detections_for(_detections, cache_key, _settings, _engine.get(), image, detected);
    ProcessedImage result = process_image(image, _engine.get(), _settings, _masks ? &*_masks : nullptr, given);
    emit finished_ok(image, result.image, result.detections);
  } catch (const std::exception& error) {
    // An exception leaving run() would end the program. The detail goes to the log, and the user
    // gets a general message.
    std::cerr << "Preview of " << _path.toStdString() << " failed: " << error.what() << '\n';
    emit failed(T("Die Vorschau konnte nicht erstellt werden."));
  } catch (...) {
    std::cerr << "Preview of " << _path.toStdString() << " failed: unknown error\n";
    emit failed(T("Die Vorschau konnte nicht erstellt werden."));
  }
}

}  // namespace vandrell
