// The legal texts the Help menu opens, as the build lays them out beside the program.

#include "ui/shell/help_menu.h"

#include "services/i18n.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

namespace vandrell {
namespace {

QString build_legal_dir() { return QDir(QStringLiteral(VANDRELL_BUILD_DIR_DEFAULT)).filePath("app/legal"); }

// Every file the viewer can read for an entry: the German one, and the
// English twin where one is looked for.
TEST(LegalTexts, EveryDocumentOfTheHelpMenuIsShippedAsUtf8Text) {
  const QDir dir(build_legal_dir());
  ASSERT_FALSE(detail::legal_documents().empty());
  for (const detail::LegalDocument& doc : detail::legal_documents()) {
    for (const QString& language : {QStringLiteral("de"), QStringLiteral("en")}) {
      const QString path = detail::legal_file(dir.path(), doc.file, doc.translatable, language);
      SCOPED_TRACE(path.toStdString());
      if (doc.translatable && language == "en") {
        EXPECT_TRUE(QFileInfo(path).fileName().endsWith("_en.txt")) << "no English twin";
      }
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      const QByteArray bytes = file.readAll();
      EXPECT_FALSE(bytes.trimmed().isEmpty());
      QStringDecoder utf8(QStringDecoder::Utf8);
      const QString text = utf8.decode(bytes);
      EXPECT_FALSE(utf8.hasError()) << "not valid UTF-8";
      EXPECT_FALSE(text.contains(QChar(0xFFFD)));
      EXPECT_NE(detail::legal_text(dir.path(), doc.file, doc.translatable, language),
                trf(QString::fromUtf8("Die Datei {filename} wurde nicht gefunden."), {{"filename", doc.file}}));
    }
  }
}

// An English interface reads its legal texts in English as its own texts are
// written: American spelling, and the Help menu's entries as they are named.
TEST(LegalTexts, EnglishTwinsUseAmericanSpelling) {
  static const QRegularExpression british(QStringLiteral(R"(licence|colour|anonymis|organis|behaviour|centre)"),
                                          QRegularExpression::CaseInsensitiveOption);
  const QDir dir(build_legal_dir());
  for (const detail::LegalDocument& doc : detail::legal_documents()) {
    SCOPED_TRACE(doc.file);
    const QString text = detail::legal_text(dir.path(), doc.file, doc.translatable, "en");
    const auto found = british.match(text);
    EXPECT_FALSE(found.hasMatch()) << found.captured(0).toStdString();
  }
  const testing::ScopedLanguage english("en");
  const QString eula = detail::legal_text(dir.path(), "lizenzbedingungen.txt", true, "en");
  EXPECT_TRUE(eula.contains(QString::fromUtf8("Help → ") + tr("Lizenzen")));
  EXPECT_TRUE(eula.startsWith(QString::fromUtf8("Vandrell – ") + tr("Lizenzbedingungen")));
}

// The template's contact must follow the domain the program itself uses.
TEST(LegalTexts, ImpressumNamesTheProgramsContactAddress) {
  for (const char* name : {"impressum.txt", "impressum_en.txt"}) {
    SCOPED_TRACE(name);
    QFile file(QDir(build_legal_dir()).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(file.readAll()).contains(contact_email())) << contact_email().toStdString();
  }
}

}  // namespace
}  // namespace vandrell
