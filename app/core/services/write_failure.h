#pragma once
// Why a file could not be written, told to the user: no write permission, no
// space left, or else the system's own message.

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vandrell {

// `message` (translated already) followed by the cause's sentence; the
// message alone for an empty cause.
QString with_cause(const QString& message, const std::error_code& cause);

// The two folders an export writes into.
enum class FolderKind { temporary, output };

// Why `folder` cannot take the export, naming which folder it is: missing,
// not writable, full, or else the system's own message.
QString folder_cause(FolderKind kind, const std::filesystem::path& folder, const std::error_code& cause);

// That `folder` has only `available` bytes free where about `needed` are wanted.
QString folder_too_small(FolderKind kind, const std::filesystem::path& folder, std::uintmax_t needed,
                         std::uintmax_t available);

// The error of the system call that failed last on this thread.
std::error_code last_system_error();

// Why writing into `folder` fails now, found by writing there ourselves: the
// system's error of making a file in it, no space when less than a megabyte
// is free, or an empty code when it takes files. What a child program says
// is never read for a cause: its words name its own troubles (a damaged
// source) as often as ours.
std::error_code folder_write_cause(const std::filesystem::path& folder);

// Why an export cannot be stored under `target`, a file name in an existing
// folder: its name is longer than that folder's file system allows, or its
// whole path longer than the system's limit. None when it fits.
std::optional<QString> target_name_problem(const std::filesystem::path& target);

}  // namespace vandrell
