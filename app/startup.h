#pragma once

#include <QString>

#include <filesystem>
#include <functional>

class QMainWindow;

namespace vandrell {

// The whole run of the program: taskbar identity, language, Qt application,
// main window, event loop. Returns the event loop's exit code. `on_shown`
// lets a caller reach the window once it is shown (tests quit it from there).
int run_application(int argc, char** argv,
                    const std::function<void(QMainWindow&)>& on_shown = {});

namespace detail {
// "de" or "en": the setting when it is exactly one of them, else from the locale name.
QString resolve_language(const QString& preference, const QString& locale_name);
std::filesystem::path icon_path();
}  // namespace detail

}  // namespace vandrell
