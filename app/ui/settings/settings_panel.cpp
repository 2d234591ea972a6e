// The settings column, the settings record it keeps and the Settings menu's dialogs.

#include "ui/settings/settings_panel.h"

#include "anonymise/head_mode.h"
#include "services/i18n.h"
#include "ui/common/system_texts.h"
#include "ui/common/window_widgets.h"
#include "ui/dialogs/info_dialog.h"
#include "ui/files/file_session.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vandrell {

namespace {

QString app_name() { return QString::fromUtf8(APP_NAME); }

// A finite number truncated toward zero into [lo, hi].
int slider_value(double value, int lo, int hi) {
  // NaN is not greater than 0 and so gives lo, as minus infinity does; plus infinity gives hi. The
  // clamp below comes before the cast, since a double outside the range of int must not be
  // converted. With 0 to 50, a value of 12.9 gives 12 and 73.5 gives 50.
  if (!std::isfinite(value)) return value > 0 ? hi : lo;
  return static_cast<int>(std::trunc(std::clamp(value, static_cast<double>(lo), static_cast<double>(hi))));
}

}  // namespace

namespace detail {

// The scale runs backwards: sensitivity 1 gives SENSITIVITY_MAX_THRESHOLD and 100 gives
// SENSITIVITY_MIN_THRESHOLD, so a higher slider accepts detections of lower confidence. Values
// outside 1 to 100 count as the nearer end.
double sensitivity_to_threshold(int sensitivity) {
  const int s = std::clamp(sensitivity, 1, 100);
  // There are 99 steps from 1 to 100, hence s - 1: 1 gives 0.0, 34 gives 33/99 or one third, and
  // 100 gives 1.0.
  const double frac = (s - 1) / 99.0;
  const double threshold = SENSITIVITY_MAX_THRESHOLD - frac * (SENSITIVITY_MAX_THRESHOLD - SENSITIVITY_MIN_THRESHOLD);
  // Kept to thousandths: 0.34567 becomes 0.346.
  return std::nearbyint(threshold * 1000.0) / 1000.0;
}

// Goes the way of sensitivity_to_threshold backwards, to the nearest whole step. A threshold above
// the maximum shows as 1 and one below the minimum as 100.
int threshold_to_sensitivity(double threshold) {
  // A value no settings file should hold reads as the default threshold.
  if (!std::isfinite(threshold)) threshold = Settings{}.confidence_threshold;
  double frac = (SENSITIVITY_MAX_THRESHOLD - threshold) / (SENSITIVITY_MAX_THRESHOLD - SENSITIVITY_MIN_THRESHOLD);
  frac = std::clamp(frac, -1.0, 2.0);  // beyond either end clamps anyway; keeps the cast in range
  // The + 1 undoes the s - 1 of the other direction: a fraction of 0 gives 1 and a fraction of 1
  // gives 100. The clamped extremes -1 and 2 give -98 and 199 here, which the last clamp turns
  // into 1 and 100.
  const int value = static_cast<int>(std::nearbyint(frac * 99.0)) + 1;
  return std::clamp(value, 1, 100);
}

}  // namespace detail

// The palette is resolved from the member, because `loaded` has been moved from by then. The
// controls are created in build, so whatever reads them, collect_settings above all, has to wait
// until build has run.
SettingsPanel::SettingsPanel(const RoleContext& context, Settings loaded, QObject* parent)
    : QObject(parent), _ctx(context), _settings(std::move(loaded)), _palette(resolve(_settings.theme)) {}

