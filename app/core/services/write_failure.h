#pragma once
// Why a file could not be written, told to the user: no write permission, no
// space left, or else the system's own message.

#include <QString>

#include <cstdint>
#include <filesystem>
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

// The system error that FFmpeg names in its error output (it prints the
// system's text of it, in English), or an empty code.
std::error_code cause_in_ffmpeg_output(const std::string& text);

}  // namespace vandrell
