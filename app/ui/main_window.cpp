/*
 * Builds the program's main window from the stored settings, wires its controls, and stops its
 * background threads when it goes. The constructor loads the settings before it builds the menu
 * and the widgets, because both read their starting state from them, and starts the engine's
 * loading last. From then on control runs through signals: a changed control refreshes the live
 * preview through a short timer, and changes that affect the result also withdraw the done marks
 * of exported files. Closing first asks about a running export, then cancels the workers with
 * bounded waits and collects the settings. The destructor deals with threads that still run after
 * that, and ends the process outright if one does not stop.
 */
#include "ui/main_window.h"

#include "platform/stop_signals.h"
#include "services/i18n.h"
#include "ui/howto.h"
#include "ui/info_dialog.h"
#include "ui/preview_widget.h"
#include "ui/system_texts.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <cmath>

namespace vandrell {

namespace {

// How long the window's end waits for its workers, told to stop, before it
// ends their FFmpeg children; and after that, before it leaves without them.
constexpr std::chrono::milliseconds WORKERS_END_WITHIN{5000};
// This wait follows the first one, so the two together let the window's end take up to 5 + 3 = 8
// seconds.
constexpr std::chrono::milliseconds WORKERS_END_AFTER_CHILDREN{3000};

// Selects the item whose data is `value`, the first one when none is.
void select_by_data(QComboBox* combo, const QString& value) {
  // findData gives -1 for an unknown value, which max turns into 0. A stored value that is no
  // longer offered therefore shows the first entry instead of an empty box.
  combo->setCurrentIndex(std::max(0, combo->findData(value)));
}

// A finite number truncated toward zero into [lo, hi].
int slider_value(double value, int lo, int hi) {
  // Has to come before the cast, because converting an infinity or a NaN to int is undefined. Plus
  // infinity gives hi; minus infinity gives lo, and so does NaN, since NaN > 0 is false.
  if (!std::isfinite(value)) return value > 0 ? hi : lo;
  // Clamps while still a double, so a value beyond the range of int is already cut down when it is
  // cast. For 0 to 50, 12.9 becomes 12, 70 becomes 50 and -3 becomes 0.
  return static_cast<int>(std::trunc(std::clamp(value, static_cast<double>(lo), static_cast<double>(hi))));
}

}  // namespace

// The domain comes from the same constant as the website entry's text in the help menu, so a
// change there moves both.
QString contact_email() { return QStringLiteral("kontakt@") + QString::fromUtf8(WEBSITE_DOMAIN); }

namespace detail {

// Size for the first showing: 1460 x 820 where it fits, less on smaller screens, but not below 920
// x 560. An available area of 1366 x 768 gives 1326 x 688. Without a known area the full default
// stands.
QSize initial_window_size(const std::optional<QSize>& available) {
  int width = 1460;
  int height = 820;
  if (available) {
    // Keeps 40 pixels of width and 80 of height free for what surrounds the window's content.
    width = std::min(1460, available->width() - 40);
    height = std::min(820, available->height() - 80);
  }
  // The floor wins over the screen: an area of 800 x 600 first gives 760 x 520 and then 920 x 560,
  // larger than the area itself. The two numbers must match the minimum size set in the
  // constructor.
  return {std::max(920, width), std::max(560, height)};
}

}  // namespace detail

void MainWindow::resizeEvent(QResizeEvent* event) {
  // The base class goes first, so the layout has handled the event before the size is checked.
  QMainWindow::resizeEvent(event);
  // Where no window manager holds the minimum size, the window takes it back:
  // below it labels are cut and the status overlaps the file strip.
  if (size().expandedTo(minimumSize()) != size()) {
    // Deferred to the next turn of the event loop, so the window is not resized from inside its
    // own resize event. Only the side that is too short grows: 800 x 700 becomes 920 x 700. The
    // resize event that follows finds the minimum met, which ends the cycle. With `this` as
    // context the call is dropped if the window is gone by then.
    QTimer::singleShot(0, this, [this] { resize(size().expandedTo(minimumSize())); });
  }
}

// The order of the steps matters: the settings come before the menu and the widgets that read
// them, the focus loop after the buttons it looks for, and the engine's loading after the widgets
// and timers it may report to.
MainWindow::MainWindow() : QMainWindow(nullptr) {
  setWindowTitle(QString::fromUtf8(APP_NAME) + " " + QString::fromUtf8(APP_VERSION));
  std::optional<QSize> area;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect geometry = screen->availableGeometry();
    // A null geometry leaves `area` empty, so the default size is used rather than one computed
    // from zero.
    if (!geometry.isNull()) area = geometry.size();
  }
  resize(detail::initial_window_size(area));
  setMinimumSize(920, 560);
  setAcceptDrops(true);

  // Both builders below read `settings` for check marks, slider positions and selected entries, so
  // it must be filled before them.
  settings = Settings::load();
  palette_now = resolve(settings.theme);

  _play_timer = new QTimer(this);
  connect(_play_timer, &QTimer::timeout, this, &MainWindow::_play_tick);

  _build_menu();
  _build_ui();
  // Buttons and check boxes take the keyboard focus by Tab only: a click must
  // not leave a focus ring on them, so the ring always means the keyboard.
  for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
    // Lowers just the buttons that accept both click and Tab; one with another policy keeps it.
    // findChildren searches all levels but sees only what exists now, so a button created later
    // needs its policy set where it is made.
    if (button->focusPolicy() == Qt::StrongFocus) button->setFocusPolicy(Qt::TabFocus);
  }
  _apply_style();
  _update_open_export_dir();
  // Comes last, when the engine's status label and the other widgets already exist.
  _load_engine();
}

