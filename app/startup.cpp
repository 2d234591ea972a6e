#include "startup.h"

#include "platform/platform.h"
#include "services/i18n.h"
#include "services/settings.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace vandrell {

namespace detail {

QString resolve_language(const QString& preference, const QString& locale_name) {
  if (preference == "de" || preference == "en") return preference;
  return locale_name.toLower().startsWith("de") ? "de" : "en";
}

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
  platform::set_app_user_model_id(APP_USER_MODEL_ID);
  {
    const Settings settings = Settings::load();
    set_language(detail::resolve_language(settings.language, QLocale::system().name()));
  }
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
  MainWindow window;
  window.show();
  if (on_shown) on_shown(window);
  return app.exec();
}

}  // namespace vandrell
