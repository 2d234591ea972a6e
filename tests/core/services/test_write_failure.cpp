/*
 * Runs video exports that must be refused and checks the German and English message, that progress
 * was not reported, and that no output is left behind. A parameter string selects a setup in
 * make_case, which builds the folders in a fresh temporary directory and returns the paths with
 * the expected texts. The parameterised test then points TMPDIR at the case's temporary folder and
 * calls process_video once per language. All cases read one clip, made once for the suite. A
 * separate test hands error codes directly to folder_cause, so those causes need no real folder in
 * that state.
 */
#include "detect/detection_engine.h"
#include "pipeline/video_processor.h"
#include "services/i18n.h"
#include "services/write_failure.h"
#include "support/env_fixtures.h"
#include "support/folder_fixtures.h"
#include "support/media_fixtures.h"
#include "support/scoped_globals.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::ReadOnlyFolder;
using testing::SmallFolder;

// Yields an empty string when the file cannot be opened. Comparing two results therefore means
// something only for a file known to have content, which the size check in SetUpTestSuite ensures
// for the clip.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A video export that cannot write says so before any work, naming the
// folder at fault, the temporary one or the export folder. One case per
// folder, so a folder this machine cannot make (a read-only or small mount
// needs root) is reported as skipped.
class ExportRefusedBeforeWork : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    clip_dir_ = new QTemporaryDir();
    std::string log;
    // About 3 MB, more than the small folder holds.
    ASSERT_TRUE(testing::make_clip(
        clip(), {.width = 640, .height = 480, .seconds = 3, .options = "-preset ultrafast -qp 0 -pix_fmt yuv444p"},
        &log))
        << log;
    // The small folder is mounted with 1 MB, so a clip above 1.5 MB cannot fit there. If encoder
    // settings ever shrank the clip below that, temporary_folder_too_small would stop testing what
    // it names.
    ASSERT_GT(fs::file_size(clip()), 1500000u);
  }
  static void TearDownTestSuite() {
    delete clip_dir_;
    clip_dir_ = nullptr;
  }
  static fs::path clip() { return fs::path(clip_dir_->path().toStdString()) / "clip.mp4"; }

  struct Case {
    fs::path out_dir;
    fs::path tmp_dir;
    std::string de;  // the whole message, or its start when it ends in "…"
    std::string en;
    // The stem of clip.mp4 plus the suffix. Only the case about an overlong name replaces it.
    std::string target = "clip_anonymisiert.mp4";
    // Null means the case can run. Otherwise the test skips and prints this text.
    const char* needs = nullptr;  // what the case needs when this machine cannot make its folder
  };

  // The case of that name, with the folder it needs made in d.
  Case make_case(const std::string& name, const fs::path& d) {
    // Both ordinary folders are made for each case, so a case replaces just the one it wants at
    // fault and the other stays usable.
    fs::create_directory(d / "out");
    fs::create_directory(d / "tmp");
    const std::string de_lead = "Das Ausgabevideo konnte nicht erstellt werden. ";
    const std::string en_lead = "The output video could not be created. ";
    // A read-only mount (root) is named as such; modes that say no are a missing permission.
    const auto locked = [&](const fs::path& at, const std::string& nominative, const std::string& accusative,
                            const std::string& which_en, bool as_export) {
      // Kept in the fixture rather than in a local, because the folder has to stay read-only after
      // make_case returns, until the test has run.
      locked_.emplace(at);
      const ReadOnlyFolder& f = *locked_;
      // as_export decides which role the locked folder plays. The other role gets the ordinary
      // folder, so the message can only be about the locked one.
      Case c{as_export ? f.path : d / "out", as_export ? d / "tmp" : f.path,
             de_lead + (f.mounted ? "Der " + nominative + " „" + f.path.string() +
                                        "“ liegt auf einem schreibgeschützten Datenträger."
                                  : "Keine Schreibberechtigung für den " + accusative + " „" + f.path.string() + "“."),
             en_lead + (f.mounted ? "The " + which_en + " “" + f.path.string() + "” is on a read-only drive."
                                  : "No permission to write to the " + which_en + " “" + f.path.string() + "”.")};
      if (!f.usable) c.needs = "root or a read-only folder";
      return c;
    };
    if (name == "export_folder_read_only")
      return locked(d / "locked_out", "Exportordner", "Exportordner", "export folder", true);
    // German needs two forms here: "Der temporäre Ordner" as subject of the read-only sentence,
    // "den temporären Ordner" as object of the permission sentence. For "Exportordner" both forms
    // are the same.
    if (name == "temporary_folder_read_only")
      return locked(d / "locked_tmp", "temporäre Ordner", "temporären Ordner", "temporary folder", false);
    if (name == "export_folder_a_fifo") {
      // A FIFO exists but is no directory, so this case tells "is not a folder" apart from "does
      // not exist".
      EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
      return {d / "fifo", d / "tmp", de_lead + "Der Exportordner „" + (d / "fifo").string() + "“ ist kein Ordner.",
              en_lead + "The export folder “" + (d / "fifo").string() + "” is not a folder."};
    }
    if (name == "name_too_long_with_the_suffix") {
      // Fits as the source's name, not with the suffix the export adds.
      const std::string long_name = std::string(240, 'a') + "_anonymisiert.mp4";
      // 240 letters and the 17 characters of "_anonymisiert.mp4" make 257 bytes, over the 255 that
      // common Linux file systems allow for one name. With ".mp4" alone it would be 244 and fit.
      return {d / "out", d / "tmp", de_lead + "Der Dateiname „" + long_name + "“ ist zu lang.",
              en_lead + "The file name “" + long_name + "” is too long.", long_name};
    }
    if (name == "export_folder_missing") {
      return {d / "gone", d / "tmp", de_lead + "Der Exportordner „" + (d / "gone").string() + "“ existiert nicht.",
              en_lead + "The export folder “" + (d / "gone").string() + "” does not exist."};
    }
    if (name == "temporary_folder_too_small") {
      small_.emplace(d / "small_tmp", "1m");
      // Both texts end in "…", so the amount needed, which depends on the estimate for the clip,
      // is not compared. The 1 MB reported as free is.
      Case c{d / "out", small_->path,
             de_lead + "Im temporären Ordner „" + small_->path.string() + "“ sind nur 1 MB frei, nötig sind etwa …",
             en_lead + "Only 1 MB are free in the temporary folder “" + small_->path.string() + "”; about …"};
      if (!small_->usable) c.needs = "root for a tmpfs mount";
      return c;
    }
    // Fatal gtest assertions work only in functions returning void, so an unknown name is recorded
    // as a non-fatal failure and an empty case is returned.
    ADD_FAILURE() << "no case " << name;
    return {};
  }

  static QTemporaryDir* clip_dir_;
  testing::ScopedLanguage language_;
  QTemporaryDir dir_;
  // Unmounted before dir_, which holds them, goes.
  std::optional<ReadOnlyFolder> locked_;
  std::optional<SmallFolder> small_;
};
QTemporaryDir* ExportRefusedBeforeWork::clip_dir_ = nullptr;