MainWindow::~MainWindow() {
  // A QThread destroyed while it runs takes the process down. The engine
  // loader and the update check end by themselves within their time-outs;
  // the others were stopped at close or finish their one job.
  // Not waited for: it ends its read and deletes itself.
  if (_video_open_worker) _video_open_worker->cancel();
  // The workers that get waited for. The loop tells each one to stop before the first wait begins,
  // so they wind down side by side and share one time limit.
  std::vector<QThread*> running;
  // Direct children only: threads whose parent is this window itself, and not those that belong to
  // a child object.
  for (QThread* worker : findChildren<QThread*>(Qt::FindDirectChildrenOnly)) {
    if (!worker->isRunning()) continue;
    // Sets a flag that a worker's run() has to look at by itself. The export and analysis workers
    // are also given their own cancel(), as they are when the window closes.
    worker->requestInterruption();
    if (auto* exporter = qobject_cast<ExportWorker*>(worker)) exporter->cancel();
    if (auto* analysis = qobject_cast<AnalysisWorker*>(worker)) analysis->cancel();
    running.push_back(worker);
  }
  _remove_clipboard_files();  // also when the window goes without a close
  // On true the destructor returns normally and the thread objects are destroyed along with the
  // window's other children. Otherwise it must not get that far, because destroying a running
  // QThread aborts the process.
  if (detail::end_workers(running, WORKERS_END_WITHIN, WORKERS_END_AFTER_CHILDREN)) return;
  // A worker that does not end (a read that nothing interrupts) must not
  // keep the program: it leaves without waiting; what an export left in the
  // temporary folder is cleared at the next start.
  std::cerr << "Vandrell: a background task did not end; leaving without it" << std::endl;
  const int signal = platform::stop_signal();
  // _Exit runs no further destructors and no exit handlers, so the running QThread is not
  // destroyed. The status follows the shell's convention of 128 plus the signal number, so SIGTERM
  // (15) gives 143. Without a signal it is 1, since the end was not a regular one.
  std::_Exit(signal != 0 ? 128 + signal : 1);
}

// The pointer is null while there is no export worker, so it is checked before the thread is
// asked.
bool MainWindow::_export_running() const { return _export_worker != nullptr && _export_worker->isRunning(); }

void MainWindow::close_without_asking() {
  // Must be set before close(), which delivers closeEvent before it returns; closeEvent then takes
  // the answer about a running export as yes.
  _close_unasked = true;
  close();
}

// The question comes before any worker is touched, so a refused close leaves everything running.
// After it, each group is cancelled first and then waited for with a time limit. A worker that
// outlasts its limit does not hold up the close; if it is a child of the window, the destructor
// tells it to stop once more.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (_export_running()) {
    const auto answer = _close_unasked ? QMessageBox::Yes
                                       : QMessageBox::question(this, QString::fromUtf8(APP_NAME),
                                                               T("Ein Export läuft noch. Wirklich beenden?"),
                                                               QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) {
      // Without ignore() the event would count as accepted and the window would close all the
      // same.
      event->ignore();
      return;
    }
    _export_worker->cancel();
    // Blocks the window's thread for up to five seconds; the wait ends as soon as the export's
    // thread does. Cancelling first is what makes an early end possible.
    _export_worker->wait(5000);
  }
  if (_video_open_worker) _video_open_worker->cancel();
  const auto thumbs = _thumb_workers;  // a finished worker removes itself from the list
  for (ThumbnailWorker* worker : thumbs) {
    worker->requestInterruption();
    // The limit holds per worker and the waits run one after another: three workers that are slow
    // to react can take up to six seconds together.
    worker->wait(2000);
  }
  if (_analysis_worker != nullptr && _analysis_worker->isRunning()) {
    _analysis_worker->cancel();
    _analysis_worker->wait(5000);
  }
  // Reached only when the close goes ahead; a close the user refused has returned above.
  _collect_settings();
  _remove_clipboard_files();
  event->accept();
}

// ---------------------------------------------------------------- menus

