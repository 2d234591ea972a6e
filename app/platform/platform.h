#pragma once
// The few operating-system services the program asks of the desktop shell,
// and the system's encoding of file names. On Windows they call the shell;
// elsewhere they answer as a plain, unpackaged installation would.

#include <QString>

#include <filesystem>

namespace vandrell::platform {

// Gives the process its own taskbar identity; failures are ignored.
void set_app_user_model_id(const QString& id);

// True when the process runs with a package identity (a Store installation).
bool has_package_identity();

// Absolute folder of the running executable, links resolved.
std::filesystem::path executable_dir();

// Has the C library's allocator serve every thread from one pool (glibc;
// elsewhere nothing). Call it first thing, before any thread starts: a
// thread that allocated before keeps the pool it was given.
void use_one_memory_pool();

// Gives the memory that the C library keeps after a large job back to the
// system, where it can; elsewhere nothing.
void return_free_memory();

// A file name as the system spells it and back: wide characters on Windows,
// the local 8-bit encoding elsewhere, so that no name is mangled on its way
// between Qt and the standard library.
std::filesystem::path to_path(const QString& text);
QString from_path(const std::filesystem::path& path);

// Whether `path` comes back from from_path unchanged: a name of bytes that
// are no text in the local encoding does not (Qt would open another file).
bool name_survives(const std::filesystem::path& path);

}  // namespace vandrell::platform