TEST_P(ExportRefusedBeforeWork, NamesTheFolderAtFault) {
  const Case c = make_case(GetParam(), dir_.path().toStdString());
  if (c.needs) GTEST_SKIP() << "needs " << c.needs << " to make its folder";
  const std::string before = bytes_of(clip());
  {
    // Set only after dir_ and the case's folders exist, so they are not created inside the faulty
    // folder themselves.
    testing::ScopedEnv tmp("TMPDIR", c.tmp_dir.string());
    // Both languages use the same folders one after the other, so anything the first attempt left
    // behind would be met by the second.
    for (const auto& [language, expected] : {std::pair<const char*, std::string>{"de", c.de}, {"en", c.en}}) {
      SCOPED_TRACE(language);
      set_language(language);
      int progress_calls = 0;
      try {
        // The callback counts its calls and always returns true, since the count is at least 1
        // after the increment.
        process_video(clip(), c.out_dir / c.target, std::make_shared<NullEngine>(), Settings{},
                      [&](long long, long long) { return ++progress_calls > 0; });
        ADD_FAILURE() << "reported as done";
      } catch (const VideoProcessingError& e) {
        const std::string what = e.what();
        const std::string ellipsis = "…";
        // Sizes are in bytes, and "…" takes three in UTF-8. The first condition keeps the unsigned
        // subtraction from wrapping for a shorter text. With "about …" expected, only the part up
        // to and including "about " is compared.
        if (expected.size() > ellipsis.size() &&
            expected.compare(expected.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
          EXPECT_EQ(what.substr(0, expected.size() - ellipsis.size()),
                    expected.substr(0, expected.size() - ellipsis.size()));
        } else {
          EXPECT_EQ(what, expected);
        }
      }
      EXPECT_EQ(progress_calls, 0) << "found only after work began";
    }
  }
  std::error_code ec;
  // is_empty throws for a missing path, so is_directory is asked first. A missing export folder or
  // a FIFO passes here without being looked into.
  EXPECT_TRUE(!fs::is_directory(c.out_dir, ec) || fs::is_empty(c.out_dir));
  // The small mount is exempt from having to be empty. small_ is tested before it is dereferenced
  // because the other cases leave it unset.
  EXPECT_TRUE(!fs::is_directory(c.tmp_dir, ec) || fs::is_empty(c.tmp_dir) || (small_ && c.tmp_dir == small_->path));
  EXPECT_EQ(bytes_of(clip()), before);
}

// Each string must match a branch of make_case. It also becomes the test's name, so it has to be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Folders, ExportRefusedBeforeWork,
                         ::testing::Values("export_folder_read_only", "temporary_folder_read_only",
                                           "export_folder_a_fifo", "name_too_long_with_the_suffix",
                                           "export_folder_missing", "temporary_folder_too_small"),
                         [](const auto& info) { return std::string(info.param); });

// The sentence that names the folder, for the causes that come late (the
// disk filling up while FFmpeg writes) and in both languages.
TEST(WriteFailure, FolderSentencesNameTheFolderAndTheCause) {
  struct Case {
    FolderKind kind;
    std::errc cause;
    const char* de;
    const char* en;
  };
  // The last case has no sentence of its own for the cause, so a general one is expected, followed
  // by the system's text for the error code.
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
    // The same cause is asked for again after each set_language, so a sentence remembered from the
    // first language would fail the second check.
    EXPECT_EQ(folder_cause(c.kind, "/t", std::make_error_code(c.cause)).toStdString(), c.de);
    set_language("en");
    EXPECT_EQ(folder_cause(c.kind, "/t", std::make_error_code(c.cause)).toStdString(), c.en);
  }
}

}  // namespace
}  // namespace vandrell