// Each control gets its saved value before its handler is connected, so filling the card neither
// opens a dialog nor reports a change. The detect button is made by the caller and gets the card
// as its parent through the layout.
QFrame* SettingsPanel::_build_classes_card(QPushButton* detect_button) {
  auto [card_anon, anon] = _make_card(T("ANONYMISIEREN"));
  _ui.chk_person = new QCheckBox(T("Personen"));
  _ui.chk_person->setChecked(_settings.anonymize_person);
  _ui.chk_vehicle = new QCheckBox(T("Fahrzeuge"));
  _ui.chk_vehicle->setChecked(_settings.anonymize_vehicle);
  _ui.chk_bike = new QCheckBox(T("Zweiräder (Fahrrad/Motorrad)"));
  _ui.chk_bike->setChecked(_settings.anonymize_bike);
  auto* class_row = new QHBoxLayout;
  class_row->setSpacing(4);
  class_row->addWidget(_ui.chk_person);
  class_row->addWidget(_ui.chk_vehicle);
  anon->addLayout(class_row);
  anon->addWidget(_ui.chk_bike);
  const QString info_scope = T(
      "Wie viel von einer Person unkenntlich gemacht wird:\n\n• Ganze Person – die komplette Silhouette wird "
      "unkenntlich gemacht. Sicherste Variante, weil Personen auch an Kleidung, Statur oder Haltung "
      "wiedererkennbar sind.\n• Nur Kopf/Gesicht – es wird nur der Kopf unkenntlich gemacht. Das Bild bleibt "
      "ansehnlicher, aber die Person kann "
      "unter Umständen weiterhin identifizierbar sein.\n\nAchtung: Für eine DSGVO-konforme Veröffentlichung ist "
      "„Ganze Person“ die sichere Wahl. „Nur Kopf/Gesicht“ bitte nur verwenden, wenn das im Einzelfall geprüft "
      "wurde.\n\nWird kein Gesicht gefunden (abgewandter Kopf, Helm, Unschärfe), macht Vandrell trotzdem den "
      "geschätzten Kopfbereich unkenntlich – es bleibt also keine erkannte Person offen.");
  _ui.cmb_person_scope = new QComboBox;
  _ui.cmb_person_scope->addItem(T("Ganze Person") + " " + T("(empfohlen)"), QString::fromUtf8(PERSON_SCOPE_FULL));
  _ui.cmb_person_scope->addItem(T("Nur Kopf/Gesicht"), QString::fromUtf8(PERSON_SCOPE_HEAD));
  _ui.cmb_person_scope->setToolTip(info_scope);
  // Has to stay ahead of the connect below: otherwise selecting a saved head scope could open the
  // warning of person_scope_changed while the window is being built.
  select_by_data(_ui.cmb_person_scope, _settings.person_scope);
  connect(_ui.cmb_person_scope, &QComboBox::currentIndexChanged, this, [this] { person_scope_changed(); });
  anon->addSpacing(2);
  _ui.lbl_person_scope = _section_label_info(T("Bei Personen"), info_scope);
  anon->addWidget(_ui.lbl_person_scope);
  anon->addWidget(_ui.cmb_person_scope);
  connect(_ui.chk_person, &QCheckBox::toggled, this, &SettingsPanel::person_toggled);
  // The connection reports later changes only. Without this first call the scope would start
  // enabled even when persons are saved as not ticked.
  person_toggled(_ui.chk_person->isChecked());
  anon->addSpacing(4);
  anon->addWidget(detect_button);
  return card_anon;
}

