/*
 * Checks the component table and the notice and license readers in two ways. Plain tests compare
 * the table with expected names and licenses and inspect the files in the build's app folder,
 * while fixture tests run the readers on a temporary folder whose contents they control. Table
 * positions matter throughout: the fixture tests pick entries by index, so reordering the
 * components affects them as well as the order test.
 */
#include "services/license_manager.h"

#include "services/i18n.h"
#include "support/test_support.h"
#include "support/scoped_globals.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

// Opening with WriteOnly truncates, so a second call for the same path replaces the old content.
// The file is closed when f goes out of scope, before the caller reads it. A failed assertion
// leaves only this helper, not the calling test.
void write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

class LicenseFiles : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a usable folder.
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString path(const QString& name) const { return dir.filePath(name); }
  fs::path folder() const { return fs::path(dir.path().toStdString()); }

  testing::ScopedLanguage language_;
  QTemporaryDir dir;
};

TEST(LicenseManager, ComponentsInTheirOrder) {
  const QStringList names = {
      "OpenVINO Runtime",
      "Open Model Zoo (Modell: person-vehicle-bike-detection-crossroad-0078)",
      "Qt 6",
      "OpenCV",
      QString::fromUtf8(u8"Bildbibliotheken (libjpeg-turbo, libpng, libwebp, libtiff, libheif, libexif)"),
      "FFmpeg (LGPL-Build)",
      "ONNX Runtime (inkl. DirectML)",
      "YOLOX (Modelle: yolox_nano, yolox_s, yolox_m)",
      "YuNet (Modell: face_detection_yunet_2023mar)",
  };
  const QStringList licences = {"Apache License 2.0", "Apache License 2.0", "LGPL v3", "Apache License 2.0",
                                "IJG/BSD-3-Clause/Zlib, libpng-2.0, BSD-3-Clause, libtiff, LGPL v3, LGPL v2.1+",
                                "LGPL v2.1+", "MIT", "Apache License 2.0", "MIT"};
  // Must stay fatal: the loop indexes both expected lists by the table's size, so a longer table
  // would read past their ends.
  ASSERT_EQ(COMPONENTS.size(), static_cast<size_t>(names.size()));
  for (size_t i = 0; i < COMPONENTS.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(COMPONENTS[i].name, names[i]);
    EXPECT_EQ(COMPONENTS[i].license_name, licences[i]);
    EXPECT_TRUE(COMPONENTS[i].url.startsWith("http")) << COMPONENTS[i].url.toStdString();
    EXPECT_TRUE(COMPONENTS[i].license_file.endsWith("_LICENSE.txt"));
  }
  EXPECT_EQ(COMPONENTS[2].license_file, "qt_LICENSE.txt");
  EXPECT_EQ(COMPONENTS[4].license_file, "image_libraries_LICENSE.txt");
}

// What the program ships beside itself: every notice present, non-empty and
// clean UTF-8, so the dialog never shows a fallback in a real installation.
TEST(LicenseManager, ShippedNoticesAreComplete) {
  const QDir shipped(QString::fromStdString((testing::build_dir() / "app" / "licenses").string()));
  QStringList files = {"THIRD_PARTY_NOTICES.txt", "THIRD_PARTY_NOTICES_en.txt"};
  for (const auto& c : COMPONENTS) files << c.license_file;
  for (const auto& name : files) {
    SCOPED_TRACE(name.toStdString());
    QFile f(shipped.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_GT(bytes.size(), 500);
    // A new decoder for each file keeps one file's error state from reaching the next. The
    // conversion to QString does the decoding, so hasError() has to come after it.
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString text = decode(bytes);
    EXPECT_FALSE(decode.hasError());
  }
  EXPECT_TRUE(licenses_dir().is_absolute());
  EXPECT_EQ(licenses_dir().filename(), "licenses");
  EXPECT_EQ(licenses_dir().parent_path().filename(), "app");
}

TEST_F(LicenseFiles, FallbacksAreFixedGermanInEveryLanguage) {
  const ThirdPartyComponent& yolox = COMPONENTS[7];
  const QString want_license = "Lizenzdatei 'yolox_LICENSE.txt' wurde nicht gefunden.\nLizenz: Apache License 2.0\n"
                               "Quelle: " + yolox.url;
  for (const char* lang : {"de", "en"}) {
    SCOPED_TRACE(lang);
    set_language(lang);
    EXPECT_EQ(read_notices(folder()), "THIRD_PARTY_NOTICES.txt wurde nicht gefunden.");
    EXPECT_EQ(read_license(yolox, folder()), want_license);
  }
  // A folder where the file should be cannot be read as one.
  ASSERT_TRUE(QDir(dir.path()).mkdir("yolox_LICENSE.txt"));
  // The directory makes the path exist, yet the result is the same fallback as for an absent file.
  EXPECT_EQ(read_license(yolox, folder()), want_license);
}

TEST_F(LicenseFiles, ContentIsReturnedUnchangedAndReadAnew) {
  write_file(path("THIRD_PARTY_NOTICES.txt"), QString::fromUtf8(u8"Übersicht – ✓\r\nzweite Zeile").toUtf8());
  write_file(path("yolox_LICENSE.txt"), "");
  EXPECT_EQ(read_notices(folder()), QString::fromUtf8(u8"Übersicht – ✓\r\nzweite Zeile"));
  EXPECT_EQ(read_license(COMPONENTS[7], folder()), QString());  // empty, not the fallback

  // Same path, new bytes: a reader that cached the first result would still return the longer
  // text.
  write_file(path("THIRD_PARTY_NOTICES.txt"), "neu");
  EXPECT_EQ(read_notices(folder()), "neu");
}

TEST_F(LicenseFiles, InvalidUtf8ShowsReplacementCharacters) {
  // 0xE9 announces a three-byte sequence but a space follows, and 0xFF and 0xFE never occur in
  // UTF-8. The valid text around them must survive.
  write_file(path("THIRD_PARTY_NOTICES.txt"), QByteArray("Caf\xe9 \xff\xfe ende"));
  // 0xC3 starts a two-byte sequence that the end of the file cuts off, so the decoder must also
  // report input left incomplete.
  write_file(path("yunet_LICENSE.txt"), QByteArray("MIT \xc3"));
  const QString notices = read_notices(folder());
  EXPECT_TRUE(notices.startsWith("Caf"));
  EXPECT_TRUE(notices.endsWith(" ende"));
  EXPECT_TRUE(notices.contains(QChar::ReplacementCharacter));
  const QString yunet = read_license(COMPONENTS[8], folder());
  EXPECT_TRUE(yunet.startsWith("MIT "));
  EXPECT_TRUE(yunet.contains(QChar::ReplacementCharacter));
}

}  // namespace
}  // namespace vandrell
