// The window: its roles built, laid out and wired, its menus, its style and its end.

#include "ui/shell/main_window.h"

#include "platform/stop_signals.h"
#include "services/i18n.h"
#include "ui/common/role_context.h"
#include "ui/common/system_texts.h"
#include "ui/common/window_widgets.h"
#include "ui/common/work_state.h"
#include "ui/export/export_panel.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/persons/person_picker.h"
#include "ui/preview/preview_pane.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"
#include "ui/shell/help_menu.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace vandrell {

namespace {

// The window's end waits for all its workers together, told to stop, this
// long from the close before it leaves without them...
constexpr std::chrono::milliseconds WORKERS_END_WITHIN{5000};

// ... and ends their FFmpeg children when they still run this long after it.
constexpr std::chrono::milliseconds WORKERS_CHILDREN_ENDED_AFTER{3000};

}  // namespace

namespace detail {

QSize initial_window_size(const std::optional<QSize>& available) {
  int width = 1460;
  int height = 820;
  if (available) {
    width = std::min(1460, available->width() - 40);
    height = std::min(820, available->height() - 80);
  }
  return {std::max(920, width), std::max(560, height)};
}

}  // namespace detail

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Where no window manager holds the minimum size, the window takes it back:
  // below it labels are cut and the status overlaps the file strip.
  if (size().expandedTo(minimumSize()) != size()) {
    QTimer::singleShot(0, this, [this] { resize(size().expandedTo(minimumSize())); });
  }
}

MainWindow::MainWindow(WindowOptions options)
    : QMainWindow(nullptr),
      _options(std::move(options)),
      _work([this] { return p_.exporter != nullptr && p_.exporter->active(); },
            [this] { return p_.persons != nullptr && p_.persons->active(); }),
      _session(std::make_unique<FileSession>()) {
  setWindowTitle(QString::fromUtf8(APP_NAME) + " " + QString::fromUtf8(APP_VERSION));
  std::optional<QSize> area;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect geometry = screen->availableGeometry();
    if (!geometry.isNull()) area = geometry.size();
  }
  resize(detail::initial_window_size(area));
  setMinimumSize(920, 560);
  setAcceptDrops(true);

  // The status line and its bar are laid out with the rest; every role writes to them.
  auto* status = new StatusLabel(vandrell::tr(MSG_START_HINT));
  status->setObjectName("sectionLabel");
  auto* progress = new QProgressBar;
  progress->setVisible(false);
  progress->setFixedWidth(220);
  const RoleContext context{this, &_work, status, progress, _session.get()};

  // Each role is built after the peers it asks; what it tells others goes by its signals.
  p_.window = this;
  p_.work = &_work;
  p_.status = status;
  p_.progress = progress;
  p_.session = _session.get();
  p_.panel = new SettingsPanel(context, Settings::load(), this);
  p_.engine = new EngineHost(context, *p_.panel, this);
  // An item taken out of the strip lives on while the running export still writes its marks.
  p_.strip = new FileStrip(
      context, [this](QListWidgetItem* item) { return p_.exporter != nullptr && p_.exporter->keep_if_held(item); }, this);
  p_.player = new VideoPlayer(context, _canvas, *p_.strip, *p_.panel, *p_.engine);
  p_.persons = new PersonPicker(context, _canvas, *p_.player, *p_.strip, *p_.panel, *p_.engine, this);
  p_.pane = new PreviewPane(context, _canvas, *p_.player, *p_.persons, *p_.strip, *p_.panel, *p_.engine, this);
  p_.exporter = new ExportPanel(context, *p_.strip, *p_.panel, *p_.engine, this);
  _help = new HelpMenu(context, *p_.panel, *p_.engine, this);

  _build_menu();
  _build_ui();
  _connect_roles();
  // Buttons and check boxes take the keyboard focus by Tab only: a click must
  // not leave a focus ring on them, so the ring always means the keyboard.
  for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
    if (button->focusPolicy() == Qt::StrongFocus) button->setFocusPolicy(Qt::TabFocus);
  }
  _apply_style();
  p_.exporter->update_open_export_dir();
  p_.engine->load_engine();
}

