// The export buttons, the running batch and its reports.

#include "ui/export/export_panel.h"

#include "platform/file_manager.h"
#include "platform/platform.h"
#include "services/i18n.h"
#include "services/work_folder.h"
#include "ui/common/window_widgets.h"
#include "ui/common/window_workers.h"
#include "ui/common/work_state.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

namespace vandrell {

namespace {

// Progress bars count in int, frames in 64 bits. A total of 3,000,000,000 becomes 2,147,483,647
// instead of wrapping to a negative number, and a negative one becomes 0.
int clamp_to_int(qint64 value) {
  return static_cast<int>(std::clamp<qint64>(value, 0, INT_MAX));
}

}  // namespace

namespace detail {

// True if an export would leave the file as it is. Detection counts only if at least one class is
// enabled and the file does not switch it off. An unset auto_detect is not equal to false, so such
// a file follows the settings, as does one without any state (null).
bool nothing_to_anonymise(const Settings& settings, const FileState* file) {
  const bool detected = !settings.enabled_classes().empty() && !(file != nullptr && file->auto_detect == false);
  if (detected) return false;
  // With detection out, a single rectangle or stroke is enough to make the file worth processing.
  // Example: auto_detect false and one rectangle gives false here, the same file without the
  // rectangle gives true.
  return file == nullptr || (file->masks.rects.empty() && !file->masks.has_strokes());
}

}  // namespace detail

// Keeps references, so the strip, the settings panel and the engine host must outlive this object.
// No widget exists yet: build() has to run before any method that touches the controls.
ExportPanel::ExportPanel(const RoleContext& context, FileStrip& strip, SettingsPanel& panel, EngineHost& engine,
                         QObject* parent)
    : QObject(parent),
      _ctx(context),
      _strip(strip),
      _panel(panel),
      _engine(engine),
      _folder_opener(platform::show_folder) {}

// Creates the controls without a parent; they get one when they are added to a window's layout.
// Each stored value is put into its control before the change signal is connected, so filling them
// in does not report a change. What the controls ended up showing is handed to the settings panel
// once, at the end.
void ExportPanel::build(const Settings& settings) {
  _ui.btn_open_export_dir = new QPushButton(T("Zielordner öffnen"));
  _ui.btn_open_export_dir->setToolTip(T("Öffnet den Ordner, in den zuletzt exportiert wurde"));
  connect(_ui.btn_open_export_dir, &QPushButton::clicked, this, [this] { open_export_dir(); });
  _ui.btn_export = new QPushButton(T("Auswahl exportieren"));
  _ui.btn_export->setObjectName("primary");
  _ui.btn_export->setToolTip(T("Verarbeitet und exportiert die angehakten Dateien"));
  connect(_ui.btn_export, &QPushButton::clicked, this, [this] { export_selected(); });
  _ui.btn_export_all = new QPushButton(T("Alle exportieren"));
  _ui.btn_export_all->setToolTip(T("Verarbeitet und exportiert alle Dateien in der Liste"));
  connect(_ui.btn_export_all, &QPushButton::clicked, this, [this] { export_all(); });
  _ui.btn_cancel = new QPushButton(T("Abbrechen"));
  connect(_ui.btn_cancel, &QPushButton::clicked, this, [this] { cancel_export(); });
  // There is nothing to cancel at first; set_busy() switches this button from here on.
  _ui.btn_cancel->setEnabled(false);

  _ui.chk_metadata = new QCheckBox(T("Aufnahmedaten übernehmen (GPS, Datum)"));
  _ui.chk_metadata->setChecked(settings.keep_metadata);
  _ui.chk_metadata->setToolTip(
      T("Übernimmt GPS-Ort, Aufnahmedatum und Kameramodell aus der Originaldatei in den Export"));
  connect(_ui.chk_metadata, &QCheckBox::toggled, &_panel, &SettingsPanel::metadata_toggled);
  const QString info_metadata = T(
      "Fotos und Videos tragen unsichtbare Aufnahmedaten. Mit Haken werden sie in den Export übernommen:\n\n"
      "• GPS-Koordinaten (Aufnahmeort)\n• Aufnahmedatum und -uhrzeit\n• Kamera- bzw. Handymodell und "
      "Aufnahme-Einstellungen\n\nOhne Haken enthalten die exportierten Dateien nichts davon.\n\nAchtung: "
      "GPS-Koordinaten verraten den Aufnahmeort – zum Beispiel die eigene Wohnadresse. Unkenntlich gemachte Personen "
      "schützen davor nicht. Für Veröffentlichungen im Internet ist „ohne Haken“ die sichere Wahl.\n\nWas das Bild selbst "
      "beschreibt, bleibt immer erhalten: die 360°-Angaben von Rundum-Fotos und -Videos (ohne Kamera- und "
      "Softwarenamen) und das Farbprofil.\n\nDas in Fotos eingebettete Kamera-Vorschaubild wird immer entfernt – es "
      "würde sonst das unveränderte Original zeigen.");
  _ui.btn_metadata_info = _panel.info_button(T("Aufnahmedaten übernehmen (GPS, Datum)"), info_metadata);

  _ui.cmb_image_quality = new QComboBox;
  // The second argument is the value that is stored and compared; the translated label is for
  // display only and may change with the language.
  _ui.cmb_image_quality->addItem(T("Wie Original"), QString::fromUtf8(IMAGE_QUALITY_ORIGINAL));
  _ui.cmb_image_quality->addItem(T("Hoch (größer)"), QStringLiteral("hoch"));
  _ui.cmb_image_quality->addItem(T("Klein (kleiner)"), QStringLiteral("klein"));
  select_by_data(_ui.cmb_image_quality, settings.image_quality);
  connect(_ui.cmb_image_quality, &QComboBox::currentIndexChanged, this,
          [this] { _panel.set_image_quality(_ui.cmb_image_quality->currentData().toString()); });
  auto* no_wheel = new NoWheel(this);
  _ui.cmb_image_quality->installEventFilter(no_wheel);
  const QString info_image_quality = T(
      "Wie stark exportierte Fotos komprimiert werden. Betrifft nur die Dateigröße, nicht die Anonymisierung.\n\n"
      "• Wie Original – speichert mit denselben Kompressions-einstellungen wie die Quelldatei. Der Export ist dann "
      "etwa so groß wie das Original. Empfohlen.\n• Hoch – speichert in hoher Qualität neu. Bei stark "
      "komprimierten Quellen wird die Datei dadurch deutlich größer, ohne sichtbar besser zu werden.\n• Klein – "
      "speichert stärker komprimiert und spart Platz, sichtbar vor allem bei Bildschirmgrößen.\n\nVideos und "
      "PNG-Dateien sind davon nicht betroffen.");
  _ui.cmb_image_quality->setToolTip(info_image_quality);
  _ui.lbl_image_quality = new QLabel(T("Bildqualität:"));
  _ui.lbl_image_quality->setObjectName("sectionLabel");
  _ui.btn_image_quality_info = _panel.info_button(T("Bildqualität"), info_image_quality);
  // The settings follow what the two controls show, a stored quality they do not offer included.
  _panel.take_photo_settings(keep_metadata(), image_quality());
}

bool ExportPanel::keep_metadata() const { return _ui.chk_metadata->isChecked(); }

// Reads the stored value of the entry, not its label. Without a current entry this is an empty
// string.
QString ExportPanel::image_quality() const { return _ui.cmb_image_quality->currentData().toString(); }

// Brings the controls in line with settings that changed elsewhere. The signals are connected by
// now, so a value that differs from the one shown is also reported back to the settings panel.
void ExportPanel::show_photo_settings(bool keep_metadata, const QString& image_quality) {
  _ui.chk_metadata->setChecked(keep_metadata);
  // findData() gives -1 for a quality that is not on offer; max() turns that into 0, the first
  // entry, rather than leaving the box blank.
  _ui.cmb_image_quality->setCurrentIndex(std::max(0, _ui.cmb_image_quality->findData(image_quality)));
}

// ---- batch export ----
QStringList ExportPanel::selected_paths() const {
  // The tick lives in the item's ROLE_SELECTED data and the path in Qt::UserRole. The result keeps
  // the order of the strip, which becomes the order of the batch.
  QStringList paths;
  for (const QListWidgetItem* item : _strip.items()) {
    if (item->data(ROLE_SELECTED).toBool()) paths << item->data(Qt::UserRole).toString();
  }
  return paths;
}

// Refreshes the count and the state of the button for ticked files, so it is needed after every
// change of ticks. The button for all files does not depend on ticks and is left to set_busy().
void ExportPanel::update_export_buttons() {
  const int n = static_cast<int>(selected_paths().size());
  _ui.btn_export->setText(vandrell::trf("Auswahl exportieren ({n})", {{"n", n}}));
  // Disabled while a job runs, as pressing it then would do nothing.
  _ui.btn_export->setEnabled(n > 0 && !_export_active && !_ctx.work->analysing());
}

void ExportPanel::update_open_export_dir() {
  const QString dir = _panel.settings().last_export_dir;
  // A remembered folder may have been deleted or unplugged since the last export, so having a path
  // is not enough.
  _ui.btn_open_export_dir->setEnabled(!dir.isEmpty() && QFileInfo(dir).isDir());
}

// Checks the folder again instead of relying on the button's state, as it can vanish between the
// last update and the click.
void ExportPanel::open_export_dir() {
  const QString folder = _panel.settings().last_export_dir;
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
    // The opener reports whether the folder was handed over; only a false leads to the message
    // with the path.
    if (_folder_opener(folder)) return;
    // No file manager took it: the path at least, to be copied.
    const QString shown = QDir::toNativeSeparators(folder);
    _ctx.status->setText(vandrell::tr("Der Zielordner konnte nicht geöffnet werden.") + " " + shown);
    QMessageBox box(QMessageBox::Warning, APP_NAME,
                    vandrell::tr("Der Zielordner konnte nicht geöffnet werden. Er liegt hier:") + "\n\n" + shown,
                    QMessageBox::Ok, _ctx.window);
    // Plain text keeps a path containing "&" or "<" readable and copyable exactly as it is.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
    return;
  }
  // Reached when the folder is unset or gone: the button is brought up to date before the message
  // blocks.
  update_open_export_dir();
  QMessageBox::information(_ctx.window, APP_NAME,
                           vandrell::tr("Es gibt noch keinen Zielordner. Exportiere zuerst eine Datei."));
}