// Stored values are fitted to what the controls can show, and collect_settings later reads the
// controls back, so a value that did not fit is replaced in the record. The model and accelerator
// combos are connected after their saved entry is selected, so that building the card reports no
// new choice.
QFrame* SettingsPanel::_build_method_card() {
  auto [card_method, method] = _make_card(T("METHODE"));
  _ui.cmb_method = new QComboBox;
  _ui.cmb_method->addItem(T("Weichzeichnen (Blur)"), QStringLiteral("blur"));
  _ui.cmb_method->addItem(T("Verpixeln (Pixelate)"), QStringLiteral("pixelate"));
  // Any stored method other than pixelate shows as blur, and the next collect_settings stores it
  // as blur.
  _ui.cmb_method->setCurrentIndex(_settings.method == "pixelate" ? 1 : 0);
  _ui.sld_strength = new QSlider(Qt::Horizontal);
  _ui.sld_strength->setRange(1, 100);
  _ui.sld_strength->setValue(std::clamp(_settings.strength, 1, 100));
  _ui.sld_padding = new QSlider(Qt::Horizontal);
  _ui.sld_padding->setRange(0, 50);
  // The slider holds whole percents: a stored 12.9 shows as 12, and 12 is what collect_settings
  // writes back.
  _ui.sld_padding->setValue(slider_value(_settings.padding_percent, 0, 50));
  _ui.sld_sensitivity = new QSlider(Qt::Horizontal);
  _ui.sld_sensitivity->setRange(1, 100);
  // The slider shows a sensitivity while the settings hold a confidence threshold;
  // collect_settings converts back with sensitivity_to_threshold.
  _ui.sld_sensitivity->setValue(detail::threshold_to_sensitivity(_settings.confidence_threshold));
  _ui.cmb_quality = new QComboBox;
  _ui.cmb_quality->addItem(T("Schnell"), QStringLiteral("fast"));
  _ui.cmb_quality->addItem(T("Normal"), QStringLiteral("normal"));
  _ui.cmb_quality->addItem(T("Genau"), QStringLiteral("accurate"));
  const int quality_index = _ui.cmb_quality->findData(_settings.quality);
  // findData gives -1 for a quality the combo does not list; index 1, "normal", then takes its
  // place.
  _ui.cmb_quality->setCurrentIndex(quality_index >= 0 ? quality_index : 1);
  _ui.chk_360 = new QCheckBox(T("360°-Foto-Modus"));
  _ui.chk_360->setChecked(_settings.mode_360);
  _ui.cmb_model = new QComboBox;
  // The recommended model first, then the others in their table order.
  std::vector<std::string> model_keys = {DEFAULT_DETECTION_MODEL};
  for (const auto& [key, info] : DETECTION_MODELS) {
    // The default is already at the front, so adding it again would list it twice.
    if (key != DEFAULT_DETECTION_MODEL) model_keys.push_back(key);
  }
  for (const std::string& key : model_keys) {
    const auto it = DETECTION_MODELS.find(key);
    // The other keys come from the table itself, so this can apply only to the default: if the
    // table lacks it, there is no label to show and the entry is left out.
    if (it == DETECTION_MODELS.end()) continue;
    QString text = vandrell::tr(QString::fromStdString(it->second.label));
    if (key == DEFAULT_DETECTION_MODEL) text += " " + T("(empfohlen)");
    _ui.cmb_model->addItem(text, QString::fromStdString(key));
  }
  select_by_data(_ui.cmb_model, _settings.detection_model);
  connect(_ui.cmb_model, &QComboBox::currentIndexChanged, this, &SettingsPanel::model_chosen);
  _ui.cmb_accel = new QComboBox;
  // reset_settings selects this entry by its index 0, likewise blur by 0 and the normal quality by
  // 1. Whoever reorders one of these combos has to adjust the index there.
  _ui.cmb_accel->addItem(T("Automatisch"), QStringLiteral("auto"));
  _ui.cmb_accel->addItem(T("Grafikkarte (schneller)"), QStringLiteral("gpu"));
  _ui.cmb_accel->addItem(T("Prozessor (CPU)"), QStringLiteral("cpu"));
  select_by_data(_ui.cmb_accel, _settings.accelerator);
  connect(_ui.cmb_accel, &QComboBox::currentIndexChanged, this, &SettingsPanel::accelerator_chosen);

  const QString info_method = T(
      "Weichzeichnen macht Bereiche unscharf, Verpixeln ersetzt sie durch grobe Blöcke. Beides macht Personen und "
      "Kennzeichen unkenntlich.");
  const QString info_strength = T("Wie stark unscharf bzw. wie grob verpixelt wird. Höher = stärker unkenntlich.");
  const QString info_padding = T(
      "Sicherheitszone rund um jede Erkennung, damit z. B. Haare oder Schuhe nicht scharf bleiben. Höher = größerer "
      "unkenntlicher Bereich.");
  const QString info_sensitivity = T(
      "Wie streng die KI erkennt. Höher = mehr wird erkannt (auch teilverdeckte oder entfernte Personen), aber evtl. "
      "mehr Fehlerkennungen. Niedriger = nur klare Treffer.\n\nIm Zweifel höher stellen – lieber zu viel "
      "unkenntlich machen als eine Person übersehen.");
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
  // The texts for strength and padding are missing here; they are reached through the info buttons
  // that _labelled_slider adds.
  _ui.cmb_method->setToolTip(info_method);
  _ui.sld_sensitivity->setToolTip(info_sensitivity);
  _ui.cmb_model->setToolTip(info_model);
  _ui.cmb_quality->setToolTip(info_quality);
  _ui.cmb_accel->setToolTip(info_accel);
  _ui.chk_360->setToolTip(info_360);

  method->addWidget(_section_label_info(T("Methode"), info_method));
  method->addWidget(_ui.cmb_method);
  // The three labels returned here are still empty; build fills them with update_slider_labels
  // once all cards exist.
  _ui.lbl_strength = _labelled_slider(method, T("Stärke"), _ui.sld_strength, info_strength);
  _ui.lbl_padding = _labelled_slider(method, T("Rand um Objekte"), _ui.sld_padding, info_padding);
  _ui.lbl_sensitivity = _labelled_slider(method, T("Empfindlichkeit"), _ui.sld_sensitivity, info_sensitivity);
  method->addWidget(_section_label_info(T("Erkennungsmodell"), info_model));
  method->addWidget(_ui.cmb_model);
  // Where the model is chosen, the window says when another network runs for it.
  _ui.lbl_model_note = new QLabel;
  _ui.lbl_model_note->setWordWrap(true);
  // An explicit hide stays in force when the window is shown, so the card has no empty line until
  // someone shows the note.
  _ui.lbl_model_note->hide();
  method->addWidget(_ui.lbl_model_note);
  method->addWidget(_section_label_info(T("Qualität"), info_quality));
  method->addWidget(_ui.cmb_quality);
  method->addWidget(_section_label_info(T("Beschleunigung"), info_accel));
  method->addWidget(_ui.cmb_accel);
  auto* row_360 = new QHBoxLayout;
  row_360->setContentsMargins(0, 0, 0, 0);
  row_360->addWidget(_ui.chk_360);
  row_360->addStretch(1);
  row_360->addWidget(info_button(T("360°-Foto-Modus"), info_360));
  method->addLayout(row_360);
  return card_method;
}