MainWindow::~MainWindow() {
  // A QThread destroyed while it runs takes the process down. The engine
  // loader and the update check end by themselves within their time-outs;
  // the others were stopped at close or finish their one job.
  p_.strip->remove_clipboard_files();  // also when the window goes without a close
  if (_end_workers()) return;
  // A worker that does not end (a read that nothing interrupts) must not
  // keep the program: it leaves without waiting; what an export left in the
  // temporary folder is cleared at the next start.
  std::cerr << "Vandrell: a background task did not end; leaving without it" << std::endl;
  const int signal = platform::stop_signal();
  std::_Exit(signal != 0 ? 128 + signal : 1);
}

bool MainWindow::_end_workers() {
  // Set by the first call: a close and the window's end share it.
  if (!_workers_end) _workers_end = detail::WorkersEnd::from_now(WORKERS_CHILDREN_ENDED_AFTER, WORKERS_END_WITHIN);
  // Not waited for: it ends its read and deletes itself.
  p_.pane->cancel_video_open();
  std::vector<QThread*> running;
  // Each role owns the workers it starts: all are told to stop at once.
  for (QThread* worker : findChildren<QThread*>()) {
    if (!worker->isRunning()) continue;
    worker->requestInterruption();
    if (auto* exporter = qobject_cast<ExportWorker*>(worker)) exporter->cancel();
    if (auto* analysis = qobject_cast<AnalysisWorker*>(worker)) analysis->cancel();
    running.push_back(worker);
  }
  const bool ended = detail::end_workers(running, *_workers_end);
  // All ended: whatever runs later (a window shown again) has a deadline of its own.
  if (ended) _workers_end.reset();
  return ended;
}