void ExportPanel::export_selected() {
  const QStringList paths = selected_paths();
  // An empty list has no ticked files either, so it is tested first; otherwise the user would be
  // told to tick files that are not there.
  if (_strip.items().empty()) {
    QMessageBox::information(_ctx.window, APP_NAME, vandrell::tr("Bitte füge zuerst Dateien hinzu."));
    return;
  }
  if (paths.isEmpty()) {
    QMessageBox::information(_ctx.window, APP_NAME, vandrell::tr("Bitte hake zuerst Dateien an."));
    return;
  }
  start_export(paths);
}

// Takes every file in the list whatever its tick; past that it goes the same way as
// export_selected().
void ExportPanel::export_all() {
  QStringList paths;
  for (const QListWidgetItem* item : _strip.items()) paths << item->data(Qt::UserRole).toString();
  if (paths.isEmpty()) {
    QMessageBox::information(_ctx.window, APP_NAME, vandrell::tr("Bitte füge zuerst Dateien hinzu."));
    return;
  }
  start_export(paths);
}

// Runs in two halves. Up to the check for room, each return leaves the state of the batch
// untouched, so the user can back out of the question or the folder dialog. After it the batch is
// recorded, the controls are locked, the per-file choices are gathered and the worker starts.
void ExportPanel::start_export(const QStringList& paths) {
  if (paths.isEmpty()) return;
  if (!_engine.require_engine()) return;
  if (export_running()) return;
  if (_ctx.work->analysing()) return;
  // Nothing chosen to anonymise is said before the folder is asked for, not
  // found out from copies that look anonymised by their names.
  const QStringList unchanged = unchanged_paths(paths);
  if (!unchanged.isEmpty() && !confirm_unchanged(static_cast<int>(unchanged.size()), static_cast<int>(paths.size())))
    return;

  const QFileInfo first(paths.first());
  const QString beside = first.absolutePath();
  // The dialog opens beside the first source file. If that folder no longer exists, it opens in
  // the last export folder instead.
  const QString start_dir = QFileInfo(beside).isDir() ? beside : _panel.settings().last_export_dir;
  QFileDialog dialog(_ctx.window, vandrell::tr("Exportordner wählen"), start_dir);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // The button the guide names, whatever the platform's dialog would call it.
  dialog.setLabelText(QFileDialog::Accept, vandrell::tr("Ordner auswählen"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString folder = dialog.selectedFiles().first();
  if (folder.isEmpty()) return;
  // What killed exports left here goes first; then a folder that cannot take
  // the batch is said at once, not file by file.
  const std::filesystem::path export_folder = platform::to_path(folder);
  remove_stale_staging_folders(export_folder);
  std::vector<std::filesystem::path> sources;
  for (const QString& path : paths) sources.push_back(platform::to_path(path));
  // A filled optional holds the message for the user; an empty one lets the export go on.
  if (const std::optional<QString> problem = batch_room_problem(export_folder, sources)) {
    QMessageBox::warning(_ctx.window, APP_NAME, *problem);
    return;
  }

  _panel.set_last_export_dir(folder);
  update_open_export_dir();
  // Collected once for the whole batch: the worker is given this object, not the panel.
  const Settings worker_settings = _panel.collect_settings();

  // Has to come before the next lines: it empties _export_unchanged, which is filled just below,
  // and sets _export_active, which set_busy() reads to lock the photo settings.
  mark_export_items(paths);
  _export_unchanged = std::set<QString>(unchanged.begin(), unchanged.end());
  // A file with detection off and no area of its own is in both groups. Dropping it from the
  // manual ones means the final report counts it once, as unchanged, and not also as done with
  // manual areas.
  for (const QString& path : unchanged) _export_manual_only.erase(path);
  set_busy(true);
  _ctx.progress->setVisible(true);
  // The bar counts files at first; export_file_progress() switches it to frames while a file
  // reports them.
  _ctx.progress->setRange(0, clamp_to_int(paths.size()));
  _ctx.progress->setValue(0);

  // Gathers what the session knows per file into maps for the worker. A file without masks,
  // detection choice, anchors or range is left out of the map in question. All files of the
  // session are looked at, not just those in the batch.
  MasksByPath masks_by_path;
  AutoByPath auto_by_path;
  AnchorsByPath anchors_by_path;
  RangesByPath ranges_by_path;
  for (const auto& [path, file] : _ctx.session->files()) {
    if (!file.masks.is_empty()) masks_by_path.emplace(path, file.masks);
    if (file.auto_detect) auto_by_path.emplace(path, *file.auto_detect);
    if (!file.anchors.empty()) anchors_by_path.emplace(path, file.anchors);
    if (file.range) ranges_by_path.emplace(path, *file.range);
  }
  AnalysesByPath analyses_by_path;
  for (const auto& [path, analysis] : _ctx.session->analyses()) analyses_by_path.insert_or_assign(path, analysis);

  // The previous worker has finished (checked above); the new one takes its place.
  release_worker(_export_worker);
  _export_worker = new ExportWorker(paths, folder, _engine.engine(), worker_settings, std::move(masks_by_path),
                                    std::move(auto_by_path), this, std::move(anchors_by_path),
                                    std::move(analyses_by_path), std::move(ranges_by_path));
  // The connections are made before start(), so no early report is lost. Queued delivery runs the
  // slots from the event loop of this object's thread, where widgets may be touched, and keeps the
  // reports in the order they were sent.
  connect(_export_worker, &ExportWorker::file_started, this, &ExportPanel::export_file_started,
          Qt::QueuedConnection);
  connect(_export_worker, &ExportWorker::file_progress, this, &ExportPanel::export_file_progress,
          Qt::QueuedConnection);
  connect(_export_worker, &ExportWorker::file_done, this, &ExportPanel::export_file_done, Qt::QueuedConnection);
  connect(_export_worker, &ExportWorker::file_failed, this, &ExportPanel::export_file_failed,
          Qt::QueuedConnection);
  connect(_export_worker, &ExportWorker::all_done, this, &ExportPanel::export_all_done, Qt::QueuedConnection);
  _export_worker->start();
}

// Picks the files for which the export would change nothing, in the order given. A path the
// session does not know is judged by the settings alone.
QStringList ExportPanel::unchanged_paths(const QStringList& paths) {
  // The ticks as they stand, read without storing anything: the user may still cancel.
  const Settings settings = _panel.with_ticked_classes(_panel.settings());
  QStringList unchanged;
  for (const QString& path : paths) {
    if (detail::nothing_to_anonymise(settings, _ctx.session->find(path))) unchanged << path;
  }
  return unchanged;
}

// Asks before files are copied as they are. With 5 of 5 files the first text is used, with 2 of 5
// the second, which names both numbers.
bool ExportPanel::confirm_unchanged(int unchanged, int total) {
  const QString text =
      unchanged == total
          ? vandrell::trf("{n} Datei(en) würden unverändert kopiert: Es ist nichts zum Anonymisieren gewählt – keine "
                          "Klasse wird erkannt (Personen, Fahrzeuge, Zweiräder), und es gibt keinen eigenen "
                          "Bereich.\n\nTrotzdem exportieren?",
                          {{"n", unchanged}})
          : vandrell::trf("{n} von {total} Dateien würden unverändert kopiert: In ihnen ist nichts zum Anonymisieren "
                          "gewählt – keine Klasse wird erkannt, und es gibt keinen eigenen Bereich.\n\nTrotzdem "
                          "exportieren?",
                          {{"n", unchanged}, {"total", total}});
  // No is the default button, so pressing Enter without reading does not start the export.
  const auto answer = QMessageBox::question(_ctx.window, APP_NAME, text, QMessageBox::Yes | QMessageBox::No,
                                            QMessageBox::No);
  return answer == QMessageBox::Yes;
}

// Sets up the records of a new batch and clears those of the last one. The worker's reports name a
// file by its position in `paths`, so _export_items and _export_paths must both keep that order
// and length.
void ExportPanel::mark_export_items(const QStringList& paths) {
  std::map<QString, QListWidgetItem*> item_by_path;
  for (QListWidgetItem* item : _strip.items()) item_by_path.emplace(item->data(Qt::UserRole).toString(), item);
  _export_items.clear();
  for (const QString& path : paths) {
    auto it = item_by_path.find(path);
    // A path without an item still gets a null entry. Skipping it would shift the files after it,
    // and their results would land on the wrong items.
    _export_items.push_back(it == item_by_path.end() ? nullptr : it->second);
  }
  _export_paths = paths;
  _cancel_requested = false;
  _export_notes.clear();
  _export_manual_only.clear();
  _export_manual_done = 0;
  _export_unchanged.clear();
  _export_unchanged_done = 0;
  for (const QString& path : paths) {
    const FileState* file = _ctx.session->find(path);
    // Only an explicit false counts as manual; a file that leaves the choice unset follows the
    // settings and is not listed.
    if (file != nullptr && file->auto_detect == false) _export_manual_only.insert(path);
  }
  // Marks from an earlier export would otherwise pass for results of this one.
  for (QListWidgetItem* item : _export_items) {
    if (item != nullptr) item->setData(ROLE_STATUS, QString());
  }
  _export_active = true;
}

// Tells whether the worker's thread is running. _export_active covers a longer span: from
// mark_export_items() until export_ended(), so it also holds before the thread starts and while
// its last reports wait.
bool ExportPanel::export_running() const { return _export_worker != nullptr && _export_worker->isRunning(); }

// `starting` is true when a job is about to begin. At that point the export's worker is not
// running yet, so the flag makes the controls busy at once.
void ExportPanel::set_busy(bool starting) {
  // Export and analysis share the switch: the one that ends first must not
  // take the cancel button and the progress bar from the one still running.
  const bool busy = starting || _ctx.work->busy();
  for (QPushButton* button : {_ui.btn_export, _ui.btn_export_all}) button->setEnabled(!busy);
  emit busy_changed(starting, busy);
  // What the export writes is fixed at its start: the two photo settings beside
  // its buttons wait for it, so nothing seems to change the running export.
  _ui.chk_metadata->setEnabled(!_export_active);
  _ui.cmb_image_quality->setEnabled(!_export_active);
  _ui.btn_cancel->setEnabled(busy);
  if (!busy) {
    // Once nothing runs, the button for ticked files needs a second look: the loop above enabled
    // it without regard to the number of ticks.
    _ctx.progress->setVisible(false);
    update_export_buttons();
  }
}

void ExportPanel::export_ended() {
  // Cleared first, because set_busy() and update_export_buttons() read it; with the flag still
  // set, the photo settings and the export button would stay disabled.
  _export_active = false;
  _ctx.status->set_job(QStringLiteral("export"), QString());
  set_busy(false);
  // A range of 0 to 0 makes the bar show movement without a percentage, in place of the finished
  // export's scale.
  if (_ctx.work->analysing()) _ctx.progress->setRange(0, 0);  // the analysis' next report sets its own scale
  // Items taken out of the list during the export were kept for its duration; the last report is
  // in, so they can go.
  _removed_export_items.clear();
  emit export_finished();
}

// The index counts from 0: index 2 of 5 files reads as 3/5, while the bar stands at 2, the number
// of files already dealt with. After a cancel the text is left alone, so a report still in the
// queue cannot replace the notice.
void ExportPanel::export_file_started(int index, const QString& name) {
  const int total = static_cast<int>(_export_items.size());
  // The job's line stays in the status line until the export ends, whatever is said meanwhile.
  if (!_cancel_requested) {
    _ctx.status->set_job(QStringLiteral("export"),
                       vandrell::trf("Verarbeite {current}/{total}: {name}",
                                     {{"current", index + 1}, {"total", total}, {"name", name}}));
    _ctx.status->setText(QString());
  }
  // Back to counting files, as the file before may have left the bar on its own number of frames.
  _ctx.progress->setRange(0, total);
  _ctx.progress->setValue(index);
}

void ExportPanel::export_file_progress(qint64 frame, qint64 total) {
  // Without a known total there is nothing to scale by, and the bar stays on the count of files.
  if (total <= 0) return;
  const int maximum = clamp_to_int(total);
  if (_ctx.progress->maximum() != maximum) _ctx.progress->setRange(0, maximum);
  // QProgressBar ignores values beyond its range, so frame 101 of an expected 100 is shown as 100
  // instead of being dropped.
  _ctx.progress->setValue(std::min(clamp_to_int(frame), maximum));
}

// Finds the list item for a position in the batch, or null if it is no longer in the list or never
// was. Callers must expect null, since files can be removed while the export runs.
QListWidgetItem* ExportPanel::_export_item(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= _export_items.size()) return nullptr;
  QListWidgetItem* entry = _export_items[static_cast<size_t>(index)];
  if (entry == nullptr) return nullptr;
  // Only compare the stored pointer: an item removed since the start is gone,
  // and a new item may sit at its old address, so the path must match too.
  for (QListWidgetItem* item : _strip.items()) {
    if (item != entry) continue;
    const bool paths_known = static_cast<size_t>(_export_paths.size()) == _export_items.size();
    if (paths_known && item->data(Qt::UserRole).toString() != _export_paths[index]) return nullptr;
    return item;
  }
  return nullptr;
}

// Records the result of one finished file: remarks go to the status line and are collected for the
// final report, the mark and the tooltip go to the item.
void ExportPanel::export_file_done(int index, const QString&, bool first_page_only, qint64 damaged_frames,
                                   int video_tracks_left_out) {
  // value() gives an empty string for a position outside the batch, where the index operator would
  // not be allowed.
  const QString name = QFileInfo(_export_paths.value(index)).fileName();
  QStringList notes;
  if (first_page_only) notes << vandrell::trf(MSG_FIRST_PAGE_ONLY, {{"name", name}});
  if (damaged_frames > 0) {
    notes << vandrell::trf(MSG_DAMAGED_FRAMES, {{"name", name}, {"count", static_cast<long long>(damaged_frames)}});
  }
  if (video_tracks_left_out > 0) {
    notes << vandrell::trf(MSG_VIDEO_TRACKS_LEFT_OUT, {{"name", name}, {"count", video_tracks_left_out}});
  }
  // Counted before the item is looked up, so a file removed from the list in the meantime still
  // appears in the totals.
  if (_export_manual_only.count(_export_paths.value(index))) ++_export_manual_done;
  const bool unchanged = _export_unchanged.count(_export_paths.value(index)) != 0;
  if (unchanged) ++_export_unchanged_done;
  const QString note = notes.join(' ');
  if (!note.isEmpty()) {
    _export_notes << notes;
    _ctx.status->setText(note);
  }
  if (QListWidgetItem* item = _export_item(index)) {
    item->setData(ROLE_STATUS, unchanged ? QStringLiteral("unchanged") : QStringLiteral("done"));
    if (unchanged) {
      // The tooltip starts with the line about the unchanged copy; remarks on the file, if there
      // are any, follow on a line of their own.
      item->setToolTip((QStringList{vandrell::tr("Unverändert exportiert – nichts zum Anonymisieren gewählt.")} +
                        (note.isEmpty() ? QStringList{} : QStringList{note}))
                           .join('\n'));
    } else if (!note.isEmpty()) {
      item->setToolTip(note);
    }
    _strip.repaint_marks();
  }
}

// Puts the reason on the item, where the final message sends the user to look. Nothing is counted
// here: the number of failures comes with export_all_done().
void ExportPanel::export_file_failed(int index, const QString& message) {
  if (QListWidgetItem* item = _export_item(index)) {
    item->setData(ROLE_STATUS, QStringLiteral("failed"));
    item->setToolTip(message);
    _strip.repaint_marks();
  }
}

void ExportPanel::export_all_done(int ok, int failed, bool cancelled) {
  // Its last report: the worker and the engine it holds go now, not at the next export.
  release_worker(std::exchange(_export_worker, nullptr));
  // Comes before the message boxes below, which block until they are closed; the controls would
  // otherwise look busy behind them.
  export_ended();
  // Files written without the automatic detection are said, not left to be
  // noticed; so are files written as they are, nothing anonymised in them.
  QStringList manual_line;
  // Counts files that were really written, not those planned: of three manual files in a batch
  // cancelled after the first, one is reported.
  if (_export_manual_done > 0) {
    manual_line << vandrell::trf("{n} davon nur mit manuellen Bereichen, ohne automatische Erkennung.",
                                 {{"n", _export_manual_done}});
  }
  if (_export_unchanged_done > 0) {
    manual_line << vandrell::trf("{n} davon unverändert – nichts zum Anonymisieren gewählt.",
                                 {{"n", _export_unchanged_done}});
  }
  // A cancelled export gets a status line but no message box, as the user asked for the end.
  // Otherwise the remarks on single files go only to the status line, while the box keeps to the
  // totals.
  if (cancelled) {
    _ctx.status->setText((QStringList{vandrell::tr("Export abgebrochen.")} + manual_line).join(' '));
  } else if (failed == 0) {
    _ctx.status->setText((QStringList{vandrell::tr(MSG_EXPORT_DONE)} + manual_line + _export_notes).join(' '));
    QMessageBox::information(_ctx.window, APP_NAME,
                             (QStringList{vandrell::tr(MSG_EXPORT_DONE),
                                          vandrell::trf("{count} Datei(en) exportiert.", {{"count", ok}})} +
                              manual_line)
                                 .join('\n'));
  } else {
    const QString summary =
        vandrell::tr(MSG_EXPORT_DONE) + " " +
        vandrell::trf("{ok} erfolgreich, {failed} mit Fehlern.", {{"ok", ok}, {"failed", failed}});
    _ctx.status->setText((QStringList{summary} + manual_line + _export_notes).join(' '));
    QMessageBox::warning(_ctx.window, APP_NAME,
                         (QStringList{vandrell::trf("{ok} Datei(en) exportiert, {failed} fehlgeschlagen.\nDen Grund "
                                                    "zeigt der Tooltip der Datei in der Dateiliste.",
                                                    {{"ok", ok}, {"failed", failed}})} +
                          manual_line)
                             .join('\n'));
  }
}

// Asks the worker to stop and returns without waiting. The controls are released later, when
// export_all_done() arrives.
void ExportPanel::cancel_export() {
  // What is being cancelled no longer runs on: its line gives way to the cancel.
  if (export_running()) {
    _export_worker->cancel();
    // Reports of started files may still be queued; this flag keeps export_file_started() from
    // writing over the notice below.
    _cancel_requested = true;
    _ctx.status->set_job(QStringLiteral("export"), QString());
    _ctx.status->setText(vandrell::tr("Wird abgebrochen…"));
  }
  // The one cancel button ends the analysis too.
  emit cancel_requested();
}

// To be asked when an item leaves the list. True means the item belongs to the running batch and
// is now kept here until export_ended(); false means the panel has no claim on it.
bool ExportPanel::keep_if_held(QListWidgetItem* item) {
  if (!_export_active || std::find(_export_items.begin(), _export_items.end(), item) == _export_items.end()) return false;
  _removed_export_items.emplace_back(item);
  return true;
}

}  // namespace vandrell
