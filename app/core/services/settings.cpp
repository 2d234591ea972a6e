#include "services/settings.h"

#include "services/app_identity.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace vandrell {

namespace {

bool truthy(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Bool: return v.toBool();
    case QJsonValue::Double: return v.toDouble() != 0.0;
    case QJsonValue::String: return !v.toString().isEmpty();
    case QJsonValue::Array: return !v.toArray().isEmpty();
    case QJsonValue::Object: return !v.toObject().isEmpty();
    default: return false;
  }
}

void take_bool(const QJsonObject& o, const char* key, bool& field) {
  if (o.contains(key)) field = truthy(o.value(key));
}

void take_text(const QJsonObject& o, const char* key, QString& field) {
  const QJsonValue v = o.value(key);
  if (v.isString()) field = v.toString();
}

void take_int(const QJsonObject& o, const char* key, int& field) {
  if (!o.contains(key)) return;
  if (auto n = whole_number(o.value(key))) {
    const long long lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    field = static_cast<int>(std::clamp(*n, lo, hi));
  }
}

void take_double(const QJsonObject& o, const char* key, double& field) {
  const QJsonValue v = o.value(key);
  if (v.isDouble() && std::isfinite(v.toDouble())) {
    field = v.toDouble();
  } else if (v.isBool()) {
    field = v.toBool() ? 1.0 : 0.0;
  } else if (v.isString()) {
    bool ok = false;
    const double d = v.toString().trimmed().toDouble(&ok);
    if (ok && std::isfinite(d)) field = d;
  }
}

void append_json_string(std::string& out, const QString& text) {
  out += '"';
  char buf[8];
  for (const QChar ch : text) {
    const char16_t u = ch.unicode();
    switch (u) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (u < 0x20 || u > 0x7e) {
      // UTF-16 code units give the surrogate pairs above U+FFFF for free.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
      out += buf;
    } else {
      out += static_cast<char>(u);
    }
  }
  out += '"';
}

void append_json_double(std::string& out, double value, double fallback) {
  if (!std::isfinite(value)) value = fallback;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  out += text;
}

constexpr const char* NEWLINE =
#ifdef _WIN32
    "\r\n";
#else
    "\n";
#endif

// A file we could not read is kept under another name rather than overwritten.
void set_aside_unreadable(const QString& path) {
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  file.close();
  if (detail::parse_settings(bytes)) return;
  const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
  QString target = path + ".unreadable-" + stamp;
  for (int n = 2; QFileInfo::exists(target); ++n) {
    target = path + ".unreadable-" + stamp + "-" + QString::number(n);
  }
  QFile::rename(path, target);
}

}  // namespace

std::set<std::string> Settings::enabled_classes() const {
  std::set<std::string> out;
  if (anonymize_person) out.insert("person");
  if (anonymize_vehicle) out.insert("vehicle");
  if (anonymize_bike) out.insert("bike");
  return out;
}

bool Settings::head_only() const { return anonymize_person && person_scope == PERSON_SCOPE_HEAD; }

