#pragma once
// The values the settings take besides plain switches and numbers: the
// person scopes, the padding, the image qualities, the export suffix and the
// seek interval, with their defaults and the cleaners that every user of a
// value read from the settings file applies.

#include <QJsonValue>
#include <QString>

#include <map>
#include <optional>
#include <string>

namespace vandrell {

inline constexpr const char* PERSON_SCOPE_FULL = "full";
inline constexpr const char* PERSON_SCOPE_HEAD = "head";
inline constexpr double DEFAULT_PADDING_PERCENT = 15.0;
inline constexpr double VEHICLE_EXTRA_PADDING_PERCENT = 5.0;

inline constexpr const char* IMAGE_QUALITY_ORIGINAL = "original";
extern const std::map<std::string, int> IMAGE_QUALITY_LEVELS;
inline constexpr const char* DEFAULT_IMAGE_QUALITY = IMAGE_QUALITY_ORIGINAL;
inline constexpr const char* DEFAULT_EXPORT_SUFFIX = "_anonymisiert";

inline constexpr int DEFAULT_SEEK_SECONDS = 5;
inline constexpr int SEEK_SECONDS_MIN = 1;
inline constexpr int SEEK_SECONDS_MAX = 600;

int image_quality_value(const std::string& key);
QString clean_export_suffix(const QString& suffix);
int clean_seek_seconds(const QJsonValue& value);
int clean_seek_seconds(long long value);

// A whole number from a JSON value as the settings file's whole-number
// fields read it: a switch is 0 or 1, a number is truncated, text of digits
// (with a sign) is read, and what lies beyond 64 bits is clamped to them;
// none when the value is none of these.
std::optional<long long> whole_number(const QJsonValue& value);

}  // namespace vandrell