// The overlay box is not read by collect_settings: overlays_toggled is what carries its state into
// the record. A control added here needs a handler of its own or a line in collect_settings.
QFrame* SettingsPanel::_build_view_card() {
  auto [card_view, view] = _make_card(T("ANSICHT"));
  _ui.chk_overlays = new QCheckBox(T("Erkennungsrahmen anzeigen"));
  _ui.chk_overlays->setChecked(_settings.show_overlays);
  _ui.chk_overlays->setToolTip(
      T("Blendet die KI-Erkennungsrahmen (Mensch/Fahrzeug/Bike) in der Vorschau ein oder aus. Deine eigenen "
        "Markierungen sind immer sichtbar."));
  connect(_ui.chk_overlays, &QCheckBox::toggled, this, &SettingsPanel::overlays_toggled);
  _ui.btn_masks_clear = new QPushButton(T("Bereiche zurücksetzen"));
  _ui.btn_masks_clear->setToolTip(
      T("Entfernt manuelle Bereiche, Schutzbereiche und abgewählte Erkennungen dieser Datei. Danach gilt sie "
        "wieder als unbearbeitet: Der Export erkennt sie automatisch."));
  connect(_ui.btn_masks_clear, &QPushButton::clicked, this, &SettingsPanel::areas_reset_asked);
  view->addWidget(_ui.chk_overlays);
  view->addWidget(_ui.btn_masks_clear);
  return card_view;
}

// Has to run before anything that reads or connects the controls. The cards come first, since the
// slider connections and labels further down use what _build_method_card creates. The scroll area
// takes ownership of the column, and the caller receives the scroll area without a parent.
QScrollArea* SettingsPanel::build(QPushButton* detect_button) {
  QFrame* card_anon = _build_classes_card(detect_button);
  QFrame* card_method = _build_method_card();
  QFrame* card_view = _build_view_card();

  _ui.lbl_engine = new QLabel(T("Modell wird geladen…"));
  _ui.lbl_engine->setWordWrap(true);

  auto* left = new QWidget;
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 8, 0);
  left_layout->setSpacing(12);
  left_layout->addWidget(card_anon);
  left_layout->addWidget(card_method);
  left_layout->addWidget(card_view);
  left_layout->addStretch(1);
  left_layout->addWidget(_ui.lbl_engine);
  left->setFixedWidth(288);

  _ui.left_scroll = new QScrollArea;
  _ui.left_scroll->setWidget(left);
  _ui.left_scroll->setWidgetResizable(true);
  // The 14 pixels beyond the column's 288 leave room for the vertical scroll bar. The horizontal
  // bar is switched off, so a column wider than the view would be cut off with no way to reach the
  // rest.
  _ui.left_scroll->setFixedWidth(302);
  // No Tab stop of its own: it would take the focus without showing it; its
  // controls are reached one by one and scrolled into view.
  _ui.left_scroll->setFocusPolicy(Qt::NoFocus);
  _ui.left_scroll->setFrameShape(QFrame::NoFrame);
  _ui.left_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  install_wheel_guard(left, _ui.left_scroll);
  // These connections are made ahead of those in connect_changes, and Qt calls handlers in the
  // order they were connected: the number beside a slider is up to date before the preview or the
  // export hears of the change.
  for (QSlider* slider : {_ui.sld_strength, _ui.sld_padding, _ui.sld_sensitivity}) {
    connect(slider, &QSlider::valueChanged, this, [this] { update_slider_labels(); });
  }
  // The sliders got their values before they were connected, so the loaded numbers have to be
  // written once by hand.
  update_slider_labels();
  return _ui.left_scroll;
}

