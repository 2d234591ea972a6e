#pragma once
// The settings column: the cards of what is anonymised, how and with which
// network, and the view; it keeps the window's settings record in step with
// its controls and with the export row's two photo settings, writes a changed
// record to the settings file, and answers the Settings menu's dialogs.

#ifndef Q_MOC_RUN
#include "services/settings.h"
#endif
#include "ui/common/role_context.h"
#include "ui/common/theme.h"
#include "ui/common/window_values.h"

#include <QObject>
#include <QString>

#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QSlider;
class QVBoxLayout;
class QWidget;

namespace vandrell {

namespace detail {
// Sensitivity slider (1..100) to confidence threshold, rounded to three places, and back.
double sensitivity_to_threshold(int sensitivity);
int threshold_to_sensitivity(double threshold);
}  // namespace detail

class SettingsPanel : public QObject {
  Q_OBJECT

 public:
  // The column's controls, for the window's layout and for tests that use them as a user would.
  struct Controls {
    QCheckBox* chk_person = nullptr;
    QCheckBox* chk_vehicle = nullptr;
    QCheckBox* chk_bike = nullptr;
    QComboBox* cmb_person_scope = nullptr;
    QWidget* lbl_person_scope = nullptr;
    QComboBox* cmb_method = nullptr;
    QSlider* sld_strength = nullptr;
    QSlider* sld_padding = nullptr;
    QSlider* sld_sensitivity = nullptr;
    QComboBox* cmb_quality = nullptr;
    QCheckBox* chk_360 = nullptr;
    QComboBox* cmb_model = nullptr;
    QComboBox* cmb_accel = nullptr;
    QLabel* lbl_strength = nullptr;
    QLabel* lbl_padding = nullptr;
    QLabel* lbl_sensitivity = nullptr;
    QCheckBox* chk_overlays = nullptr;
    QPushButton* btn_masks_clear = nullptr;
    QLabel* lbl_engine = nullptr;
    QLabel* lbl_model_note = nullptr;  // under the model's choice: which network stands in for it
    QScrollArea* left_scroll = nullptr;
  };

  SettingsPanel(const RoleContext& context, Settings loaded, QObject* parent);

  // Builds the column around the detection button of the preview.
  QScrollArea* build(QPushButton* detect_button);
  // After every role is built: the changes that refresh the preview or void a
  // file's done mark, with the export row's two photo settings among them.
  void connect_changes(const std::vector<QCheckBox*>& export_boxes, const std::vector<QComboBox*>& export_combos);
  const Controls& ui() const { return _ui; }

  // The record as the controls set it, also written to the settings file when it changed.
  Settings& collect_settings();
  // As collected, with every class off for a file treated by hand only.
  Settings effective_settings(const std::optional<QString>& path);
  // The record as it stands, without reading the controls.
  const Settings& settings() const { return _settings; }
  // `settings` with the classes as they are ticked now, read without storing anything.
  Settings with_ticked_classes(Settings settings) const;
  // The effect chosen now ("blur", "pixelate", …), read from its control.
  QString chosen_method() const;
  // The choices made outside the column: stored in the record as they are
  // made, written with the record's next save.
  void set_last_export_dir(const QString& folder) { _settings.last_export_dir = folder; }
  void set_theme(const QString& mode) { _settings.theme = mode; }
  // Kept within what the arrow keys may jump.
  void set_seek_seconds(long long seconds);
  void save_settings();

  const Palette& palette() const { return _palette; }
  void set_palette(const Palette& palette) { _palette = palette; }

  // An "i" button that shows `info_text` under `info_title`.
  QPushButton* info_button(const QString& info_title, const QString& info_text);

  void update_slider_labels();
  void person_toggled(bool checked);
  void person_scope_changed();
  void overlays_toggled(bool checked);
  // The export row's two photo settings: as its controls show them once built, then as they change.
  void take_photo_settings(bool keep_metadata, const QString& image_quality);
  void metadata_toggled(bool checked);
  void set_image_quality(const QString& quality);
  void choose_language(const QString& code);
  void reset_settings();
  void choose_export_suffix();
  void choose_seek_seconds();

 signals:
  void model_chosen();
  void accelerator_chosen();
  // "Bereiche zurücksetzen" was pressed.
  void areas_reset_asked();
  // A setting the comparison shows changed; the person scope, which only a comparison shown follows.
  void preview_settings_changed();
  void person_scope_chosen();
  // A setting every file's export follows changed.
  void export_settings_changed();
  void overlays_shown(bool shown);
  // The defaults were restored: the export row shows its two photo settings as they are now.
  void photo_settings_reset(bool keep_metadata, const QString& image_quality);

 private:
  std::pair<QFrame*, QVBoxLayout*> _make_card(const QString& title);
  QWidget* _section_label_info(const QString& text, const QString& info_text);
  QLabel* _labelled_slider(QVBoxLayout* layout, const QString& text, QSlider* slider,
                           const QString& info_text = QString());
  QFrame* _build_classes_card(QPushButton* detect_button);
  QFrame* _build_method_card();
  QFrame* _build_view_card();

  RoleContext _ctx;
  Settings _settings;
  // The last status this panel gave of a setting without a control (the
  // suffix, the jump distance), which a reset makes untrue.
  QString _announced;
  // The record last written, so that an unchanged record is not written again.
  std::optional<Settings> _written_settings;
  Palette _palette;
  bool _head_warning_shown = false;
  Controls _ui;
};

}  // namespace vandrell
