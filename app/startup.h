#pragma once

#include <QString>
#include <QTranslator>

#include <filesystem>
#include <functional>
#include <memory>

class QMainWindow;

namespace vandrell {

// The whole run of the program: one memory pool for all threads (so it is
// called before any other thread starts), taskbar identity, language, Qt
// application, main window, event loop. Returns the event loop's exit code.
// `on_shown` lets a caller reach the window once it is shown (tests quit it
// from there).
int run_application(int argc, char** argv,
                    const std::function<void(QMainWindow&)>& on_shown = {});

namespace detail {
std::filesystem::path icon_path();
// For German, Qt's own texts (standard buttons of message boxes and button
// boxes) from Qt's German translations, installed on the running application;
// null for English or when Qt's translations are not installed.
std::unique_ptr<QTranslator> install_qt_translations(const QString& language);
}  // namespace detail

}  // namespace vandrell
