#include "detect/detection_engine.h"
#include "pipeline/video_processor.h"
#include "services/i18n.h"
#include "services/write_failure.h"
#include "support/folder_fixtures.h"
#include "support/media_fixtures.h"
#include "support/scoped_globals.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::ReadOnlyFolder;
using testing::SmallFolder;

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A video export that cannot write says so before any work, naming the
// folder at fault, the temporary one or the export folder.
TEST(WriteFailure, AnExportNamesTheFolderAtFaultBeforeItStarts) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  std::string log;
  // About 3 MB, more than the small folder holds.
  ASSERT_TRUE(testing::make_clip(
      d / "clip.mp4",
      {.width = 640, .height = 480, .seconds = 3, .options = "-preset ultrafast -qp 0 -pix_fmt yuv444p"}, &log))
      << log;
  ASSERT_GT(fs::file_size(d / "clip.mp4"), 1500000u);
  const std::string before = bytes_of(d / "clip.mp4");
  fs::create_directory(d / "out");
  fs::create_directory(d / "tmp");
  ReadOnlyFolder locked_out(d / "locked_out");
  ReadOnlyFolder locked_tmp(d / "locked_tmp");
  SmallFolder small_tmp(d / "small_tmp", "1m");
  const testing::ScopedEnv tmpdir("TMPDIR");
  const testing::ScopedLanguage language;

  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // Fits as the source's name, not with the suffix the export adds.
  const std::string long_name = std::string(240, 'a') + "_anonymisiert.mp4";

  struct Case {
    const char* name;
    fs::path out_dir;
    fs::path tmp_dir;
    bool usable;
    std::string de;  // the whole message, or its start when it ends in "…"
    std::string en;
    std::string target = "clip_anonymisiert.mp4";
  };
  const std::string de_lead = "Das Ausgabevideo konnte nicht erstellt werden. ";
  const std::string en_lead = "The output video could not be created. ";
  // A read-only mount (root) is named as such; modes that say no are a missing permission.
  const auto locked_de = [](const ReadOnlyFolder& f, const std::string& nominative, const std::string& accusative) {
    return f.mounted ? "Der " + nominative + " „" + f.path.string() + "“ liegt auf einem schreibgeschützten Datenträger."
                     : "Keine Schreibberechtigung für den " + accusative + " „" + f.path.string() + "“.";
  };
  const auto locked_en = [](const ReadOnlyFolder& f, const std::string& which_en) {
    return f.mounted ? "The " + which_en + " “" + f.path.string() + "” is on a read-only drive."
                     : "No permission to write to the " + which_en + " “" + f.path.string() + "”.";
  };
  const std::vector<Case> cases = {
      {"export folder read-only", locked_out.path, d / "tmp", locked_out.usable,
       de_lead + locked_de(locked_out, "Exportordner", "Exportordner"), en_lead + locked_en(locked_out, "export folder")},
      {"temporary folder read-only", d / "out", locked_tmp.path, locked_tmp.usable,
       de_lead + locked_de(locked_tmp, "temporäre Ordner", "temporären Ordner"), en_lead + locked_en(locked_tmp, "temporary folder")},
      {"export folder a FIFO", d / "fifo", d / "tmp", true,
       de_lead + "Der Exportordner „" + (d / "fifo").string() + "“ ist kein Ordner.",
       en_lead + "The export folder “" + (d / "fifo").string() + "” is not a folder."},
      {"name too long with the suffix", d / "out", d / "tmp", true,
       de_lead + "Der Dateiname „" + long_name + "“ ist zu lang.",
       en_lead + "The file name “" + long_name + "” is too long.", long_name},
      {"export folder missing", d / "gone", d / "tmp", true,
       de_lead + "Der Exportordner „" + (d / "gone").string() + "“ existiert nicht.",
       en_lead + "The export folder “" + (d / "gone").string() + "” does not exist."},
      {"temporary folder too small", d / "out", small_tmp.path, small_tmp.usable,
       de_lead + "Im temporären Ordner „" + small_tmp.path.string() + "“ sind nur 1 MB frei, nötig sind etwa …",
       en_lead + "Only 1 MB are free in the temporary folder “" + small_tmp.path.string() + "”; about …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.usable) {
      std::cout << "skipped (needs root or a read-only folder): " << c.name << '\n';
      continue;
    }
    tmpdir.set(c.tmp_dir.string());
    for (const auto& [language, expected] : {std::pair<const char*, std::string>{"de", c.de}, {"en", c.en}}) {
      SCOPED_TRACE(language);
      set_language(language);
      int progress_calls = 0;
      try {
        process_video(d / "clip.mp4", c.out_dir / c.target, std::make_shared<NullEngine>(), Settings{},
                      [&](long long, long long) { return ++progress_calls > 0; });
        ADD_FAILURE() << "reported as done";
      } catch (const VideoProcessingError& e) {
        const std::string what = e.what();
        const std::string ellipsis = "…";
        if (expected.size() > ellipsis.size() && expected.compare(expected.size() - ellipsis.size(), ellipsis.size(),
                                                                  ellipsis) == 0) {
          EXPECT_EQ(what.substr(0, expected.size() - ellipsis.size()),
                    expected.substr(0, expected.size() - ellipsis.size()));
        } else {
          EXPECT_EQ(what, expected);
        }
      }
      EXPECT_EQ(progress_calls, 0) << "found only after work began";
    }
    std::error_code ec;
    EXPECT_TRUE(!fs::is_directory(c.out_dir, ec) || fs::is_empty(c.out_dir));
    EXPECT_TRUE(!fs::is_directory(c.tmp_dir, ec) || fs::is_empty(c.tmp_dir) || c.tmp_dir == small_tmp.path);
  }
  EXPECT_EQ(bytes_of(d / "clip.mp4"), before);
}