void MainWindow::close_without_asking() {
  _close_unasked = true;
  close();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Return and Enter press the focused button, as Space does; a push button
  // outside a dialog passes them on to here.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  auto* button = qobject_cast<QAbstractButton*>(focusWidget());
  const bool pressable = qobject_cast<QPushButton*>(button) != nullptr || qobject_cast<QToolButton*>(button) != nullptr;
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && pressable && button->isEnabled() && button->isVisible()) {
    button->animateClick();
    event->accept();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (p_.exporter->export_running()) {
    const auto answer = _close_unasked ? QMessageBox::Yes
                                       : QMessageBox::question(this, QString::fromUtf8(APP_NAME),
                                                               T("Ein Export läuft noch. Wirklich beenden?"),
                                                               QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) {
      event->ignore();
      return;
    }
  }
  // Its analysis ends with the window, and nothing is said of it any more.
  p_.persons->drop_file(std::nullopt);
  // The export, the thumbnails, the analysis and every other worker are
  // cancelled together and waited for until one deadline; those still at
  // work then are left to the window's end, which leaves without them.
  _end_workers();
  p_.panel->collect_settings();
  p_.strip->remove_clipboard_files();
  event->accept();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData() != nullptr && event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void MainWindow::dropEvent(QDropEvent* event) {
  QStringList paths;
  if (event->mimeData() != nullptr) {
    for (const QUrl& url : event->mimeData()->urls()) paths << url.toLocalFile();  // empty for a web link
  }
  p_.strip->add_files(paths);
}

// ---------------------------------------------------------------- menus
void MainWindow::_build_menu() {
  _build_file_menu();
  _build_settings_menu();
  _build_video_menu();
  _help->build(menuBar()->addMenu(T("&Hilfe")), _options.packaged.value_or(is_packaged_app()));
}

void MainWindow::_build_file_menu() {
  QMenu* file_menu = menuBar()->addMenu(T("&Datei"));
  auto* act_add = new QAction(T("Dateien hinzufügen…"), this);
  connect(act_add, &QAction::triggered, this, [this] { p_.strip->choose_files(); });
  file_menu->addAction(act_add);
  auto* act_paste = new QAction(T("Aus Zwischenablage einfügen"), this);
  act_paste->setShortcut(QKeySequence(QStringLiteral("Ctrl+V")));
  connect(act_paste, &QAction::triggered, this, [this] { p_.strip->paste_from_clipboard(); });
  file_menu->addAction(act_paste);
  p_.strip->set_add_actions(act_add, act_paste);
  auto* act_clear = new QAction(T("Liste leeren"), this);
  connect(act_clear, &QAction::triggered, this, [this] { p_.strip->ask_clear_files(); });
  file_menu->addAction(act_clear);
  file_menu->addSeparator();
  auto* act_quit = new QAction(T("Beenden"), this);
  connect(act_quit, &QAction::triggered, this, [this] { close(); });
  file_menu->addAction(act_quit);
}

void MainWindow::_build_settings_menu() {
  QMenu* settings_menu = menuBar()->addMenu(T("&Einstellungen"));
  QMenu* theme_menu = settings_menu->addMenu(T("Erscheinungsbild"));
  _theme_group = new QActionGroup(this);
  const std::vector<std::pair<QString, QString>> themes = {
      {T("Dunkel"), "dark"}, {T("Hell"), "light"}, {T("System folgen"), "system"}};
  for (const auto& [text, mode] : themes) {
    auto* action = new QAction(text, this);
    action->setCheckable(true);
    action->setData(mode);
    action->setChecked(p_.panel->settings().theme == mode);
    _theme_group->addAction(action);
    connect(action, &QAction::triggered, this, [this, mode = mode] { set_theme(mode); });
    theme_menu->addAction(action);
  }
  QMenu* lang_menu = settings_menu->addMenu(T("Sprache"));
  _lang_group = new QActionGroup(this);
  const std::vector<std::pair<QString, QString>> languages = {
      {auto_language_label(), "auto"}, {QStringLiteral("Deutsch"), "de"}, {QStringLiteral("English"), "en"}};
  for (const auto& [text, code] : languages) {
    auto* action = new QAction(text, this);
    action->setCheckable(true);
    action->setChecked(p_.panel->settings().language == code);
    _lang_group->addAction(action);
    connect(action, &QAction::triggered, this, [this, code = code] { p_.panel->choose_language(code); });
    lang_menu->addAction(action);
  }
  auto* act_suffix = new QAction(T("Namenszusatz für Exporte…"), this);
  connect(act_suffix, &QAction::triggered, this, [this] { p_.panel->choose_export_suffix(); });
  settings_menu->addAction(act_suffix);
  auto* act_seek = new QAction(T("Sprungweite der Pfeiltasten ↑/↓…"), this);
  connect(act_seek, &QAction::triggered, this, [this] { p_.panel->choose_seek_seconds(); });
  settings_menu->addAction(act_seek);
  settings_menu->addSeparator();
  auto* act_reset = new QAction(T("Standardeinstellungen wiederherstellen"), this);
  connect(act_reset, &QAction::triggered, this, [this] { restore_defaults(); });
  settings_menu->addAction(act_reset);
}

void MainWindow::_build_video_menu() {
  std::vector<QAction*> range_actions;
  QMenu* video_menu = menuBar()->addMenu(T("&Video"));
  const std::vector<std::tuple<QString, QString, std::function<void()>>> range_entries = {
      {T("Zeitbereich: Anfang am aktuellen Bild"), "I", [this] { p_.player->set_range_edge(true); }},
      {T("Zeitbereich: Ende am aktuellen Bild"), "O", [this] { p_.player->set_range_edge(false); }},
      {T("Zeitbereich aufheben (ganzes Video)"), "X", [this] { p_.player->clear_range(); }},
  };
  for (const auto& [text, key, slot] : range_entries) {
    auto* action = new QAction(text, this);
    action->setShortcut(QKeySequence(key));
    action->setEnabled(false);
    connect(action, &QAction::triggered, this, [slot = slot] { slot(); });
    video_menu->addAction(action);
    range_actions.push_back(action);
  }
  p_.player->set_range_actions(std::move(range_actions));
}
void MainWindow::_build_ui() {
  auto* central = new QWidget;
  setCentralWidget(central);

  const Settings& settings = p_.panel->settings();
  QLayout* work_area = p_.pane->build(settings);
  QScrollArea* column = p_.panel->build(p_.pane->ui().btn_preview);
  p_.strip->build(p_.panel->palette());
  p_.exporter->build(settings);
  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  top->addWidget(column);
  top->addLayout(work_area, 1);

  StatusLabel* status = p_.status;
  QProgressBar* progress = p_.progress;

  const FileStrip::Controls& strip = p_.strip->ui();
  const ExportPanel::Controls& exporter = p_.exporter->ui();
  // The row in two lines, in reading order: in one line its German texts need
  // more than the default width, let alone the minimum one.
  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  for (QWidget* w : std::initializer_list<QWidget*>{strip.btn_add, strip.btn_clear_list, exporter.btn_open_export_dir})
    actions->addWidget(w);
  actions->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{exporter.chk_metadata, exporter.btn_metadata_info})
    actions->addWidget(w);
  auto* export_actions = new QHBoxLayout;
  export_actions->setSpacing(8);
  export_actions->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{exporter.btn_export, exporter.btn_export_all,
                                                    exporter.lbl_image_quality, exporter.cmb_image_quality,
                                                    exporter.btn_image_quality_info, exporter.btn_cancel})
    export_actions->addWidget(w);
  auto* bottom = new QVBoxLayout;
  bottom->setSpacing(8);
  bottom->addWidget(strip.file_stack);
  // The row keeps the bar's height while the bar is hidden, so showing it moves nothing.
  status->setMinimumHeight(progress->sizeHint().height());
  auto* status_row = new QHBoxLayout;
  status_row->setSpacing(10);
  status_row->addStretch(1);
  status_row->addWidget(status);
  status_row->addWidget(progress);
  status_row->addStretch(1);
  bottom->addLayout(status_row);
  bottom->addLayout(actions);
  bottom->addLayout(export_actions);
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(14, 12, 14, 12);
  root->setSpacing(12);
  root->addLayout(top, 1);
  root->addLayout(bottom, 0);

  p_.engine->set_label(p_.panel->ui().lbl_engine, p_.panel->ui().lbl_model_note);
  p_.panel->connect_changes({exporter.chk_metadata}, {exporter.cmb_image_quality});
}