// ---------------------------------------------------------------- settings column
std::pair<QFrame*, QVBoxLayout*> SettingsPanel::_make_card(const QString& title) {
  // Created without a parent; it gets one, and with it an owner, when build adds it to the
  // column's layout.
  auto* card = new QFrame;
  card->setObjectName("card");
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(18, 16, 18, 18);
  layout->setSpacing(9);
  auto* heading = new QLabel(title);
  heading->setObjectName("cardTitle");
  layout->addWidget(heading);
  layout->addSpacing(2);
  // The card owns the layout; it is handed out as well so that the builders can add their controls
  // below the heading.
  return {card, layout};
}

// Offers one text in two ways, as a tooltip and in a dialog on click, so it can also be read with
// the keyboard alone.
QPushButton* SettingsPanel::info_button(const QString& info_title, const QString& info_text) {
  auto* button = new QPushButton(QStringLiteral("i"));
  button->setObjectName("infoButton");
  button->setCursor(Qt::PointingHandCursor);
  button->setFixedSize(16, 16);
  button->setFocusPolicy(Qt::TabFocus);  // reached by Tab, not taken by a click
  button->setToolTip(info_text);
  // Title and text are captured by value, since the caller's strings may be gone when the click
  // comes. The palette is read through `this` at that moment, so the dialog uses the one then in
  // force.
  connect(button, &QPushButton::clicked, this,
          [this, info_title, info_text] { show_info(_ctx.window, _palette, info_title, info_text); });
  return button;
}

// Returns the whole row and not just the caption: disabling it, as person_toggled does with the
// scope's row, greys out the caption and its info button together.
QWidget* SettingsPanel::_section_label_info(const QString& text, const QString& info_text) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* label = new QLabel(text);
  label->setObjectName("sectionLabel");
  layout->addWidget(label);
  layout->addStretch(1);
  layout->addWidget(info_button(text, info_text));
  return row;
}

// Puts a row with caption, value and info button above the caller's slider. The label returned is
// the value, which the caller must keep, because update_slider_labels writes to it.
QLabel* SettingsPanel::_labelled_slider(QVBoxLayout* layout, const QString& text, QSlider* slider,
                                     const QString& info_text) {
  layout->addSpacing(4);
  auto* row = new QHBoxLayout;
  auto* caption = new QLabel(text);
  caption->setObjectName("sectionLabel");
  row->addWidget(caption);
  auto* value = new QLabel;
  value->setObjectName("valueLabel");
  value->setAlignment(Qt::AlignRight);
  // The stretch gives the value all the space left in the row, so its right-aligned number ends
  // next to the info button.
  row->addWidget(value, 1);
  // An empty text leaves the button out, as it would open a dialog with nothing to read.
  if (!info_text.isEmpty()) row->addWidget(info_button(text, info_text));
  layout->addLayout(row);
  layout->addWidget(slider);
  return value;
}

// ---------------------------------------------------------------- settings handlers

