/*
 * Checks how settings become JSON, reach the disk and come back, and how the small lookup and
 * cleaning functions beside them treat odd input. The file tests share a fixture that points
 * VANDRELL_SETTINGS_DIR at a fresh temporary folder: bytes planted with write() are what
 * Settings::load() sees, and what save() produces comes back through read(). The other tests need
 * no settings file; they feed tables of inputs to single functions or set the environment
 * themselves. Table loops open a SCOPED_TRACE, so a failure names its row.
 */
#include "platform/platform.h"
#include "services/app_identity.h"
#include "services/detection_choices.h"
#include "services/file_types.h"
#include "services/usable_fps.h"
#include "services/setting_values.h"
#include "services/settings.h"
#include "support/scoped_globals.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace vandrell {
namespace {

// Written by hand from the file format: field order, two-space indent, ": ",
// shortest floats with a decimal point, no line break after the brace.
constexpr const char* DEFAULT_FILE = R"({
  "anonymize_person": true,
  "anonymize_vehicle": true,
  "anonymize_bike": true,
  "person_scope": "full",
  "method": "blur",
  "strength": 50,
  "padding_percent": 15.0,
  "quality": "normal",
  "confidence_threshold": 0.3,
  "mode_360": false,
  "accelerator": "auto",
  "detection_model": "standard",
  "theme": "dark",
  "language": "auto",
  "show_overlays": true,
  "keep_metadata": false,
  "image_quality": "original",
  "export_suffix": "_anonymisiert",
  "seek_seconds": 5,
  "last_export_dir": ""
})";

