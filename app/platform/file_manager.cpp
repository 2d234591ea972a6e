#include "platform/file_manager.h"

#include <QDesktopServices>
#include <QUrl>

#include <mutex>
#include <utility>

namespace vandrell::platform {

namespace {

std::mutex opener_lock;
std::function<bool(const QString&)>& opener() {
  static std::function<bool(const QString&)> stand_in;
  return stand_in;
}

}  // namespace

bool show_folder(const QString& folder) {
  std::function<bool(const QString&)> stand_in;
  {
    const std::lock_guard lock(opener_lock);
    stand_in = opener();
  }
  if (stand_in) return stand_in(folder);
  return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void override_show_folder(std::function<bool(const QString& folder)> stand_in) {
  const std::lock_guard lock(opener_lock);
  opener() = std::move(stand_in);
}

}  // namespace vandrell::platform