void SettingsPanel::connect_changes(const std::vector<QCheckBox*>& export_boxes,
                                    const std::vector<QComboBox*>& export_combos) {
  // Needs the controls of build, and is meant for a single call: a second one would connect the
  // lambdas again and send each signal twice per change. What alters the preview and what alters
  // an export are connected separately, since the two sets differ.
  const auto refresh = [this] { emit preview_settings_changed(); };
  for (QCheckBox* box : {_ui.chk_person, _ui.chk_vehicle, _ui.chk_bike, _ui.chk_360}) {
    connect(box, &QCheckBox::toggled, this, refresh);
  }
  // The person scope and the model are not in this list because they report by other ways:
  // person_scope_changed emits person_scope_chosen, and the model combo is connected to
  // model_chosen in _build_method_card.
  for (QComboBox* combo : {_ui.cmb_method, _ui.cmb_quality}) {
    connect(combo, &QComboBox::currentIndexChanged, this, refresh);
  }
  for (QSlider* slider : {_ui.sld_strength, _ui.sld_padding, _ui.sld_sensitivity}) {
    connect(slider, &QSlider::valueChanged, this, refresh);
  }
  // Every file's export follows these: what was exported before a change is not done as things are set now.
  const auto not_done = [this] { emit export_settings_changed(); };
  // The caller's boxes and combos are added to the export set alone; a change of one of them asks
  // for no new preview here.
  std::vector<QCheckBox*> boxes{_ui.chk_person, _ui.chk_vehicle, _ui.chk_bike, _ui.chk_360};
  boxes.insert(boxes.end(), export_boxes.begin(), export_boxes.end());
  // A class box now has both connections, and the refresh was made first: one tick emits
  // preview_settings_changed and then export_settings_changed.
  for (QCheckBox* box : boxes) connect(box, &QCheckBox::toggled, this, not_done);
  // Scope and model do count here, as both affect what is made unrecognisable. The accelerator is
  // left out: by its own info text it changes the speed and not the result.
  std::vector<QComboBox*> combos{_ui.cmb_method, _ui.cmb_quality, _ui.cmb_person_scope, _ui.cmb_model};
  combos.insert(combos.end(), export_combos.begin(), export_combos.end());
  for (QComboBox* combo : combos) connect(combo, &QComboBox::currentIndexChanged, this, not_done);
  for (QSlider* slider : {_ui.sld_strength, _ui.sld_padding, _ui.sld_sensitivity}) {
    connect(slider, &QSlider::valueChanged, this, not_done);
  }
}

// Changes just the copy it was given. Unlike collect_settings it touches neither the panel's
// record nor the settings file, so it suits settings that come from elsewhere.
Settings SettingsPanel::with_ticked_classes(Settings settings) const {
  settings.anonymize_person = _ui.chk_person->isChecked();
  settings.anonymize_vehicle = _ui.chk_vehicle->isChecked();
  settings.anonymize_bike = _ui.chk_bike->isChecked();
  return settings;
}

// Asks the combo and not the record, so the answer is current even if collect_settings has not run
// since the last change.
QString SettingsPanel::chosen_method() const { return _ui.cmb_method->currentData().toString(); }

// Brings the record up to date with the controls and saves it if it changed, so even a caller who
// just wants to read may cause a write. The result is a reference to the live record; whoever
// needs a fixed state has to copy it, as effective_settings does. Fields without a line here, such
// as the language or the overlays, keep what their own setters stored.
Settings& SettingsPanel::collect_settings() {
  _settings.anonymize_person = _ui.chk_person->isChecked();
  _settings.anonymize_vehicle = _ui.chk_vehicle->isChecked();
  _settings.anonymize_bike = _ui.chk_bike->isChecked();
  // For the combos the data behind the entry is stored, not its translated text, so the record
  // does not depend on the language shown.
  _settings.person_scope = _ui.cmb_person_scope->currentData().toString();
  _settings.method = _ui.cmb_method->currentData().toString();
  _settings.strength = _ui.sld_strength->value();
  _settings.padding_percent = static_cast<double>(_ui.sld_padding->value());
  _settings.confidence_threshold = detail::sensitivity_to_threshold(_ui.sld_sensitivity->value());
  _settings.quality = _ui.cmb_quality->currentData().toString();
  _settings.mode_360 = _ui.chk_360->isChecked();
  _settings.accelerator = _ui.cmb_accel->currentData().toString();
  _settings.detection_model = _ui.cmb_model->currentData().toString();
  save_settings();
  return _settings;
}

void SettingsPanel::save_settings() {
  // Collected for every played frame and every status note: only a changed
  // record goes to the file (each write replaces it whole).
  if (_written_settings && *_written_settings == _settings) return;
  // Noted only after a successful write: when saving fails, the next call tries again even if
  // nothing has changed since. While nothing is noted yet, the record is written whatever it
  // holds.
  if (_settings.save()) _written_settings = _settings;
}

