/*
 * Turns a folder's path into a file URL for the desktop to open.
 */
#include "platform/file_manager.h"

#include <QDesktopServices>
#include <QUrl>

namespace vandrell::platform {

bool show_folder(const QString& folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

}  // namespace vandrell::platform
