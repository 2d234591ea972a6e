/*
 * Turns raw values from the settings file into ones the program can use, clamping or falling back
 * instead of reporting an error. whole_number reads a JSON value into 64 bits, and
 * clean_seek_seconds narrows that result to its range or takes the default. Quality keys and
 * export suffixes are handled on their own, and no function here keeps state between calls.
 */
#include "services/setting_values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vandrell {

const std::map<std::string, int> IMAGE_QUALITY_LEVELS = {{"hoch", 95}, {"klein", 85}};

namespace {

constexpr const char* SUFFIX_FORBIDDEN = "<>:\"/\\|?*";

}  // namespace

std::optional<long long> whole_number(const QJsonValue& value) {
  if (value.isBool()) return value.toBool() ? 1 : 0;
  if (value.isDouble()) {
    const double d = value.toDouble();
    if (!std::isfinite(d)) return std::nullopt;
    const double cut = std::trunc(d);
    // Beyond the 64-bit range the clamp gives the same answer as the limit.
    if (cut >= 9.2e18) return std::numeric_limits<long long>::max();
    if (cut <= -9.2e18) return std::numeric_limits<long long>::min();
    // Both limits above lie just inside the 64-bit range (about 9.22e18), so this cast cannot
    // overflow; -7.9 becomes -7.
    return static_cast<long long>(cut);
  }
  if (value.isString()) {
    const QString text = value.toString().trimmed();
    if (text.isEmpty()) return std::nullopt;
    int start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    for (int i = start; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    bool ok = false;
    const long long n = text.toLongLong(&ok);
    if (ok) return n;
    // Too many digits for 64 bits: still a whole number, clamped later anyway.
    return text[0] == '-' ? std::numeric_limits<long long>::min()
                          : std::numeric_limits<long long>::max();
  }
  return std::nullopt;
}

int image_quality_value(const std::string& key) {
  auto it = IMAGE_QUALITY_LEVELS.find(key);
  // "original" has no entry in the map, so it gets 95 here just as an unknown key does.
  return it == IMAGE_QUALITY_LEVELS.end() ? 95 : it->second;
}

QString clean_export_suffix(const QString& suffix) {
  QString out;
  out.reserve(suffix.size());
  for (const QChar ch : suffix) {
    // Control characters (NUL above all) would cut or garble the file name.
    if (ch.category() == QChar::Other_Control) continue;
    // The ASCII test comes first because the cast to char would fold a wider character onto a
    // forbidden one: U+013A would become ':'.
    if (ch.unicode() < 0x80 && std::strchr(SUFFIX_FORBIDDEN, static_cast<char>(ch.unicode()))) continue;
    out += ch;
  }
  return out.trimmed();
}

int clean_seek_seconds(long long value) {
  return static_cast<int>(std::clamp<long long>(value, SEEK_SECONDS_MIN, SEEK_SECONDS_MAX));
}

int clean_seek_seconds(const QJsonValue& value) {
  const auto n = whole_number(value);
  // 0 gives 1, 9999 gives 600, and "abc" gives the default 5.
  return n ? clean_seek_seconds(*n) : DEFAULT_SEEK_SECONDS;
}

}  // namespace vandrell