// Gives the settings for one file. Where automatic detection is off for it, the three classes are
// switched off in the copy, while the record and the ticked boxes stay as they are. Without a
// path, or with one the session does not know, the column's settings apply unchanged.
Settings SettingsPanel::effective_settings(const std::optional<QString>& path) {
  Settings copy = collect_settings();
  if (path) {
    const FileState* file = _ctx.session->find(*path);
    if (file != nullptr && file->auto_detect == false) {
      copy.anonymize_person = false;
      copy.anonymize_vehicle = false;
      copy.anonymize_bike = false;
    }
  }
  return copy;
}

// Writes all three numbers whichever slider moved, so the same function serves the connections and
// the first fill in build.
void SettingsPanel::update_slider_labels() {
  _ui.lbl_strength->setText(QString::number(_ui.sld_strength->value()));
  _ui.lbl_padding->setText(QString::number(_ui.sld_padding->value()) + " %");
  _ui.lbl_sensitivity->setText(QString::number(_ui.sld_sensitivity->value()));
}

// The record is changed and saved before the signal goes out, so a receiver that reads the
// settings already finds the new state.
void SettingsPanel::overlays_toggled(bool checked) {
  _settings.show_overlays = checked;
  save_settings();
  emit overlays_shown(checked);
}

void SettingsPanel::metadata_toggled(bool checked) {
  _settings.keep_metadata = checked;
  save_settings();
}

// Changes the record without saving; the two values reach the file with the next save_settings,
// for instance through collect_settings. set_image_quality is the way that saves at once.
void SettingsPanel::take_photo_settings(bool keep_metadata, const QString& image_quality) {
  _settings.keep_metadata = keep_metadata;
  _settings.image_quality = image_quality;
}

void SettingsPanel::set_image_quality(const QString& quality) {
  _settings.image_quality = quality;
  save_settings();
}

void SettingsPanel::choose_language(const QString& code) {
  // Picking the language already stored changes nothing, so it brings no request to restart
  // either.
  if (code == _settings.language) return;
  _settings.language = code;
  // Comes before the message, which blocks until it is closed: the choice is handed to the file
  // before the user is told to restart.
  save_settings();
  QMessageBox::information(
      _ctx.window, app_name(),
      T("Sprache gespeichert. Bitte schließe Vandrell und starte es neu, damit die neue Sprache angezeigt wird."));
}

// The disabled combo keeps its selection and collect_settings goes on reading it, so the chosen
// scope is still there when persons are ticked again.
void SettingsPanel::person_toggled(bool checked) {
  _ui.lbl_person_scope->setEnabled(checked);
  _ui.cmb_person_scope->setEnabled(checked);
}

void SettingsPanel::person_scope_changed() {
  if (_ui.cmb_person_scope->currentData().toString() == PERSON_SCOPE_HEAD) {
    if (!_head_warning_shown) {
      // Set before the box opens, because the box runs an event loop in which this handler could
      // be called again. The warning thus appears once for the life of the panel.
      _head_warning_shown = true;
      QMessageBox::warning(
          _ctx.window, app_name(),
          head_only_warning(_ui.cmb_method->currentData().toString()));
    }
    // Not tied to the flag above: as long as the face model is missing, this note comes with every
    // switch to the head scope.
    if (!face_model_available()) {
      QMessageBox::information(
          _ctx.window, app_name(),
          face_model_missing_note(_ui.cmb_method->currentData().toString()));
    }
  }
  // Sent for either scope and after the dialogs are closed, so the work it sets off begins once
  // the user has answered them.
  emit person_scope_chosen();
}

// ---------------------------------------------------------------- settings-menu dialogs
void SettingsPanel::choose_export_suffix() {
  bool ok = false;
  const QString text = QInputDialog::getText(
      _ctx.window, T("Namenszusatz für Exporte"),
      T("Exportierte Dateien heißen „Originalname“ plus Zusatz,\nzum Beispiel „Foto_anonymisiert.jpg“.\n\nZusatz (leer "
        "lassen für den reinen Originalnamen):"),
      QLineEdit::Normal, _settings.export_suffix, &ok);
  // An empty text is a valid answer, meaning the plain original name, so the text cannot tell it
  // from Cancel; `ok` can.
  if (!ok) return;
  // From here on the cleaned suffix is used, so the record and the status line agree even where
  // the typed text was different.
  const QString suffix = clean_export_suffix(text);
  _settings.export_suffix = suffix;
  save_settings();
  _ctx.status->setText(trf(QString::fromUtf8("Exportierte Dateien heißen jetzt „Name{suffix}“."), {{"suffix", suffix}}));
  // Read back from the status line, so that reset_settings can compare like with like and tell
  // whether this message is still the one showing.
  _announced = _ctx.status->message();
}

