#pragma once
// Showing a folder in the system's file manager.

#include <QString>

namespace vandrell::platform {

// Asks the desktop to show `folder`; false when nothing took the request
// (no handler for folders here, or the handler refused it).
bool show_folder(const QString& folder);

}  // namespace vandrell::platform
