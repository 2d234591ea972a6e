/*
 * Turns error codes into translated sentences for the user, and finds such codes by probing a
 * folder or reading the last system error. folder_cause and with_cause sort a code through the
 * same small predicates, so permission, read-only and full-disk errors are told apart alike, and
 * what no predicate knows ends in the system's own message. last_system_error has to be called
 * right after the failed call, since a later call may overwrite the value it reads.
 */
#include "services/write_failure.h"

#include "platform/file_place.h"
#include "platform/platform.h"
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
  // std::errc has no name for a full quota, so the errno value is compared in the generic
  // category.
  return cause == std::error_condition(EDQUOT, std::generic_category());
#else
  (void)cause;
  return false;
#endif
}

bool no_permission(const std::error_code& cause) {
  // Systems refuse a write with either code, for instance EACCES for missing mode bits and EPERM
  // for an immutable file.
  return cause == std::errc::permission_denied || cause == std::errc::operation_not_permitted;
}

// A read-only mount or medium: no permission would change it.
bool read_only(const std::error_code& cause) { return cause == std::errc::read_only_file_system; }

// Less free space than this counts as a full disk.
constexpr std::uintmax_t FULL_DISK_BYTES = 1 << 20;

bool no_space(const std::error_code& cause) { return cause == std::errc::no_space_on_device || over_quota(cause); }

QString shown(const std::filesystem::path& folder) {
  std::error_code ec;
  // A relative folder is shown with its whole path; where that cannot be found out, the path stays
  // as given.
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  return platform::from_path(ec ? folder : absolute);
}

// Whole megabytes, at least one.
long long megabytes(std::uintmax_t bytes, bool up) {
  constexpr std::uintmax_t MB = 1000 * 1000;
  // Needed space is rounded up and free space down, so a shortage still shows within one megabyte:
  // 1,500,000 needed and 1,400,000 free read as 2 and 1.
  const std::uintmax_t n = up ? (bytes + MB - 1) / MB : bytes / MB;
  return static_cast<long long>(n);
}

}  // namespace

QString folder_cause(FolderKind kind, const std::filesystem::path& folder, const std::error_code& cause) {
  const bool temp = kind == FolderKind::temporary;
  const std::initializer_list<TrArg> args = {{"folder", shown(folder)}};
  if (cause == std::errc::no_such_file_or_directory) {
    return temp ? trf(u8"Der temporäre Ordner „{folder}“ existiert nicht.", args)
                : trf(u8"Der Exportordner „{folder}“ existiert nicht.", args);
  }
  if (cause == std::errc::not_a_directory) {
    return temp ? trf(u8"Der temporäre Ordner „{folder}“ ist kein Ordner.", args)
                : trf(u8"Der Exportordner „{folder}“ ist kein Ordner.", args);
  }
  if (read_only(cause)) {
    return temp ? trf(u8"Der temporäre Ordner „{folder}“ liegt auf einem schreibgeschützten Datenträger.", args)
                : trf(u8"Der Exportordner „{folder}“ liegt auf einem schreibgeschützten Datenträger.", args);
  }
  if (no_permission(cause)) {
    return temp ? trf(u8"Keine Schreibberechtigung für den temporären Ordner „{folder}“.", args)
                : trf(u8"Keine Schreibberechtigung für den Exportordner „{folder}“.", args);
  }
  if (no_space(cause)) {
    return temp ? trf(u8"Im temporären Ordner „{folder}“ ist kein Speicherplatz mehr frei.", args)
                : trf(u8"Im Exportordner „{folder}“ ist kein Speicherplatz mehr frei.", args);
  }
  const QString sentence = temp ? trf(u8"In den temporären Ordner „{folder}“ lässt sich nicht schreiben.", args)
                                : trf(u8"In den Exportordner „{folder}“ lässt sich nicht schreiben.", args);
  // An empty code still has a message text, which would read like a success here.
  if (!cause) return sentence;
  return sentence + " " +
         trf(u8"Meldung des Systems: {message}", {{"message", QString::fromLocal8Bit(cause.message())}});
}

QString folder_too_small(FolderKind kind, const std::filesystem::path& folder, std::uintmax_t needed,
                         std::uintmax_t available) {
  const std::initializer_list<TrArg> args = {
      {"folder", shown(folder)}, {"free", megabytes(available, false)}, {"needed", megabytes(needed, true)}};
  return kind == FolderKind::temporary
             ? trf(u8"Im temporären Ordner „{folder}“ sind nur {free} MB frei, nötig sind etwa {needed} MB.", args)
             : trf(u8"Im Exportordner „{folder}“ sind nur {free} MB frei, nötig sind etwa {needed} MB.", args);
}

QString with_cause(const QString& message, const std::error_code& cause) {
  if (!cause) return message;
  QString reason;
  // No folder is named here, and a missing one has no sentence of its own: it falls through to the
  // system's message.
  if (no_permission(cause)) {
    reason = tr(u8"Keine Schreibberechtigung.");
  } else if (read_only(cause)) {
    reason = tr(u8"Der Datenträger ist schreibgeschützt.");
  } else if (no_space(cause)) {
    reason = tr(u8"Kein Speicherplatz mehr frei.");
  } else {
    reason = trf(u8"Meldung des Systems: {message}", {{"message", QString::fromLocal8Bit(cause.message())}});
  }
  return message + " " + reason;
}

std::error_code last_system_error() {
#ifdef _WIN32
  // Win32 codes belong to the system category, errno values to the generic one; the comparisons
  // with std::errc above work across both.
  return {static_cast<int>(::GetLastError()), std::system_category()};
#else
  return {errno, std::generic_category()};
#endif
}

std::error_code folder_write_cause(const std::filesystem::path& folder) {
  // Making a file can succeed on a disk with no room for its data, so the free space is asked as
  // well. Where that query fails, no cause is reported.
  if (const std::error_code denied = platform::folder_write_error(folder)) return denied;
  std::error_code ec;
  const std::filesystem::space_info room = std::filesystem::space(folder, ec);
  if (!ec && room.available < FULL_DISK_BYTES) return std::make_error_code(std::errc::no_space_on_device);
  return {};
}

std::optional<QString> target_name_problem(const std::filesystem::path& target) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  // A bare file name has no parent folder to ask for its limit, and the path limit is held against
  // the full length.
  const std::filesystem::path whole = ec ? target : absolute;
  const std::string name = whole.filename().string();
  // Lengths count in units of the narrow string, so an umlaut in UTF-8 takes two. A name may be
  // exactly as long as its limit, while the path must stay below its own, leaving a place for the
  // terminating NUL.
  if (name.size() > platform::name_max(whole.parent_path()) || whole.string().size() >= platform::path_max()) {
    return trf(u8"Der Dateiname „{name}“ ist zu lang.", {{"name", platform::from_path(whole.filename())}});
  }
  return std::nullopt;
}

}  // namespace vandrell
