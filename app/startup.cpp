#include "startup.h"

#include "media/media_input.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"
#include "services/app_identity.h"
#include "services/i18n.h"
#include "services/settings.h"
#include "services/work_folder.h"
#include "ui/files/file_reading.h"
#include "ui/shell/main_window.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace vandrell {

namespace detail {

std::filesystem::path icon_path() { return install_root() / "app" / "assets" / "vandrell.ico"; }

std::unique_ptr<QTranslator> install_qt_translations(const QString& language) {
  if (language != "de") return nullptr;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return nullptr;  // Qt's own buttons stay English; nothing else depends on them
  }
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

}  // namespace detail

int run_application(int argc, char** argv, const std::function<void(QMainWindow&)>& on_shown) {
  // Before any thread: memory over a working session stays flat.
  platform::use_one_memory_pool();
  quiet_media_libraries();
  platform::set_app_user_model_id(APP_USER_MODEL_ID);
  const Settings stored = Settings::load();
  set_language(resolve_language(stored.language, QLocale::system().name()));
  QApplication app(argc, argv);
  QApplication::setApplicationName(APP_NAME);
  QApplication::setOrganizationName(APP_ORGANIZATION);
  // Removes itself from the application when destroyed, before the application.
  const auto qt_texts = detail::install_qt_translations(current_language());
  const auto icon = detail::icon_path();
  std::error_code ec;
  if (std::filesystem::is_regular_file(icon, ec)) {
    QApplication::setWindowIcon(QIcon(QString::fromStdString(icon.string())));
  }
  // What earlier runs that were killed left in the temporary folder.
  remove_stale_work_folders();
  // And the images pasted in them, which were never anonymised.
  if (const QString pasted = detail::clipboard_dir(); !pasted.isEmpty()) {
    remove_stale_paste_folders(platform::to_path(pasted));
  }
  // And the staging folders of photos in the last export folder.
  if (!stored.last_export_dir.isEmpty()) remove_stale_staging_folders(platform::to_path(stored.last_export_dir));
  MainWindow window;
  // A stop by the system closes the window without asking; the export is
  // cancelled and its working folder removed before the run ends. A dialog
  // that is open ends with the event loops.
  int stopped_by = 0;
  platform::watch_stop_signals(&window, [&window, &stopped_by](int signal) {
    stopped_by = signal;
    window.close_without_asking();
    QCoreApplication::exit(0);
  });
  window.show();
  if (on_shown) on_shown(window);
  const int code = app.exec();
  return stopped_by != 0 ? 128 + stopped_by : code;
}

}  // namespace vandrell
