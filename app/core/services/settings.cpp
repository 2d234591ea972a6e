/*
 * Loads and saves the settings record as a JSON file, with one table of member pointers driving
 * both directions. Loading parses the bytes and lays the recognised keys over a default record, so
 * a missing or unreadable file yields plain defaults. Saving creates the folder, moves a file that
 * does not parse out of the way, then replaces the target in one step. That move has to come
 * before the write, since the replacement would otherwise take the old content with it.
 */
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
#include <variant>

namespace vandrell {

namespace {

// Null counts as off, and text counts as on unless it is empty, so "false" and "0" as text both
// switch a field on.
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

// A whole number, limited to the int range; none for anything else.
std::optional<int> read_int(const QJsonValue& v) {
  const auto n = whole_number(v);
  if (!n) return std::nullopt;
  const long long lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  // Clamped while still 64 bits wide, before the value is narrowed: 3000000000 becomes 2147483647
  // and not some negative number.
  return static_cast<int>(std::clamp(*n, lo, hi));
}

// A finite number, a switch as 0 or 1, or text that reads as a finite number.
std::optional<double> read_double(const QJsonValue& v) {
  if (v.isDouble() && std::isfinite(v.toDouble())) return v.toDouble();
  if (v.isBool()) return v.toBool() ? 1.0 : 0.0;
  if (v.isString()) {
    bool ok = false;
    const double d = v.toString().trimmed().toDouble(&ok);
    // Qt also accepts "inf" and "nan" as numbers, hence the second test.
    if (ok && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

void append_json_string(std::string& out, const QString& text) {
  out += '"';
  // An escape takes six characters and the closing NUL, seven bytes in all.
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
  // Gives the shortest text that reads back as the same value, and ignores the locale, so the
  // decimal separator is a point everywhere.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  // 15 becomes 15.0, while 0.3 and 1e+20 stay as they are; ".0" after an exponent would not be
  // valid JSON.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  out += text;
}

// The file is opened without text translation in save, so the line ends chosen here reach the disk
// unchanged.
constexpr const char* NEWLINE =
#ifdef _WIN32
    "\r\n";
#else
    "\n";
#endif

// What a text field becomes when the file holds something else there.
enum class OtherKind {
  Default,  // stays at its default
  Empty,    // becomes empty text
};

// One entry per key of the file, in the file's order; reading and writing both
// walk this table, so a field cannot be written and then forgotten on reading.
struct Field {
  // Written between quotes without escaping and looked up as Latin-1, so it has to be plain ASCII
  // with no quote or backslash.
  const char* key;
  // The type of the pointer picks both the reader and the writer, so changing a member's type in
  // Settings also changes how its value is parsed and written.
  std::variant<bool Settings::*, int Settings::*, double Settings::*, QString Settings::*> member;
  // Looked at for text members alone; switches and numbers ignore it.
  OtherKind other = OtherKind::Default;
};

// A new member of Settings needs an entry here, or it is neither saved nor loaded. After a key is
// renamed, the value stored under the old name is ignored.
const Field FIELDS[] = {
    {"anonymize_person", &Settings::anonymize_person},
    {"anonymize_vehicle", &Settings::anonymize_vehicle},
    {"anonymize_bike", &Settings::anonymize_bike},
    {"person_scope", &Settings::person_scope},
    {"method", &Settings::method},
    {"strength", &Settings::strength},
    {"padding_percent", &Settings::padding_percent},
    {"quality", &Settings::quality},
    {"confidence_threshold", &Settings::confidence_threshold},
    {"mode_360", &Settings::mode_360},
    {"accelerator", &Settings::accelerator},
    {"detection_model", &Settings::detection_model},
    {"theme", &Settings::theme},
    // A language that is no text is resolved from the system locale, as "auto" is.
    {"language", &Settings::language, OtherKind::Empty},
    {"show_overlays", &Settings::show_overlays},
    {"keep_metadata", &Settings::keep_metadata},
    {"image_quality", &Settings::image_quality},
    {"export_suffix", &Settings::export_suffix},
    // Kept as written when it is a whole number; users clamp it with clean_seek_seconds.
    {"seek_seconds", &Settings::seek_seconds},
    {"last_export_dir", &Settings::last_export_dir},
};

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the member pointer held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Expects s to hold the defaults already, because a number that cannot be read leaves its member
// untouched.
void read_field(const Field& f, const QJsonValue& v, Settings& s) {
  std::visit(Overloaded{
                 [&](bool Settings::*m) { s.*m = truthy(v); },
                 [&](int Settings::*m) {
                   if (auto n = read_int(v)) s.*m = *n;
                 },
                 [&](double Settings::*m) {
                   if (auto d = read_double(v)) s.*m = *d;
                 },
                 [&](QString Settings::*m) {
                   if (v.isString())
                     s.*m = v.toString();
                   else if (f.other == OtherKind::Empty)
                     s.*m = QString();
                 },
             },
             f.member);
}

void append_field(std::string& out, const Field& f, const Settings& s) {
  static const Settings defaults;
  std::visit(Overloaded{
                 [&](bool Settings::*m) { out += s.*m ? "true" : "false"; },
                 [&](int Settings::*m) { out += std::to_string(s.*m); },
                 // A value that JSON cannot carry is written as the default.
                 [&](double Settings::*m) { append_json_double(out, s.*m, defaults.*m); },
                 [&](QString Settings::*m) { append_json_string(out, s.*m); },
             },
             f.member);
}

// A file we could not read is kept under another name rather than overwritten.
void set_aside_unreadable(const QString& path) {
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  // Closed before the rename below, which Windows can refuse while the file is open.
  file.close();
  // A file that parses stays in place for the normal save to replace. An empty file does not
  // parse, so it is moved as well.
  if (detail::parse_settings(bytes)) return;
  const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
  QString target = path + ".unreadable-" + stamp;
  // The stamp is only exact to the second, so a name already taken gets "-2", then "-3";
  // QFile::rename does not overwrite an existing target.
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

// The scope alone is not enough: with persons switched off, a stored "head" has no effect here.
bool Settings::head_only() const { return anonymize_person && person_scope == PERSON_SCOPE_HEAD; }

namespace detail {

std::filesystem::path settings_path() {
  // This variable names the folder itself, so the program's name is not appended, and it wins over
  // APPDATA and the home folder. A relative path is resolved against the current directory on each
  // call.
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
  std::string out = "{";
  bool first = true;
  for (const Field& f : FIELDS) {
    // The comma goes before each entry but the first, which leaves none after the last, where JSON
    // forbids it.
    out += first ? "" : ",";
    out += NEWLINE;
    out += "  \"";
    out += f.key;
    out += "\": ";
    append_field(out, f, s);
    first = false;
  }
  out += NEWLINE;
  out += "}";
  return out;
}

// Keys missing from the file keep their defaults, so "{}" gives a default record. Keys not in the
// table are skipped, and as saving writes the table alone, they are gone after the next save.
std::optional<Settings> parse_settings(const QByteArray& bytes) {
  // A byte-order mark makes the text no valid JSON for this file.
  if (bytes.startsWith("\xEF\xBB\xBF")) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  Settings s;
  for (const Field& f : FIELDS) {
    if (o.contains(QLatin1String(f.key))) read_field(f, o.value(QLatin1String(f.key)), s);
  }
  return s;
}

}  // namespace detail

Settings Settings::load() {
  QFile file(QString::fromStdString(detail::settings_path().string()));
  if (!file.open(QIODevice::ReadOnly)) return Settings{};
  const QByteArray bytes = file.readAll();
  // readAll returns whatever arrived before a failure, so a broken-off read shows up only in the
  // error state.
  if (file.error() != QFileDevice::NoError) return Settings{};
  return detail::parse_settings(bytes).value_or(Settings{});
}

bool Settings::save() const {
  const QString path = QString::fromStdString(detail::settings_path().string());
  const QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath())) return false;
  set_aside_unreadable(path);
  // Writes go to a temporary file that commit moves into place, so until then the previous
  // settings stay intact.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const std::string text = detail::settings_json(*this);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    // Drops the temporary file after a short write, so a truncated text cannot replace the
    // existing settings.
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

}  // namespace vandrell