// Googletest builds a new fixture object for each test, so nothing one test saves is visible to
// the next.
class SettingsFile : public ::testing::Test {
 protected:
  // settings_dir_ is constructed before dir_, so the path can only be handed over here, once both
  // exist. A failed assertion at this point keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    settings_dir_.set(dir_.path().toStdString());
  }

  QString path() const { return dir_.filePath("settings.json"); }
  // Opening with WriteOnly truncates, so earlier content is replaced, not appended to.
  void write(const QByteArray& bytes) {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // A missing file reads as an empty array, just like an empty file; tests that must tell the two
  // apart ask QFile::exists().
  QByteArray read() const {
    QFile f(path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  const testing::ScopedEnv settings_dir_{"VANDRELL_SETTINGS_DIR"};
  QTemporaryDir dir_;
};

TEST_F(SettingsFile, DefaultsWriteTheGoldenFile) {
  // Both comparisons are byte for byte. The first covers the text in memory, the second also
  // catches anything save() might add or translate on its way to disk.
  EXPECT_EQ(detail::settings_json(Settings{}), DEFAULT_FILE);
  ASSERT_TRUE(Settings{}.save());
  EXPECT_EQ(read().toStdString(), DEFAULT_FILE);
}

TEST_F(SettingsFile, RoundTripKeepsEveryField) {
  Settings s;
  s.anonymize_vehicle = false;
  s.person_scope = PERSON_SCOPE_HEAD;
  s.method = "pixelate";
  s.strength = 77;
  s.padding_percent = 12.5;
  s.confidence_threshold = 0.1 + 0.2;  // needs all 17 digits to read back
  s.mode_360 = true;
  s.language = "en";
  // clean_export_suffix() would strip these quotes, the backslash and the tab. The final
  // comparison expects them back, so load() has to keep a stored suffix as it is.
  s.export_suffix = "_\"quoted\"\\tab\t";
  s.seek_seconds = 42;
  s.last_export_dir = QString::fromUtf8("C:/Fotos/Übersicht 😀");
  ASSERT_TRUE(s.save());
  const std::string text = read().toStdString();
  // In a raw literal the escapes are plain characters, so this looks for a backslash followed by
  // "u00dc". The emoji is U+1F600, beyond 16 bits, and is therefore written as the surrogate pair
  // d83d, de00.
  EXPECT_NE(text.find(R"("last_export_dir": "C:/Fotos/\u00dcbersicht \ud83d\ude00")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("export_suffix": "_\"quoted\"\\tab\t")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("confidence_threshold": 0.30000000000000004)"), std::string::npos) << text;
  // The loop variable must be unsigned: where char is signed, a byte such as 0xC3 would be
  // negative and pass the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(Settings::load(), s);
}

// A file that does not parse to an object is dropped as a whole. The byte-order mark and truncated
// rows both carry strength 3, yet the default 50 must come back.
TEST_F(SettingsFile, UnreadableFilesGiveDefaults) {
  const std::vector<std::pair<const char*, QByteArray>> cases = {
      {"garbage", "not json at all"},
      {"byte-order mark", "\xEF\xBB\xBF{\"strength\": 3}"},
      {"array", "[1, 2]"},
      {"text", "\"hello\""},
      {"truncated", "{\"strength\": 3, \"meth"},
      {"invalid utf-8", "{\"method\": \"\xff\xfe\"}"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write(bytes);
    EXPECT_EQ(Settings::load(), Settings{});
    EXPECT_EQ(read(), bytes) << "load must never write";
  }
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(Settings::load(), Settings{});
  EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(SettingsFile, UnknownKeysDroppedAndLaterDuplicateWins) {
  // Keys are matched with their case, so "Method" is as unknown as "bogus" and the method stays
  // "blur".
  write(R"({"strength": 10, "bogus": 1, "strength": 20, "Method": "pixelate"})");
  const Settings s = Settings::load();
  EXPECT_EQ(s.strength, 20);
  EXPECT_EQ(s.method, "blur");
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read().indexOf("bogus"), -1);
}

// Switches take null and 0 as off, and a filled list, object or text as on. Numbers accept numeric
// text, "7.5" becoming 7.5, and fall back to their default for "abc" or null.
TEST_F(SettingsFile, WrongKindsNeverCrashAndSwitchesFollowTruthiness) {
  write(R"({"anonymize_person": "", "anonymize_vehicle": [1], "anonymize_bike": 0,
            "mode_360": "yes", "show_overlays": null, "keep_metadata": {"a": 1},
            "strength": "abc", "padding_percent": "7.5", "confidence_threshold": null,
            "method": 3, "language": null, "seek_seconds": "12", "quality": false})");
  const Settings s = Settings::load();
  EXPECT_FALSE(s.anonymize_person);
  EXPECT_TRUE(s.anonymize_vehicle);
  EXPECT_FALSE(s.anonymize_bike);
  EXPECT_TRUE(s.mode_360);
  EXPECT_FALSE(s.show_overlays);
  EXPECT_TRUE(s.keep_metadata);
  EXPECT_EQ(s.strength, 50);
  EXPECT_DOUBLE_EQ(s.padding_percent, 7.5);
  EXPECT_DOUBLE_EQ(s.confidence_threshold, 0.3);
  EXPECT_EQ(s.method, "blur");
  EXPECT_EQ(s.language, "");  // resolved from the locale at start-up
  EXPECT_EQ(s.seek_seconds, 12);
  EXPECT_EQ(s.quality, "normal");
}

// Saving over a file that cannot be parsed first moves the old bytes to a sibling name, so a
// hand-edited file with a typo is not lost. The end of that name varies, hence the wildcard.
TEST_F(SettingsFile, UnparsableFileIsSetAsideBeforeSaving) {
  write("{ broken");
  Settings s;
  s.strength = 9;
  ASSERT_TRUE(s.save());
  EXPECT_EQ(Settings::load().strength, 9);
  const QStringList kept = QDir(dir_.path()).entryList({"settings.json.unreadable-*"});
  ASSERT_EQ(kept.size(), 1);
  QFile f(dir_.filePath(kept.front()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "{ broken");
}

TEST_F(SettingsFile, SaveIntoUncreatableFolderFailsQuietly) {
  // A regular file stands where a parent folder would be needed, so "file/sub" cannot be created
  // whatever rights the test runs with.
  QFile blocker(dir_.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  qputenv("VANDRELL_SETTINGS_DIR", dir_.filePath("file/sub").toLocal8Bit());
  EXPECT_FALSE(Settings{}.save());
}

TEST(SettingsPath, EnvironmentOrder) {
  QTemporaryDir home;
  const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", "");
  const testing::ScopedEnv appdata("APPDATA", home.path().toStdString());
  EXPECT_EQ(detail::settings_path(),
            std::filesystem::path(home.path().toStdString()) / "Vandrell" / "settings.json");
  // APPDATA is still set, so this shows which variable wins. A relative value is resolved against
  // the current folder and gets no "Vandrell" level.
  qputenv("VANDRELL_SETTINGS_DIR", "rel");
  EXPECT_EQ(detail::settings_path(), std::filesystem::current_path() / "rel" / "settings.json");
}

// head_only() needs both the person switch and the exact text "head"; either one alone gives
// false.
TEST(SettingsRecord, EnabledClassesAndHeadOnly) {
  Settings s;
  EXPECT_EQ(s.enabled_classes(), (std::set<std::string>{"person", "vehicle", "bike"}));
  s.anonymize_person = s.anonymize_vehicle = s.anonymize_bike = false;
  EXPECT_TRUE(s.enabled_classes().empty());
  s.person_scope = "head";
  EXPECT_FALSE(s.head_only());
  s.anonymize_person = true;
  EXPECT_TRUE(s.head_only());
  s.person_scope = "Head";
  EXPECT_FALSE(s.head_only());
}

// Only the last extension of the last path component counts, in either case. A leading dot alone
// makes no extension, so ".jpg" is unsupported.
TEST(Constants, FileTypes) {
  const std::vector<std::tuple<const char*, bool, bool>> cases = {
      {"a/B.HEIC", true, false}, {"clip.MkV", false, true}, {"x.tar.jpg", true, false},
      {"notes.txt", false, false}, {"jpg", false, false}, {".jpg", false, false},
      {"dir.jpg/file", false, false}, {"photo.jpeg", true, false}, {"v.avi", false, true},
  };
  for (const auto& [path, image, video] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_image(path), image);
    EXPECT_EQ(is_video(path), video);
    EXPECT_EQ(is_supported(path), image || video);
  }
}

TEST(Constants, KeyFallbacks) {
  EXPECT_EQ(detection_model_file("standard"), "yolox_s.onnx");
  EXPECT_EQ(detection_model_file("hoch"), "yolox_m.onnx");
  EXPECT_EQ(detection_model_file("Hoch"), "yolox_s.onnx");
  EXPECT_EQ(detection_model_file(""), "yolox_s.onnx");
  EXPECT_EQ(image_quality_value("original"), 95);
  EXPECT_EQ(image_quality_value("hoch"), 95);
  EXPECT_EQ(image_quality_value("klein"), 85);
  EXPECT_EQ(image_quality_value("x"), 95);
}

// Forbidden and control characters go, inner blanks stay, outer ones are trimmed. Trimming has to
// follow the removal: in "  \x01 _y \x02  " the control characters shield a blank on each side,
// which trimming first would leave behind.
TEST(Cleaners, ExportSuffix) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"  _a:b*c  ", "_abc"},
      {"<>:\"/\\|?*", ""},
      {"_mit blank", "_mit blank"},
      {"\t_x.y\n", "_x.y"},
      {"", ""},
      {QString::fromUtf16(u"_a\0b", 4), "_ab"},
      {QString::fromUtf16(u"\0_x\0", 4), "_x"},
      {"_a\tb\rc\x1f\x7f", "_abc"},
      {QString::fromUtf16(u"_\x85\x9f" u"z", 4), "_z"},
      {QString::fromUtf16(u"  \x01 _y \x02  ", 10), "_y"},
      {QString::fromUtf8("_grüße_日本"), QString::fromUtf8("_grüße_日本")},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in.toStdString());
    EXPECT_EQ(clean_export_suffix(in), out);
  }
}

