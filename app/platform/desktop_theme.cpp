#include "platform/desktop_theme.h"

#include <QColor>
#include <QGuiApplication>
#include <QPalette>

#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vandrell::platform {

namespace {

std::mutex observer_mutex;
TitlebarObserver& observer() {
  static TitlebarObserver instance;
  return instance;
}

}  // namespace

void set_titlebar_observer(TitlebarObserver fn) {
  std::lock_guard lock(observer_mutex);
  observer() = std::move(fn);
}

void set_titlebar_dark_mode(quintptr window_id, int dark) {
  {
    std::lock_guard lock(observer_mutex);
    if (observer()) observer()(window_id, dark);
  }
#ifdef _WIN32
  // Looked up at run time: older Windows versions lack the library or the
  // attribute, and then the title bar simply stays as the system draws it.
  using Fn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
  if (!dwm) return;
  if (auto fn = reinterpret_cast<Fn>(GetProcAddress(dwm, "DwmSetWindowAttribute"))) {
    constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
    const BOOL value = dark ? TRUE : FALSE;
    fn(reinterpret_cast<HWND>(window_id), DWMWA_USE_IMMERSIVE_DARK_MODE, &value, sizeof(value));
  }
  FreeLibrary(dwm);
#else
  (void)window_id;
#endif
}

bool system_uses_light_theme() {
#ifdef _WIN32
  DWORD data = 0;
  DWORD type = 0;
  DWORD size = sizeof(data);
  const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER,
                                  L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                  L"AppsUseLightTheme", RRF_RT_ANY, &type, &data, &size);
  // Only a number 1 means light; a text "1" or any other kind of value does not.
  return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(data) && data == 1;
#else
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() >= 128;
#endif
}

}  // namespace vandrell::platform
