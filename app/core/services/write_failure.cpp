#include "services/write_failure.h"

#include "services/i18n.h"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vandrell {
namespace {

// A full quota is the user's disk being full.
bool over_quota(const std::error_code& cause) {
#ifdef EDQUOT
  return cause == std::error_condition(EDQUOT, std::generic_category());
#else
  (void)cause;
  return false;
#endif
}

}  // namespace

QString with_cause(const QString& message, const std::error_code& cause) {
  if (!cause) return message;
  QString reason;
  if (cause == std::errc::permission_denied || cause == std::errc::operation_not_permitted ||
      cause == std::errc::read_only_file_system) {
    reason = tr(u8"Keine Schreibberechtigung.");
  } else if (cause == std::errc::no_space_on_device || over_quota(cause)) {
    reason = tr(u8"Kein Speicherplatz mehr frei.");
  } else {
    reason = trf(u8"Meldung des Systems: {message}", {{"message", QString::fromLocal8Bit(cause.message())}});
  }
  return message + " " + reason;
}

std::error_code last_system_error() {
#ifdef _WIN32
  return {static_cast<int>(::GetLastError()), std::system_category()};
#else
  return {errno, std::generic_category()};
#endif
}

std::error_code cause_in_ffmpeg_output(const std::string& text) {
  static const std::pair<const char*, std::errc> TEXTS[] = {
      {"No space left on device", std::errc::no_space_on_device},
      {"Permission denied", std::errc::permission_denied},
      {"Read-only file system", std::errc::read_only_file_system},
      {"Operation not permitted", std::errc::operation_not_permitted},
      {"File too large", std::errc::file_too_large},
  };
  for (const auto& [words, code] : TEXTS) {
    if (text.find(words) != std::string::npos) return std::make_error_code(code);
  }
#ifdef EDQUOT
  if (text.find("Disk quota exceeded") != std::string::npos) return {EDQUOT, std::generic_category()};
#endif
  return {};
}

}  // namespace vandrell