namespace detail {

std::filesystem::path settings_path() {
  const QByteArray own = qgetenv("VANDRELL_SETTINGS_DIR");
  if (!own.isEmpty()) {
    return std::filesystem::absolute(std::filesystem::path(QString::fromLocal8Bit(own).toStdString())) /
           "settings.json";
  }
  const QByteArray appdata = qgetenv("APPDATA");
  const QString base = !appdata.isEmpty() ? QString::fromLocal8Bit(appdata) : QDir::homePath();
  return std::filesystem::absolute(std::filesystem::path(base.toStdString())) / APP_NAME /
         "settings.json";
}

std::string settings_json(const Settings& s) {
  const Settings d;
  std::string out = "{";
  bool first = true;
  auto member = [&](const char* name) {
    out += first ? "" : ",";
    out += NEWLINE;
    out += "  \"";
    out += name;
    out += "\": ";
    first = false;
  };
  auto boolean = [&](const char* name, bool v) { member(name); out += v ? "true" : "false"; };
  auto text = [&](const char* name, const QString& v) { member(name); append_json_string(out, v); };
  auto integer = [&](const char* name, int v) { member(name); out += std::to_string(v); };
  auto real = [&](const char* name, double v, double fallback) {
    member(name);
    append_json_double(out, v, fallback);
  };
  boolean("anonymize_person", s.anonymize_person);
  boolean("anonymize_vehicle", s.anonymize_vehicle);
  boolean("anonymize_bike", s.anonymize_bike);
  text("person_scope", s.person_scope);
  text("method", s.method);
  integer("strength", s.strength);
  real("padding_percent", s.padding_percent, d.padding_percent);
  text("quality", s.quality);
  real("confidence_threshold", s.confidence_threshold, d.confidence_threshold);
  boolean("mode_360", s.mode_360);
  text("accelerator", s.accelerator);
  text("detection_model", s.detection_model);
  text("theme", s.theme);
  text("language", s.language);
  boolean("show_overlays", s.show_overlays);
  boolean("keep_metadata", s.keep_metadata);
  text("image_quality", s.image_quality);
  text("export_suffix", s.export_suffix);
  integer("seek_seconds", s.seek_seconds);
  text("last_export_dir", s.last_export_dir);
  out += NEWLINE;
  out += "}";
  return out;
}

std::optional<Settings> parse_settings(const QByteArray& bytes) {
  // A byte-order mark makes the text no valid JSON for this file.
  if (bytes.startsWith("\xEF\xBB\xBF")) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  Settings s;
  take_bool(o, "anonymize_person", s.anonymize_person);
  take_bool(o, "anonymize_vehicle", s.anonymize_vehicle);
  take_bool(o, "anonymize_bike", s.anonymize_bike);
  take_text(o, "person_scope", s.person_scope);
  take_text(o, "method", s.method);
  take_int(o, "strength", s.strength);
  take_double(o, "padding_percent", s.padding_percent);
  take_text(o, "quality", s.quality);
  take_double(o, "confidence_threshold", s.confidence_threshold);
  take_bool(o, "mode_360", s.mode_360);
  take_text(o, "accelerator", s.accelerator);
  take_text(o, "detection_model", s.detection_model);
  take_text(o, "theme", s.theme);
  // A language that is no text is resolved from the system locale, as "auto" is.
  if (o.contains("language")) {
    const QJsonValue v = o.value("language");
    s.language = v.isString() ? v.toString() : QString();
  }
  take_bool(o, "show_overlays", s.show_overlays);
  take_bool(o, "keep_metadata", s.keep_metadata);
  take_text(o, "image_quality", s.image_quality);
  take_text(o, "export_suffix", s.export_suffix);
  if (o.contains("seek_seconds")) {
    const QJsonValue v = o.value("seek_seconds");
    const auto n = whole_number(v);
    // Kept as written when it is a whole number; users clamp it with clean_seek_seconds.
    s.seek_seconds = n ? static_cast<int>(std::clamp<long long>(*n, std::numeric_limits<int>::min(),
                                                                std::numeric_limits<int>::max()))
                       : DEFAULT_SEEK_SECONDS;
  }
  take_text(o, "last_export_dir", s.last_export_dir);
  return s;
}

}  // namespace detail

Settings Settings::load() {
  QFile file(QString::fromStdString(detail::settings_path().string()));
  if (!file.open(QIODevice::ReadOnly)) return Settings{};
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return Settings{};
  return detail::parse_settings(bytes).value_or(Settings{});
}

bool Settings::save() const {
  const QString path = QString::fromStdString(detail::settings_path().string());
  const QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath())) return false;
  set_aside_unreadable(path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const std::string text = detail::settings_json(*this);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

}  // namespace vandrell