void MainWindow::_build_menu() {
  // Creates the actions as children of the window, which therefore owns them; a menu only shows an
  // action added to it. The handlers are lambdas without parameters, so the `checked` flag that
  // triggered() carries is not passed on.
  QMenuBar* bar = menuBar();

  QMenu* file_menu = bar->addMenu(T("&Datei"));
  auto* act_add = new QAction(T("Dateien hinzufügen…"), this);
  connect(act_add, &QAction::triggered, this, [this] { _choose_files(); });
  file_menu->addAction(act_add);
  auto* act_paste = new QAction(T("Aus Zwischenablage einfügen"), this);
  // Set on an action of the window, so the shortcut also works while the menu is closed.
  act_paste->setShortcut(QKeySequence(QStringLiteral("Ctrl+V")));
  connect(act_paste, &QAction::triggered, this, [this] { _paste_from_clipboard(); });
  file_menu->addAction(act_paste);
  auto* act_clear = new QAction(T("Liste leeren"), this);
  connect(act_clear, &QAction::triggered, this, [this] { _ask_clear_files(); });
  file_menu->addAction(act_clear);
  file_menu->addSeparator();
  auto* act_quit = new QAction(T("Beenden"), this);
  connect(act_quit, &QAction::triggered, this, [this] { close(); });
  file_menu->addAction(act_quit);

  QMenu* settings_menu = bar->addMenu(T("&Einstellungen"));
  QMenu* theme_menu = settings_menu->addMenu(T("Erscheinungsbild"));
  // An action group is exclusive by default: choosing one theme unchecks the one before it. The
  // same holds for the languages below.
  _theme_group = new QActionGroup(this);
  const std::vector<std::pair<QString, QString>> themes = {
      {T("Dunkel"), "dark"}, {T("Hell"), "light"}, {T("System folgen"), "system"}};
  for (const auto& [text, mode] : themes) {
    auto* action = new QAction(text, this);
    action->setCheckable(true);
    // setChecked does not emit triggered, so restoring the stored theme does not call _set_theme.
    // A stored value that matches none of the three leaves them all unchecked.
    action->setChecked(settings.theme == mode);
    _theme_group->addAction(action);
    // `mode = mode` gives the lambda a copy of its own. The list it comes from is local and is
    // gone when the user clicks.
    connect(action, &QAction::triggered, this, [this, mode = mode] { _set_theme(mode); });
    theme_menu->addAction(action);
  }
  QMenu* lang_menu = settings_menu->addMenu(T("Sprache"));
  _lang_group = new QActionGroup(this);
  // The two language names are not passed through T(), so they read the same whatever language the
  // window is in. The second field is the code that is compared with the setting and handed to
  // _set_language.
  const std::vector<std::pair<QString, QString>> languages = {
      {auto_language_label(), "auto"}, {QStringLiteral("Deutsch"), "de"}, {QStringLiteral("English"), "en"}};
  for (const auto& [text, code] : languages) {
    auto* action = new QAction(text, this);
    action->setCheckable(true);
    action->setChecked(settings.language == code);
    _lang_group->addAction(action);
    connect(action, &QAction::triggered, this, [this, code = code] { _set_language(code); });
    lang_menu->addAction(action);
  }
  auto* act_suffix = new QAction(T("Namenszusatz für Exporte…"), this);
  connect(act_suffix, &QAction::triggered, this, [this] { _choose_export_suffix(); });
  settings_menu->addAction(act_suffix);
  auto* act_seek = new QAction(T("Sprungweite der Pfeiltasten ↑/↓…"), this);
  connect(act_seek, &QAction::triggered, this, [this] { _choose_seek_seconds(); });
  settings_menu->addAction(act_seek);
  settings_menu->addSeparator();
  auto* act_reset = new QAction(T("Standardeinstellungen wiederherstellen"), this);
  connect(act_reset, &QAction::triggered, this, [this] { _reset_settings(); });
  settings_menu->addAction(act_reset);

  QMenu* video_menu = bar->addMenu(T("&Video"));
  // Text, shortcut and action side by side, so that one loop can set up the three range entries
  // alike.
  const std::vector<std::tuple<QString, QString, std::function<void()>>> range_entries = {
      {T("Zeitbereich: Anfang am aktuellen Bild"), "I", [this] { _set_range_edge(true); }},
      {T("Zeitbereich: Ende am aktuellen Bild"), "O", [this] { _set_range_edge(false); }},
      {T("Zeitbereich aufheben (ganzes Video)"), "X", [this] { _clear_range(); }},
  };
  for (const auto& [text, key, slot] : range_entries) {
    auto* action = new QAction(text, this);
    action->setShortcut(QKeySequence(key));
    // Starts disabled, as no video is open yet. A disabled action also ignores its shortcut, so
    // the plain letters I, O and X do nothing until the entries kept in _range_actions are
    // enabled.
    action->setEnabled(false);
    // Copies the std::function for the same reason as above: the table ends with this method.
    connect(action, &QAction::triggered, this, [slot = slot] { slot(); });
    video_menu->addAction(action);
    _range_actions.push_back(action);
  }

  QMenu* help_menu = bar->addMenu(T("&Hilfe"));
  auto* act_howto = new QAction(T("Anleitung"), this);
  // The palette and the engine are read at the click, not now. The guide thus follows a later
  // change of theme, and the engine pointer may still be null if loading has not finished.
  connect(act_howto, &QAction::triggered, this,
          [this] { show_howto(this, palette_now, detection_runtime_text(engine.get())); });
  help_menu->addAction(act_howto);
  help_menu->addSeparator();
  auto* act_web = new QAction(
      vandrell::tr(QStringLiteral("Webseite (") + QString::fromUtf8(WEBSITE_DOMAIN) + QStringLiteral(")")), this);
  connect(act_web, &QAction::triggered, this, [] { QDesktopServices::openUrl(QUrl(DEFAULT_DOWNLOAD_URL)); });
  help_menu->addAction(act_web);
  auto* act_contact = new QAction(T("Kontakt"), this);
  connect(act_contact, &QAction::triggered, this, [] {
    QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + contact_email() + QStringLiteral("?subject=Vandrell")));
  });
  help_menu->addAction(act_contact);
  help_menu->addSeparator();
  // The lambda keeps a reference to `doc`, not a copy. legal_documents() must therefore return a
  // container that outlives the menu; returning it by value would leave the reference dangling
  // after the loop.
  for (const detail::LegalDocument& doc : detail::legal_documents()) {
    auto* action = new QAction(T(doc.menu_text), this);
    connect(action, &QAction::triggered, this, [this, &doc] { _show_legal(T(doc.title), doc.file, doc.translatable); });
    help_menu->addAction(action);
  }
  // Created in either case so the member is set, but entered into the menu only when the app is
  // not packaged.
  act_update = new QAction(T("Nach Updates suchen…"), this);
  connect(act_update, &QAction::triggered, this, [this] { _check_updates(); });
  if (!is_packaged_app()) {
    help_menu->addSeparator();
    help_menu->addAction(act_update);
  }
  help_menu->addSeparator();
  auto* act_about = new QAction(T("Über Vandrell"), this);
  connect(act_about, &QAction::triggered, this, [this] { _show_about(); });
  help_menu->addAction(act_about);
  auto* act_licenses = new QAction(T("Lizenzen"), this);
  connect(act_licenses, &QAction::triggered, this, [this] { _show_licenses(); });
  help_menu->addAction(act_licenses);
}

// ---------------------------------------------------------------- settings column

std::pair<QFrame*, QVBoxLayout*> MainWindow::_make_card(const QString& title) {
  // Returns the frame for the caller to place and the layout for the caller to fill. The frame has
  // no parent yet; it gets one, and with it an owner, when it is added to the layout of the
  // settings column.
  auto* card = new QFrame;
  card->setObjectName("card");
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(18, 16, 18, 18);
  layout->setSpacing(9);
  auto* heading = new QLabel(title);
  heading->setObjectName("cardTitle");
  layout->addWidget(heading);
  layout->addSpacing(2);
  return {card, layout};
}

// One text serves as tooltip and as dialog content. Both strings are captured by value since the
// caller's are local, while palette_now is read at the click and so follows a change of theme.
QPushButton* MainWindow::_info_button(const QString& info_title, const QString& info_text) {
  auto* button = new QPushButton(QStringLiteral("i"));
  button->setObjectName("infoButton");
  button->setCursor(Qt::PointingHandCursor);
  button->setFixedSize(16, 16);
  button->setFocusPolicy(Qt::TabFocus);  // reached by Tab, not taken by a click
  button->setToolTip(info_text);
  connect(button, &QPushButton::clicked, this,
          [this, info_title, info_text] { show_info(this, palette_now, info_title, info_text); });
  return button;
}

// Hands back the whole row rather than the label, so a caller that keeps it, as for the person
// scope, reaches the label and its info button together.
QWidget* MainWindow::_section_label_info(const QString& text, const QString& info_text) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* label = new QLabel(text);
  label->setObjectName("sectionLabel");
  layout->addWidget(label);
  layout->addStretch(1);
  layout->addWidget(_info_button(text, info_text));
  return row;
}