// Cleans and sets the value but does not save it; choose_seek_seconds saves after calling this.
void SettingsPanel::set_seek_seconds(long long seconds) { _settings.seek_seconds = clean_seek_seconds(seconds); }

void SettingsPanel::choose_seek_seconds() {
  bool ok = false;
  // The stored distance is cleaned before it is offered, and the dialog itself keeps the input
  // between SEEK_SECONDS_MIN and SEEK_SECONDS_MAX in steps of 1.
  const int value = QInputDialog::getInt(
      _ctx.window, T("Sprungweite der Pfeiltasten"),
      T("In der Video-Vorschau springen die Pfeiltasten ↑ und ↓\num diese Zeit vor und zurück. ← und → gehen immer "
        "genau\nein Bild, die Leertaste startet und stoppt.\n\nSprungweite in Sekunden:"),
      clean_seek_seconds(static_cast<long long>(_settings.seek_seconds)), SEEK_SECONDS_MIN, SEEK_SECONDS_MAX, 1, &ok);
  // Cancel leaves the record, the file and the status line as they were.
  if (!ok) return;
  set_seek_seconds(value);
  save_settings();
  _ctx.status->setText(
      trf(QString::fromUtf8("Die Pfeiltasten ↑ und ↓ springen jetzt {n} Sekunde(n)."), {{"n", value}}));
  _announced = _ctx.status->message();
}

void SettingsPanel::reset_settings() {
  // A full copy is needed, since the next line replaces the record and two of its fields are put
  // back from here.
  const Settings before = _settings;
  _settings = Settings();
  // The language shows only after a restart and the export folder is where the
  // last export went, no choice: both stay, so that what is stored is what is on screen.
  _settings.language = before.language;
  _settings.last_export_dir = before.last_export_dir;
  // Each setter runs the control's own handlers at once, as a user's change would.
  const auto select = [](QComboBox* combo, const QString& value) {
    // findData gives -1 for a value the combo does not list, and setting -1 would leave the combo
    // with no selection; max turns that into the first entry.
    combo->setCurrentIndex(std::max(0, combo->findData(value)));
  };
  // A control that already has the value emits nothing, so just the handlers of those that really
  // change are run.
  _ui.chk_person->setChecked(true);
  _ui.chk_vehicle->setChecked(true);
  _ui.chk_bike->setChecked(true);
  select(_ui.cmb_person_scope, _settings.person_scope);
  _ui.cmb_method->setCurrentIndex(0);
  _ui.sld_strength->setValue(_settings.strength);
  _ui.sld_padding->setValue(static_cast<int>(std::trunc(_settings.padding_percent)));
  _ui.sld_sensitivity->setValue(detail::threshold_to_sensitivity(_settings.confidence_threshold));
  _ui.cmb_quality->setCurrentIndex(1);
  select(_ui.cmb_model, _settings.detection_model);
  _ui.chk_360->setChecked(false);
  _ui.cmb_accel->setCurrentIndex(0);
  // The controls for metadata and image quality are not in this column, so their values are sent
  // along for whoever holds them. This comes before the closing collect_settings, so what a
  // directly connected receiver changes in the record is saved with it.
  emit photo_settings_reset(_settings.keep_metadata, _settings.image_quality);
  _ui.chk_overlays->setChecked(_settings.show_overlays);
  // Stored also when no control moved (the theme, the suffix, the jump distance).
  collect_settings();
  // A status that named the suffix or the jump distance of before holds no more.
  if (!_announced.isEmpty() && _ctx.status->message() == _announced) _ctx.status->setText(QString());
  // Forgotten in either case: if another message has replaced the announced one, that message
  // stays, and a later reset has nothing old to compare with.
  _announced.clear();
}

}  // namespace vandrell