void MainWindow::_connect_roles() {
  // The file shown, and the files going.
  connect(p_.strip, &FileStrip::current_changed, p_.pane, &PreviewPane::file_selected);
  connect(p_.strip, &FileStrip::file_removing, this, [this](const QString& path, bool shown) {
    // The editor must not hold the set that is about to go; the selection
    // handler binds the next file's set when the current item moves on.
    if (shown) p_.pane->canvas()->editor.set_masks(nullptr);
    p_.persons->drop_file(path);
  });
  connect(p_.strip, &FileStrip::files_clearing, this, [this] {
    p_.persons->drop_file(std::nullopt);
    p_.pane->canvas()->editor.set_masks(nullptr);
    p_.player->close_video_preview();
    p_.pane->canvas()->clear();
  });
  connect(p_.strip, &FileStrip::export_choice_changed, p_.exporter, &ExportPanel::update_export_buttons);

  // The settings column's choices.
  connect(p_.panel, &SettingsPanel::model_chosen, p_.engine, &EngineHost::model_changed);
  connect(p_.panel, &SettingsPanel::accelerator_chosen, p_.engine, &EngineHost::accelerator_changed);
  connect(p_.panel, &SettingsPanel::areas_reset_asked, p_.pane, &PreviewPane::reset_areas);
  connect(p_.panel, &SettingsPanel::preview_settings_changed, p_.pane, &PreviewPane::schedule_live_refresh);
  connect(p_.panel, &SettingsPanel::person_scope_chosen, this, [this] {
    if (p_.pane->compare_active()) p_.pane->schedule_live_refresh();
  });
  connect(p_.panel, &SettingsPanel::export_settings_changed, this, [this] { p_.strip->forget_done(std::nullopt); });
  connect(p_.panel, &SettingsPanel::overlays_shown, this, [this](bool shown) { p_.pane->canvas()->set_show_overlays(shown); });
  connect(p_.panel, &SettingsPanel::photo_settings_reset, p_.exporter, &ExportPanel::show_photo_settings);

  // The shown video and the persons picked in it.
  connect(p_.player, &VideoPlayer::range_changed, this, [this] {
    p_.persons->update_timeline_marks();
    if (p_.pane->compare_active()) p_.pane->schedule_live_refresh();
  });
  connect(p_.player, &VideoPlayer::scrub_started, p_.pane, &PreviewPane::watch_scrub);
  connect(p_.persons, &PersonPicker::analysis_dropped, p_.pane, &PreviewPane::analysis_dropped);

  // The engine.
  connect(p_.engine, &EngineHost::engine_ready, this, [this](bool refresh_shown) {
    // The comparison still shows the previous model's result: once, anew.
    if (refresh_shown && p_.pane->compare_active()) p_.pane->schedule_live_refresh();
    p_.persons->engine_ready();
  });
  connect(p_.engine, &EngineHost::engine_failed, p_.persons, &PersonPicker::engine_failed);

  // The long work: export and analysis share the busy switch and the cancel button.
  connect(p_.exporter, &ExportPanel::busy_changed, this, [this](bool starting, bool busy) {
    if (starting) p_.player->stop_playback();
    p_.pane->ui().btn_preview->setEnabled(!busy);
    p_.strip->update_adding();
  });
  connect(p_.exporter, &ExportPanel::export_finished, this, [this] {
    p_.engine->load_waiting_choice();
    p_.pane->waiting_job_ended();
  });
  connect(p_.exporter, &ExportPanel::cancel_requested, p_.persons, &PersonPicker::cancel_analysis);
  connect(p_.persons, &PersonPicker::analysis_began, this, [this] { p_.exporter->set_busy(true); });
  connect(p_.persons, &PersonPicker::analysis_progress, p_.exporter, &ExportPanel::export_file_progress);
  connect(p_.persons, &PersonPicker::analysis_finished, this, [this] {
    p_.exporter->set_busy(false);
    p_.pane->waiting_job_ended();
  });

  // What an export of a file would write changed: its "done" mark goes.
  connect(_session.get(), &FileSession::changed, this, [this](const QString& path, FileChange what) {
    switch (what) {
      case FileChange::masks:
      case FileChange::range:
      case FileChange::anchors:
        p_.strip->forget_done(path);
        break;
      case FileChange::analysis:
        // The export follows a new analysis only where persons are picked.
        if (const FileState* file = _session->find(path); file != nullptr && !file->anchors.empty())
          p_.strip->forget_done(path);
        break;
      case FileChange::auto_detect:
      case FileChange::split:
        break;
    }
  });
}

void MainWindow::restore_defaults() {
  p_.panel->reset_settings();
  // The default theme is on screen as it is stored, and the menu ticks it.
  const QString theme = p_.panel->settings().theme;
  for (QAction* action : _theme_group->actions()) action->setChecked(action->data().toString() == theme);
  _apply_style();
  p_.engine->restyle();
}

void MainWindow::set_theme(const QString& mode) {
  p_.panel->set_theme(mode);
  p_.panel->save_settings();
  _apply_style();
  p_.engine->restyle();
}

void MainWindow::_apply_style() {
  const Palette palette = resolve(p_.panel->settings().theme);
  p_.panel->set_palette(palette);
  setStyleSheet(build_stylesheet(palette));
  p_.pane->canvas()->apply_theme(palette);
  if (p_.strip->ui().thumb_delegate != nullptr) {
    p_.strip->ui().thumb_delegate->palette = palette;
    p_.strip->ui().file_list->viewport()->update();
  }
  apply_titlebar(this, palette);
  if (isVisible()) {
    // Nudges the native frame into repainting with the new title bar.
    const QSize size = this->size();
    resize(size.width() + 1, size.height());
    resize(size);
  }
}

}  // namespace vandrell