// The sentence that names the folder, for the causes that come late (the
// disk filling up while FFmpeg writes) and in both languages.
TEST(WriteFailure, FolderSentencesNameTheFolderAndTheCause) {
  struct Case {
    FolderKind kind;
    std::errc cause;
    const char* de;
    const char* en;
  };
  const std::vector<Case> cases = {
      {FolderKind::temporary, std::errc::no_space_on_device, "Im temporären Ordner „/t“ ist kein Speicherplatz mehr frei.",
       "No space left in the temporary folder “/t”."},
      {FolderKind::output, std::errc::no_space_on_device, "Im Exportordner „/t“ ist kein Speicherplatz mehr frei.",
       "No space left in the export folder “/t”."},
      {FolderKind::output, std::errc::read_only_file_system,
       "Der Exportordner „/t“ liegt auf einem schreibgeschützten Datenträger.",
       "The export folder “/t” is on a read-only drive."},
      {FolderKind::output, std::errc::permission_denied, "Keine Schreibberechtigung für den Exportordner „/t“.",
       "No permission to write to the export folder “/t”."},
      {FolderKind::temporary, std::errc::not_a_directory, "Der temporäre Ordner „/t“ ist kein Ordner.",
       "The temporary folder “/t” is not a folder."},
      {FolderKind::temporary, std::errc::io_error,
       "In den temporären Ordner „/t“ lässt sich nicht schreiben. Meldung des Systems: Input/output error",
       "The temporary folder “/t” cannot be written to. The system reports: Input/output error"},
  };
  const testing::ScopedLanguage language;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.de);
    set_language("de");
    EXPECT_EQ(folder_cause(c.kind, "/t", std::make_error_code(c.cause)).toStdString(), c.de);
    set_language("en");
    EXPECT_EQ(folder_cause(c.kind, "/t", std::make_error_code(c.cause)).toStdString(), c.en);
  }
}

}  // namespace
}  // namespace vandrell
