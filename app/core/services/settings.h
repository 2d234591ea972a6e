#pragma once
// The user's settings record and file, and the application-wide constants.

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace vandrell {

inline constexpr const char* APP_NAME = "Vandrell";
inline constexpr const char* APP_VERSION = "1.3.5";
inline constexpr const char* APP_ORGANIZATION = "Korbant";
inline constexpr const char* APP_USER_MODEL_ID = "Korbant.Vandrell";
// The maker's web domain; a reserved placeholder until the real one is known.
inline constexpr const char* WEBSITE_DOMAIN = "vandrell.invalid";

extern const std::set<std::string> IMAGE_EXTENSIONS;
extern const std::set<std::string> VIDEO_EXTENSIONS;
extern const std::map<int, std::string> CLASS_NAMES;

struct DetectionModelInfo {
  std::string file;
  std::string label;  // German; shown through tr
};
extern const std::map<std::string, DetectionModelInfo> DETECTION_MODELS;
inline constexpr const char* DEFAULT_DETECTION_MODEL = "standard";

struct QualityPreset {
  int tile_size = 0;     // tile edge in pixels; 0 means no tiles
  double overlap = 0.0;  // share by which neighbouring tiles overlap
};
extern const std::map<std::string, QualityPreset> QUALITY_PRESETS;
inline constexpr int TILE_THRESHOLD = 1600;

inline constexpr const char* IMAGE_QUALITY_ORIGINAL = "original";
extern const std::map<std::string, int> IMAGE_QUALITY_LEVELS;
inline constexpr const char* DEFAULT_IMAGE_QUALITY = IMAGE_QUALITY_ORIGINAL;
inline constexpr const char* DEFAULT_EXPORT_SUFFIX = "_anonymisiert";

inline constexpr int DEFAULT_SEEK_SECONDS = 5;
inline constexpr int SEEK_SECONDS_MIN = 1;
inline constexpr int SEEK_SECONDS_MAX = 600;
// The frame rate timing counts on where a video reports none.
inline constexpr double DEFAULT_FPS = 30.0;
inline constexpr double DEFAULT_PADDING_PERCENT = 15.0;
inline constexpr double VEHICLE_EXTRA_PADDING_PERCENT = 5.0;
inline constexpr const char* PERSON_SCOPE_FULL = "full";
inline constexpr const char* PERSON_SCOPE_HEAD = "head";

// The extension with its ASCII letters in lower case (".JPG" -> ".jpg"),
// empty without one; what every suffix check compares.
std::string lowercase_extension(const std::filesystem::path& path);
bool is_image(const std::filesystem::path& path);
bool is_video(const std::filesystem::path& path);
bool is_supported(const std::filesystem::path& path);

// The folder beside the program where every model is looked for. Not created, not tested.
std::filesystem::path models_dir();
// The program's own folder: models/ and app/ lie in it.
std::filesystem::path install_root();

std::string detection_model_file(const std::string& model_key);
int image_quality_value(const std::string& key);
QString clean_export_suffix(const QString& suffix);
int clean_seek_seconds(const QJsonValue& value);
int clean_seek_seconds(long long value);
// The rate where it is finite and positive, else DEFAULT_FPS: backends report
// 0 when they do not know, and garbage counts the same.
double usable_fps(double fps);
bool is_packaged_app();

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
