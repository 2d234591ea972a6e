#pragma once
// Showing a folder in the system's file manager.

#include <QString>

#include <functional>

namespace vandrell::platform {

// Asks the desktop to show `folder`; false when nothing took the request
// (no handler for folders here, or the handler refused it).
bool show_folder(const QString& folder);

// Tests stand in for the desktop through this; an empty function restores it.
void override_show_folder(std::function<bool(const QString& folder)> opener);

}  // namespace vandrell::platform
