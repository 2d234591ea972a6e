#pragma once
// The user's settings record and its file.

#include "services/detection_choices.h"
#include "services/setting_values.h"

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace vandrell {

// The persisted user settings. A value of the wrong kind in the file never
// reaches a field as such: a switch takes the value's truthiness, a number
// field a number, text or switch read as a number, a text field only text;
// anything else leaves the field at its default.
struct Settings {
  bool anonymize_person = true;
  bool anonymize_vehicle = true;
  bool anonymize_bike = true;
  QString person_scope = PERSON_SCOPE_FULL;
  QString method = "blur";
  int strength = 50;
  double padding_percent = DEFAULT_PADDING_PERCENT;
  QString quality = "normal";
  double confidence_threshold = 0.3;
  bool mode_360 = false;
  QString accelerator = "auto";
  QString detection_model = DEFAULT_DETECTION_MODEL;
  QString theme = "dark";
  QString language = "auto";
  bool show_overlays = true;
  bool keep_metadata = false;
  QString image_quality = DEFAULT_IMAGE_QUALITY;
  QString export_suffix = DEFAULT_EXPORT_SUFFIX;
  int seek_seconds = DEFAULT_SEEK_SECONDS;
  QString last_export_dir;

  static Settings load();
  // Writes atomically; never fails the caller. Returns whether the file was written.
  bool save() const;

  std::set<std::string> enabled_classes() const;
  bool head_only() const;

  bool operator==(const Settings&) const = default;
};

namespace detail {
std::filesystem::path settings_path();
// The file's exact text for a record.
std::string settings_json(const Settings& settings);
// Parses a settings file's bytes; nullopt when they are not a readable settings object.
std::optional<Settings> parse_settings(const QByteArray& bytes);
}  // namespace detail

}  // namespace vandrell