// Unreadable values give 5, readable ones are clamped to 1..600: -30 becomes 1, 601 becomes 600.
// Numbers lose their fraction, 7.9 giving 7, but the text "2.5" is no whole number. Huge values
// must be clamped before they are converted to int, where they would not fit.
TEST(Cleaners, SeekSeconds) {
  const std::vector<std::pair<QJsonValue, int>> cases = {
      {QJsonValue("abc"), 5}, {QJsonValue(QJsonValue::Null), 5}, {QJsonValue("2.5"), 5},
      {QJsonValue(QJsonArray{1}), 5}, {QJsonValue(""), 5}, {QJsonValue(QJsonObject{}), 5},
      {QJsonValue(0), 1}, {QJsonValue(-30), 1}, {QJsonValue(false), 1}, {QJsonValue(true), 1},
      {QJsonValue(601), 600}, {QJsonValue(1e6), 600}, {QJsonValue(1e300), 600},
      {QJsonValue(" 12 "), 12}, {QJsonValue("+7"), 7}, {QJsonValue("-7"), 1},
      {QJsonValue(7.9), 7}, {QJsonValue(-0.5), 1},
      {QJsonValue("99999999999999999999999"), 600},
  };
  for (const auto& [in, out] : cases) {
    // A QJsonDocument holds an array or object at its top, so the single value is wrapped to be
    // printed.
    SCOPED_TRACE(QJsonDocument(QJsonArray{in}).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_EQ(clean_seek_seconds(in), out);
  }
}

// Only positive, finite rates pass. NaN needs its own check, because every ordering comparison
// with it is false and a test for "zero or less" would let it through.
TEST(Cleaners, FrameRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> cases = {
      {0.0, DEFAULT_FPS}, {-25.0, DEFAULT_FPS}, {nan, DEFAULT_FPS}, {inf, DEFAULT_FPS}, {-inf, DEFAULT_FPS},
      {29.97, 29.97},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_DOUBLE_EQ(usable_fps(in), out);
  }
}

TEST(Constants, ModelsDirIsAbsoluteAndNamedModels) {
  const auto dir = models_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_EQ(dir.filename(), "models");
}

TEST(Constants, PackagedAppFollowsThePlatformLayer) {
  EXPECT_EQ(is_packaged_app(), platform::has_package_identity());
#ifndef _WIN32
  EXPECT_FALSE(is_packaged_app()) << "only Windows installs packages";
#endif
}

}  // namespace
}  // namespace vandrell