// Puts a line with caption and value above the slider and returns the value label still empty. The
// caller must keep it, because _update_slider_labels writes the number into it later.
QLabel* MainWindow::_labelled_slider(QVBoxLayout* layout, const QString& text, QSlider* slider,
                                     const QString& info_text) {
  layout->addSpacing(4);
  auto* row = new QHBoxLayout;
  auto* caption = new QLabel(text);
  caption->setObjectName("sectionLabel");
  row->addWidget(caption);
  auto* value = new QLabel;
  value->setObjectName("valueLabel");
  value->setAlignment(Qt::AlignRight);
  row->addWidget(value, 1);
  // The button is optional: an empty info text leaves it out and the value label moves to the
  // edge.
  if (!info_text.isEmpty()) row->addWidget(_info_button(text, info_text));
  layout->addLayout(row);
  layout->addWidget(slider);
  return value;
}

// Creates the widgets without a parent; adding them to layouts gives them one. The controls that
// hold a setting get their stored value before their signals are connected, so filling them in
// does not count as a change by the user. Keep that order when adding one, or starting the program
// would trigger its handlers.
void MainWindow::_build_ui() {
  auto* central = new QWidget;
  setCentralWidget(central);

  // Card "ANONYMISIEREN".
  auto [card_anon, anon] = _make_card(T("ANONYMISIEREN"));
  chk_person = new QCheckBox(T("Personen"));
  chk_person->setChecked(settings.anonymize_person);
  chk_vehicle = new QCheckBox(T("Fahrzeuge"));
  chk_vehicle->setChecked(settings.anonymize_vehicle);
  chk_bike = new QCheckBox(T("Zweiräder (Fahrrad/Motorrad)"));
  chk_bike->setChecked(settings.anonymize_bike);
  auto* class_row = new QHBoxLayout;
  class_row->setSpacing(4);
  class_row->addWidget(chk_person);
  class_row->addWidget(chk_vehicle);
  anon->addLayout(class_row);
  anon->addWidget(chk_bike);
  const QString info_scope = T(
      "Wie viel von einer Person unkenntlich gemacht wird:\n\n• Ganze Person – die komplette Silhouette wird "
      "verpixelt. Sicherste Variante, weil Personen auch an Kleidung, Statur oder Haltung wiedererkennbar sind.\n"
      "• Nur Kopf/Gesicht – es wird nur der Kopf verpixelt. Das Bild bleibt ansehnlicher, aber die Person kann "
      "unter Umständen weiterhin identifizierbar sein.\n\nAchtung: Für eine DSGVO-konforme Veröffentlichung ist "
      "„Ganze Person“ die sichere Wahl. „Nur Kopf/Gesicht“ bitte nur verwenden, wenn das im Einzelfall geprüft "
      "wurde.\n\nWird kein Gesicht gefunden (abgewandter Kopf, Helm, Unschärfe), verpixelt Vandrell trotzdem den "
      "geschätzten Kopfbereich – es bleibt also keine erkannte Person offen.");
  // The item's data holds the stored value and its text is only for display, so the setting stays
  // valid when the language changes.
  cmb_person_scope = new QComboBox;
  cmb_person_scope->addItem(T("Ganze Person") + " " + T("(empfohlen)"), QString::fromUtf8(PERSON_SCOPE_FULL));
  cmb_person_scope->addItem(T("Nur Kopf/Gesicht"), QString::fromUtf8(PERSON_SCOPE_HEAD));
  cmb_person_scope->setToolTip(info_scope);
  select_by_data(cmb_person_scope, settings.person_scope);
  // Connected after the items are in, because adding the first item to an empty box already moves
  // the index from -1 to 0 and emits this signal.
  connect(cmb_person_scope, &QComboBox::currentIndexChanged, this, [this] { _person_scope_changed(); });
  anon->addSpacing(2);
  lbl_person_scope = _section_label_info(T("Bei Personen"), info_scope);
  anon->addWidget(lbl_person_scope);
  anon->addWidget(cmb_person_scope);
  connect(chk_person, &QCheckBox::toggled, this, &MainWindow::_person_toggled);
  // Called by hand for the starting state: the box was checked before the connection was made, so
  // no signal announces it. It must also follow the creation of the scope label and box above.
  _person_toggled(chk_person->isChecked());
  btn_preview = new QPushButton(T("KI-Erkennung starten"));
  btn_preview->setToolTip(
      T("Erkennt die angehakten Klassen in der aktuellen Datei und zeigt das Ergebnis in der Vorschau"));
  connect(btn_preview, &QPushButton::clicked, this, [this] { _start_preview(); });
  anon->addSpacing(4);
  anon->addWidget(btn_preview);

  // Card "METHODE".
  auto [card_method, method] = _make_card(T("METHODE"));
  cmb_method = new QComboBox;
  cmb_method->addItem(T("Weichzeichnen (Blur)"), QStringLiteral("blur"));
  cmb_method->addItem(T("Verpixeln (Pixelate)"), QStringLiteral("pixelate"));
  // Anything other than "pixelate", including an unknown stored value, selects blur.
  cmb_method->setCurrentIndex(settings.method == "pixelate" ? 1 : 0);
  sld_strength = new QSlider(Qt::Horizontal);
  sld_strength->setRange(1, 100);
  // Brings a stored value outside the range back to its nearest end: 0 becomes 1 and 250 becomes
  // 100.
  sld_strength->setValue(std::clamp(settings.strength, 1, 100));
  sld_padding = new QSlider(Qt::Horizontal);
  sld_padding->setRange(0, 50);
  sld_padding->setValue(slider_value(settings.padding_percent, 0, 50));
  sld_sensitivity = new QSlider(Qt::Horizontal);
  sld_sensitivity->setRange(1, 100);
  // The setting holds a confidence threshold while the slider shows a sensitivity, so the value is
  // converted rather than copied.
  sld_sensitivity->setValue(detail::threshold_to_sensitivity(settings.confidence_threshold));
  cmb_quality = new QComboBox;
  cmb_quality->addItem(T("Schnell"), QStringLiteral("fast"));
  cmb_quality->addItem(T("Normal"), QStringLiteral("normal"));
  cmb_quality->addItem(T("Genau"), QStringLiteral("accurate"));
  // Does not use select_by_data, whose fallback is the first entry: an unknown quality falls back
  // to index 1, "normal", and not to "fast".
  const int quality_index = cmb_quality->findData(settings.quality);
  cmb_quality->setCurrentIndex(quality_index >= 0 ? quality_index : 1);
  chk_360 = new QCheckBox(T("360°-Foto-Modus"));
  chk_360->setChecked(settings.mode_360);
  cmb_model = new QComboBox;
  // The recommended model first, then the others in their table order.
  std::vector<std::string> model_keys = {DEFAULT_DETECTION_MODEL};
  for (const auto& [key, info] : DETECTION_MODELS) {
    if (key != DEFAULT_DETECTION_MODEL) model_keys.push_back(key);
  }
  for (const std::string& key : model_keys) {
    const auto it = DETECTION_MODELS.find(key);
    // The default key was put into the list without a look at the table, so it may be absent
    // there; it is then skipped instead of dereferencing end().
    if (it == DETECTION_MODELS.end()) continue;
    // The namespace is spelled out because inside a QObject class a plain tr would find
    // QObject::tr first. The same goes for the other vandrell::tr calls in this class.
    QString text = vandrell::tr(QString::fromStdString(it->second.label));
    if (key == DEFAULT_DETECTION_MODEL) text += " " + T("(empfohlen)");
    cmb_model->addItem(text, QString::fromStdString(key));
  }
  // An unknown stored model selects the first entry, which is the recommended one as long as the
  // table contains it.
  select_by_data(cmb_model, settings.detection_model);
  connect(cmb_model, &QComboBox::currentIndexChanged, this, [this] { _model_changed(); });
  cmb_accel = new QComboBox;
  cmb_accel->addItem(T("Automatisch"), QStringLiteral("auto"));
  cmb_accel->addItem(T("Grafikkarte (schneller)"), QStringLiteral("gpu"));
  cmb_accel->addItem(T("Prozessor (CPU)"), QStringLiteral("cpu"));
  select_by_data(cmb_accel, settings.accelerator);
  connect(cmb_accel, &QComboBox::currentIndexChanged, this, [this] { _accelerator_changed(); });

  // These texts are each used twice: as the tooltip of the control and behind the info button next
  // to its label.
  const QString info_method = T(
      "Weichzeichnen macht Bereiche unscharf, Verpixeln ersetzt sie durch grobe Blöcke. Beides macht Personen und "
      "Kennzeichen unkenntlich.");
  const QString info_strength = T("Wie stark unscharf bzw. wie grob verpixelt wird. Höher = stärker unkenntlich.");
  const QString info_padding = T(
      "Sicherheitszone rund um jede Erkennung, damit z. B. Haare oder Schuhe nicht scharf bleiben. Höher = größerer "
      "unkenntlicher Bereich.");
  const QString info_sensitivity = T(
      "Wie streng die KI erkennt. Höher = mehr wird erkannt (auch teilverdeckte oder entfernte Personen), aber evtl. "
      "mehr Fehlerkennungen. Niedriger = nur klare Treffer.\n\nIm Zweifel höher stellen – lieber zu viel verpixeln "
      "als eine Person übersehen.");
  const QString info_model = T(
      "Welches KI-Modell erkennt:\n\n• Standard – schnell, für die meisten Fälle ausreichend.\n• Hoch – findet etwas "
      "mehr (auch kleinere/entfernte Objekte), ist aber deutlich langsamer – besonders ohne Grafikkarte kann sich die "
      "Verarbeitung ungefähr verdoppeln.\n\nTipp: Mit Grafikkarte ist der Unterschied kaum spürbar. Ohne "
      "Grafikkarte lieber bei „Standard“ bleiben.");
  const QString info_quality = T(
      "Wie gründlich nach Personen und Fahrzeugen gesucht wird:\n\n• Schnell – am schnellsten; kleine oder entfernte "
      "Objekte werden am ehesten übersehen.\n• Normal – findet deutlich mehr kleine und entfernte Objekte.\n• Genau "
      "– findet am meisten, braucht aber spürbar länger, vor allem ohne Grafikkarte.\n\nFotos werden ab „Normal“ "
      "zusätzlich in überlappenden Ausschnitten analysiert, Videos in höherer Auflösung.");
  const QString info_accel = T(
      "Wo die Erkennung rechnet:\n\n• Automatisch – nutzt die Grafikkarte, wenn eine geeignete gefunden wird, sonst "
      "den Prozessor.\n• Grafikkarte – am schnellsten.\n• Prozessor (CPU) – funktioniert überall, ist aber deutlich "
      "langsamer.\n\nDas Erkennungsergebnis ist auf Grafikkarte und Prozessor gleich – es ändert sich nur die "
      "Geschwindigkeit.");
  const QString info_360 = T(
      "Für sehr breite Rundum-/360°-Fotos: analysiert das Bild in überlappenden Ausschnitten, damit auch am Rand "
      "nichts übersehen wird.");
  cmb_method->setToolTip(info_method);
  sld_sensitivity->setToolTip(info_sensitivity);
  cmb_model->setToolTip(info_model);
  cmb_quality->setToolTip(info_quality);
  cmb_accel->setToolTip(info_accel);
  chk_360->setToolTip(info_360);

  method->addWidget(_section_label_info(T("Methode"), info_method));
  method->addWidget(cmb_method);
  // The three value labels stay empty until _update_slider_labels is called near the end of this
  // method.
  lbl_strength = _labelled_slider(method, T("Stärke"), sld_strength, info_strength);
  lbl_padding = _labelled_slider(method, T("Rand um Objekte"), sld_padding, info_padding);
  lbl_sensitivity = _labelled_slider(method, T("Empfindlichkeit"), sld_sensitivity, info_sensitivity);
  method->addWidget(_section_label_info(T("Erkennungsmodell"), info_model));
  method->addWidget(cmb_model);
  method->addWidget(_section_label_info(T("Qualität"), info_quality));
  method->addWidget(cmb_quality);
  method->addWidget(_section_label_info(T("Beschleunigung"), info_accel));
  method->addWidget(cmb_accel);
  auto* row_360 = new QHBoxLayout;
  row_360->setContentsMargins(0, 0, 0, 0);
  row_360->addWidget(chk_360);
  row_360->addStretch(1);
  row_360->addWidget(_info_button(T("360°-Foto-Modus"), info_360));
  method->addLayout(row_360);

  // Card "ANSICHT".
  auto [card_view, view] = _make_card(T("ANSICHT"));
  chk_overlays = new QCheckBox(T("Erkennungsrahmen anzeigen"));
  chk_overlays->setChecked(settings.show_overlays);
  chk_overlays->setToolTip(
      T("Blendet die KI-Erkennungsrahmen (Mensch/Fahrzeug/Bike) in der Vorschau ein oder aus. Deine eigenen "
        "Markierungen sind immer sichtbar."));
  connect(chk_overlays, &QCheckBox::toggled, this, &MainWindow::_overlays_toggled);
  btn_masks_clear = new QPushButton(T("Bereiche zurücksetzen"));
  btn_masks_clear->setToolTip(
      T("Entfernt manuelle Bereiche, Schutzbereiche und abgewählte Erkennungen dieser Datei. Danach gilt sie "
        "wieder als unbearbeitet: Der Export erkennt sie automatisch."));
  connect(btn_masks_clear, &QPushButton::clicked, this, [this] { _reset_areas(); });
  view->addWidget(chk_overlays);
  view->addWidget(btn_masks_clear);

  lbl_engine = new QLabel(T("Modell wird geladen…"));
  lbl_engine->setWordWrap(true);

  auto* left = new QWidget;
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 8, 0);
  left_layout->setSpacing(12);
  left_layout->addWidget(card_anon);
  left_layout->addWidget(card_method);
  left_layout->addWidget(card_view);
  left_layout->addStretch(1);
  left_layout->addWidget(lbl_engine);
  // 14 pixels narrower than the scroll area around it (302 - 288), which leaves room for the
  // vertical scroll bar. The horizontal bar is switched off, so a wider column would be cut at the
  // edge. Change both widths together.
  left->setFixedWidth(288);

  left_scroll = new QScrollArea;
  left_scroll->setWidget(left);
  left_scroll->setWidgetResizable(true);
  left_scroll->setFixedWidth(302);
  // No Tab stop of its own: it would take the focus without showing it; its
  // controls are reached one by one and scrolled into view.
  left_scroll->setFocusPolicy(Qt::NoFocus);
  left_scroll->setFrameShape(QFrame::NoFrame);
  left_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Comes after the three cards are in the column, so the guard is given a complete set of
  // controls.
  install_wheel_guard(left, left_scroll);

  // ---- work area ----
  preview = new PreviewWidget;
  preview->setObjectName("canvas");
  connect(preview, &PreviewWidget::scrub_requested, this, &MainWindow::_on_scrub);
  // A change to the drawn areas concerns the current file alone, so only its done mark is
  // withdrawn. The settings connected at the end of this method concern every file and pass
  // nullopt instead.
  connect(preview, &PreviewWidget::masks_changed, this, [this] {
    _forget_done(_current_path());
    _schedule_live_refresh();
  });
  connect(preview, &PreviewWidget::play_clicked, this, [this] { _toggle_play(); });
  connect(preview, &PreviewWidget::range_changed, this, &MainWindow::_range_dragged);
  // A callback and not a signal, because the preview needs the returned value.
  preview->on_detection_click = [this](int index) { return _on_detection_click(index); };

  _video_keys = _make_video_keys();

  // With an interval of 0 the timer fires once the events already waiting are handled. Starting it
  // again while it is pending does not add a second shot, so several quick key steps end in one
  // seek. The position is read when it fires, so the latest one counts.
  _key_scrub_timer = new QTimer(this);
  _key_scrub_timer->setSingleShot(true);
  _key_scrub_timer->setInterval(0);
  connect(_key_scrub_timer, &QTimer::timeout, this, [this] { _on_scrub(preview->scrub_position()); });

  // The box's own state was set before its signal was connected, so the preview has to be told the
  // stored value here.
  preview->set_show_overlays(settings.show_overlays);

  btn_tool_brush = new ToolButton(T("Pinsel"));
  btn_tool_erase = new ToolButton(T("Radierer"));
  btn_tool_rect = new ToolButton(T("Rechteck"));
  btn_tool_keep = new ToolButton(T("Schutzbereich"));
  // Ties each tool's key to its button; the same key is what _tool_clicked receives.
  _tool_buttons = {{"brush", btn_tool_brush}, {"erase", btn_tool_erase}, {"rect", btn_tool_rect}, {"keep", btn_tool_keep}};
  for (const auto& [key, button] : _tool_buttons) {
    button->setObjectName("tool");
    button->setCheckable(true);
    // Uses clicked and not toggled, so checking or unchecking a button from code does not run
    // _tool_clicked again. Nothing here makes the four exclusive: they are checkable but belong to
    // no button group.
    connect(button, &QPushButton::clicked, this, [this, key = key] { _tool_clicked(key); });
  }
  btn_tool_rect->setToolTip(
      T("Rechteck aufziehen – danach mit den Ecken skalieren, durch Ziehen verschieben, mit dem X löschen"));
  btn_tool_erase->setToolTip(T("Entfernt gemalte Pinselbereiche"));
  btn_tool_keep->setToolTip(
      T("Bereich aufziehen, in dem die automatische Erkennung nichts verpixelt – zum Beispiel das eigene Fahrzeug "
        "unter einer 360°-Kamera.\n\nIm Video gilt der Bereich für alle Bilder an derselben Stelle: Wer hindurchläuft, "
        "bleibt dort sichtbar.\n\nEigene Rechtecke und Pinselstriche verpixeln auch im Schutzbereich.\n\nEinzelne "
        "Erkennungen lassen sich auch ohne Werkzeug per Klick auf ihren Rahmen ab- und wieder anwählen."));

  sld_brush = new QSlider(Qt::Horizontal);
  sld_brush->setRange(6, 60);
  sld_brush->setValue(18);
  sld_brush->setFixedWidth(110);
  sld_brush->setToolTip(T("Pinselgröße"));
  connect(sld_brush, &QSlider::valueChanged, this, &MainWindow::_brush_size_changed);

  auto* lbl_manual = new QLabel(T("MANUELL"));
  lbl_manual->setObjectName("cardTitle");
  // Spaced closely: at the minimum width the German tool names need every pixel.
  auto* toolbar = new QHBoxLayout;
  toolbar->setSpacing(6);
  toolbar->addWidget(lbl_manual);
  toolbar->addWidget(btn_tool_brush);
  toolbar->addWidget(btn_tool_erase);
  toolbar->addWidget(btn_tool_rect);
  // Named over it, not only in its tooltip: a bare slider says nothing, and
  // above it the name costs the tool row no width.
  auto* lbl_brush = new QLabel(T("Pinselgröße"));
  lbl_brush->setObjectName("sectionLabel");
  lbl_brush->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  lbl_brush->setBuddy(sld_brush);
  // The visible name is a separate label, so the slider is given the same text for screen readers.
  sld_brush->setAccessibleName(lbl_brush->text());
  auto* brush_box = new QVBoxLayout;
  brush_box->setSpacing(0);
  brush_box->setContentsMargins(0, 0, 0, 0);
  brush_box->addWidget(lbl_brush);
  brush_box->addWidget(sld_brush);
  toolbar->addLayout(brush_box);
  toolbar->addWidget(btn_tool_keep);
  toolbar->addStretch(1);
  auto* right = new QVBoxLayout;
  right->setSpacing(8);
  right->addLayout(toolbar);
  // The preview has the stretch factor and takes the height that the tool row leaves.
  right->addWidget(preview, 1);
  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  top->addWidget(left_scroll);
  top->addLayout(right, 1);

  file_list = new QListWidget;
  file_list->setObjectName("thumbs");
  file_list->setViewMode(QListWidget::IconMode);
  file_list->setIconSize(QSize(90, ThumbnailDelegate::THUMB_H));
  // Short enough that a whole cell stays above the scroll bar in the fixed strip.
  file_list->setGridSize(QSize(ThumbnailDelegate::CELL_W, ThumbnailDelegate::CELL_H));
  file_list->setResizeMode(QListWidget::Adjust);
  file_list->setMovement(QListWidget::Static);
  file_list->setFlow(QListWidget::LeftToRight);
  file_list->setWrapping(false);
  file_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  file_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(file_list, &QListWidget::currentItemChanged, this, &MainWindow::_file_selected);
  // setItemDelegate does not take ownership, so the list is passed as the delegate's parent. The
  // palette is handed over at construction.
  _thumb_delegate = new ThumbnailDelegate(resolve(settings.theme), file_list);
  file_list->setItemDelegate(_thumb_delegate);
  // In an item view the mouse events arrive at the viewport, so a filter on the list itself would
  // not see them.
  file_list->viewport()->installEventFilter(this);

  drop_hint = new QLabel(T("Füge Fotos, Videos oder ganze Ordner hinzu — per Button oder Drag & Drop"));
  drop_hint->setObjectName("dropHint");
  drop_hint->setAlignment(Qt::AlignCenter);
  // Holds the hint at index 0 and the list at index 1. The first widget added is the one shown, so
  // an empty window starts with the hint. The fixed height keeps the layout still when the two are
  // swapped.
  file_stack = new QStackedWidget;
  file_stack->addWidget(drop_hint);
  file_stack->addWidget(file_list);
  file_stack->setFixedHeight(120);

  btn_add = new QPushButton(T("Dateien hinzufügen"));
  connect(btn_add, &QPushButton::clicked, this, [this] { _choose_files(); });
  btn_clear_list = new QPushButton(T("Liste leeren"));
  connect(btn_clear_list, &QPushButton::clicked, this, [this] { _ask_clear_files(); });
  btn_open_export_dir = new QPushButton(T("Zielordner öffnen"));
  btn_open_export_dir->setToolTip(T("Öffnet den Ordner, in den zuletzt exportiert wurde"));
  connect(btn_open_export_dir, &QPushButton::clicked, this, [this] { _open_export_dir(); });
  btn_export = new QPushButton(T("Auswahl exportieren"));
  btn_export->setObjectName("primary");
  btn_export->setToolTip(T("Verarbeitet und exportiert die angehakten Dateien"));
  connect(btn_export, &QPushButton::clicked, this, [this] { _export_selected(); });
  btn_export_all = new QPushButton(T("Alle exportieren"));
  btn_export_all->setToolTip(T("Verarbeitet und exportiert alle Dateien in der Liste"));
  connect(btn_export_all, &QPushButton::clicked, this, [this] { _export_all(); });
  btn_cancel = new QPushButton(T("Abbrechen"));
  connect(btn_cancel, &QPushButton::clicked, this, [this] { _cancel_export(); });
  // No export runs yet, so there is nothing to cancel.
  btn_cancel->setEnabled(false);

  chk_metadata = new QCheckBox(T("Aufnahmedaten übernehmen (GPS, Datum)"));
  chk_metadata->setChecked(settings.keep_metadata);
  chk_metadata->setToolTip(
      T("Übernimmt GPS-Ort, Aufnahmedatum und Kameramodell aus der Originaldatei in den Export"));
  connect(chk_metadata, &QCheckBox::toggled, this, &MainWindow::_metadata_toggled);
  const QString info_metadata = T(
      "Fotos und Videos tragen unsichtbare Aufnahmedaten. Mit Haken werden sie in den Export übernommen:\n\n"
      "• GPS-Koordinaten (Aufnahmeort)\n• Aufnahmedatum und -uhrzeit\n• Kamera- bzw. Handymodell und "
      "Aufnahme-Einstellungen\n\nOhne Haken enthalten die exportierten Dateien nichts davon.\n\nAchtung: "
      "GPS-Koordinaten verraten den Aufnahmeort – zum Beispiel die eigene Wohnadresse. Verpixelte Personen schützen "
      "davor nicht. Für Veröffentlichungen im Internet ist „ohne Haken“ die sichere Wahl.\n\nWas das Bild selbst "
      "beschreibt, bleibt immer erhalten: die 360°-Angaben von Rundum-Fotos und -Videos (ohne Kamera- und "
      "Softwarenamen) und das Farbprofil.\n\nDas in Fotos eingebettete Kamera-Vorschaubild wird immer entfernt – es "
      "würde sonst das unverpixelte Original zeigen.");
  auto* btn_metadata_info = _info_button(T("Aufnahmedaten übernehmen (GPS, Datum)"), info_metadata);

  cmb_image_quality = new QComboBox;
  cmb_image_quality->addItem(T("Wie Original"), QString::fromUtf8(IMAGE_QUALITY_ORIGINAL));
  cmb_image_quality->addItem(T("Hoch (größer)"), QStringLiteral("hoch"));
  cmb_image_quality->addItem(T("Klein (kleiner)"), QStringLiteral("klein"));
  select_by_data(cmb_image_quality, settings.image_quality);
  connect(cmb_image_quality, &QComboBox::currentIndexChanged, this, [this] { _image_quality_changed(); });
  // The wheel guard above was given the settings column. This box stands in the bottom rows
  // outside it and needs a filter of its own.
  _no_wheel = new NoWheel(this);
  cmb_image_quality->installEventFilter(_no_wheel);
  const QString info_image_quality = T(
      "Wie stark exportierte Fotos komprimiert werden. Betrifft nur die Dateigröße, nicht die Anonymisierung.\n\n"
      "• Wie Original – speichert mit denselben Kompressions-einstellungen wie die Quelldatei. Der Export ist dann "
      "etwa so groß wie das Original. Empfohlen.\n• Hoch – speichert in hoher Qualität neu. Bei stark "
      "komprimierten Quellen wird die Datei dadurch deutlich größer, ohne sichtbar besser zu werden.\n• Klein – "
      "speichert stärker komprimiert und spart Platz, sichtbar vor allem bei Bildschirmgrößen.\n\nVideos und "
      "PNG-Dateien sind davon nicht betroffen.");
  cmb_image_quality->setToolTip(info_image_quality);
  lbl_image_quality = new QLabel(T("Bildqualität:"));
  lbl_image_quality->setObjectName("sectionLabel");
  auto* btn_image_quality_info = _info_button(T("Bildqualität"), info_image_quality);

  lbl_status = new StatusLabel(vandrell::tr(MSG_START_HINT));
  lbl_status->setObjectName("sectionLabel");
  progress = new QProgressBar;
  progress->setVisible(false);
  progress->setFixedWidth(220);

  // The row in two lines, in reading order: in one line its German texts need
  // more than the default width, let alone the minimum one.
  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  // The element type is written out because the braces mix pointers to different widget classes,
  // from which no common type would be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{btn_add, btn_clear_list, btn_open_export_dir}) actions->addWidget(w);
  actions->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{chk_metadata, btn_metadata_info}) actions->addWidget(w);
  auto* export_actions = new QHBoxLayout;
  export_actions->setSpacing(8);
  export_actions->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{btn_export, btn_export_all, lbl_image_quality, cmb_image_quality,
                                                    btn_image_quality_info, btn_cancel})
    export_actions->addWidget(w);
  auto* bottom = new QVBoxLayout;
  bottom->setSpacing(8);
  bottom->addWidget(file_stack);
  // The row keeps the bar's height while the bar is hidden, so showing it moves nothing.
  lbl_status->setMinimumHeight(progress->sizeHint().height());
  auto* status_row = new QHBoxLayout;
  status_row->setSpacing(10);
  // Equal stretches on both sides keep the status text, and the bar when it is visible, in the
  // middle.
  status_row->addStretch(1);
  status_row->addWidget(lbl_status);
  status_row->addWidget(progress);
  status_row->addStretch(1);
  bottom->addLayout(status_row);
  bottom->addLayout(actions);
  bottom->addLayout(export_actions);
  // Created on `central`, so adding the nested layouts below gives every widget in them a parent.
  // That makes the window their owner and lets the constructor's findChildren reach the buttons.
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(14, 12, 14, 12);
  root->setSpacing(12);
  // The upper part has the stretch, so extra height goes to the preview while the bottom rows keep
  // their natural height.
  root->addLayout(top, 1);
  root->addLayout(bottom, 0);

  for (QSlider* slider : {sld_strength, sld_padding, sld_sensitivity}) {
    connect(slider, &QSlider::valueChanged, this, [this] { _update_slider_labels(); });
  }
  // Fills the labels once by hand, since the sliders got their values before the connections above
  // existed.
  _update_slider_labels();

  // Single-shot with 220 ms: if it is started again before it has run out, it counts anew. A
  // dragged slider that restarts it with each step thus leads to one refresh after the hand rests,
  // not to one per step.
  _live_timer = new QTimer(this);
  _live_timer->setSingleShot(true);
  _live_timer->setInterval(220);
  connect(_live_timer, &QTimer::timeout, this, [this] { _live_refresh(); });

  // The controls that only need a refreshed preview. The person scope, model and accelerator boxes
  // are missing from these lists because each is connected to a handler of its own above.
  for (QCheckBox* box : {chk_person, chk_vehicle, chk_bike, chk_360}) {
    connect(box, &QCheckBox::toggled, this, [this] { _schedule_live_refresh(); });
  }
  for (QComboBox* combo : {cmb_method, cmb_quality}) {
    connect(combo, &QComboBox::currentIndexChanged, this, [this] { _schedule_live_refresh(); });
  }
  for (QSlider* slider : {sld_strength, sld_padding, sld_sensitivity}) {
    connect(slider, &QSlider::valueChanged, this, [this] { _schedule_live_refresh(); });
  }
  // Every file's export follows these: what was exported before a change is not done as things are set now.
  for (QCheckBox* box : {chk_person, chk_vehicle, chk_bike, chk_360, chk_metadata}) {
    // nullopt stands for all files. The metadata box belongs here although it starts no live
    // refresh: it changes what is exported but not what the preview shows.
    connect(box, &QCheckBox::toggled, this, [this] { _forget_done(std::nullopt); });
  }
  // The accelerator box is left out on purpose of the rule above: as its info text says, the
  // choice changes the speed and not the result, so finished exports stay valid.
  for (QComboBox* combo : {cmb_method, cmb_quality, cmb_person_scope, cmb_model, cmb_image_quality}) {
    connect(combo, &QComboBox::currentIndexChanged, this, [this] { _forget_done(std::nullopt); });
  }
  // Each step of a slider counts, so even a value moved and put back withdraws the done marks.
  for (QSlider* slider : {sld_strength, sld_padding, sld_sensitivity}) {
    connect(slider, &QSlider::valueChanged, this, [this] { _forget_done(std::nullopt); });
  }
}

}  // namespace vandrell
