/*
 * Checks what the photo export says and leaves behind when its target folder is fine, missing,
 * read-only or too small. The two parameterised suites share a fixture: make_case builds the
 * folder and pairs it with the expected German and English texts, then the test skips if the
 * machine could not provide the folder, lists its contents, runs the export code and compares both
 * text and listing. The skip has to come after make_case, which records what was lacking. The last
 * test starts the probe as a process of its own, with settings written for it and staging folders
 * prepared by hand.
 */
#include "photo/photo_batch.h"

#include "platform/processes.h"
#include "services/i18n.h"
#include "services/settings.h"
#include "services/work_folder_detail.h"
#include "support/folder_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/scoped_globals.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::ReadOnlyFolder;
using testing::SmallFolder;

// Everything in a folder, hidden entries included.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  // With the error code, a missing folder or a plain file gives an empty set instead of an
  // exception, so the listings before and after can be compared in those cases too.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// Noise, so that the PNG cannot be squeezed below its pixels' size.
PhotoJob noise_job(int width, int height) {
  PhotoJob job;
  job.photo = true;
  // cv::Mat takes rows before columns. At 3 bytes a pixel, 320 by 240 gives 230,400 bytes, far
  // more than the 64k folder of the full case can hold.
  job.image = cv::Mat(height, width, CV_8UC3);
  // The upper bound is exclusive, so the values run from 0 to 255.
  cv::randu(job.image, 0, 256);
  return job;
}

struct Expected {
  std::string de;
  std::string en;
};

// Each message in both languages.
void expect_in_both_languages(const std::function<QString()>& message, const Expected& expected) {
  const testing::ScopedLanguage language;
  for (const auto& [language, text] : {std::pair{"de", expected.de}, std::pair{"en", expected.en}}) {
    SCOPED_TRACE(language);
    // The language is set before the message is asked for, and the message is made anew in each
    // round. A finished string passed in would stay in one language.
    set_language(language);
    EXPECT_EQ(message().toStdString(), text);
  }
}

// A folder made for one case, and what the case needs when this machine
// cannot make it (a read-only or small mount needs root), so that such a case
// is reported as skipped.
class ExportFolderCase : public ::testing::TestWithParam<const char*> {
 protected:
  fs::path d() const { return dir_.path().toStdString(); }
  fs::path plain(const char* name) const {
    fs::create_directory(d() / name);
    return d() / name;
  }
  const ReadOnlyFolder& read_only() {
    // The folder is kept in a member, so it outlasts make_case and stays in place until the
    // fixture goes.
    locked_.emplace(d() / "locked");
    // The reference is returned even when the folder is unusable, so make_case can finish; the
    // test body looks at needs_ before it touches the folder.
    if (!locked_->usable) needs_ = "root for a tmpfs mount, or a read-only folder";
    return *locked_;
  }
  const SmallFolder& small(const char* size) {
    small_.emplace(d() / "small", size);
    if (!small_->usable) needs_ = "root for a tmpfs mount";
    return *small_;
  }
  // The same sign closes a German quotation and opens an English one, so the two pairs must not be
  // mixed up.
  static std::string quoted(const fs::path& p, bool german) {
    return (german ? "„" : "“") + p.string() + (german ? "“" : "”");
  }
  // Sets German again after each case, whatever language the case ended in.
  void TearDown() override { set_language("de"); }

  // Null as long as the case has its folder. GTEST_SKIP only leaves the function it stands in, so
  // the helpers note the reason here and the test body does the skipping.
  const char* needs_ = nullptr;

 private:
  // Members are destroyed in reverse order, so this one has to stay above the two optionals.
  QTemporaryDir dir_;
  // Unmounted before dir_, which holds them, goes.
  std::optional<ReadOnlyFolder> locked_;
  std::optional<SmallFolder> small_;
};

// The parameter becomes the end of the test's name, so it may hold only letters, digits and
// underscores. Without this function googletest would number the cases.
std::string case_name(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

// A folder that cannot take the batch is said before it starts, naming the
// folder; the sources' sizes together are the estimate.
class BatchRoomCheck : public ExportFolderCase {
 protected:
  struct Case {
    fs::path folder;
    std::optional<Expected> expected;  // none: the batch may start
  };
  // Turns a parameter into a real folder and the texts expected for it. The names must match those
  // in the instantiation below; an unknown one is reported as a failure.
  Case make_case(const std::string& name) {
    if (name == "fine") return {plain("out"), std::nullopt};
    if (name == "missing") {
      return {d() / "gone", Expected{"Der Exportordner " + quoted(d() / "gone", true) + " existiert nicht.",
                                     "The export folder " + quoted(d() / "gone", false) + " does not exist."}};
    }
    if (name == "a_file") {
      testing::write_bytes(d() / "file", "not a folder");
      return {d() / "file", Expected{"Der Exportordner " + quoted(d() / "file", true) + " ist kein Ordner.",
                                     "The export folder " + quoted(d() / "file", false) + " is not a folder."}};
    }
    if (name == "read_only") {
      // The folder is read-only either through its mount or through its permissions, depending on
      // what the machine allows, and the two have different messages.
      const ReadOnlyFolder& locked = read_only();
      return {locked.path,
              locked.mounted
                  ? Expected{"Der Exportordner " + quoted(locked.path, true) +
                                 " liegt auf einem schreibgeschützten Datenträger.",
                             "The export folder " + quoted(locked.path, false) + " is on a read-only drive."}
                  : Expected{"Keine Schreibberechtigung für den Exportordner " + quoted(locked.path, true) + ".",
                             "No permission to write to the export folder " + quoted(locked.path, false) + "."}};
    }
    if (name == "too_small") {
      // The sources are two files of 1,500,000 bytes, together the 3 MB in the text, against a
      // folder of 1 MB.
      const SmallFolder& s = small("1m");
      return {s.path, Expected{"Im Exportordner " + quoted(s.path, true) + " sind nur 1 MB frei, nötig sind etwa 3 MB.",
                               "Only 1 MB are free in the export folder " + quoted(s.path, false) +
                                   "; about 3 MB are needed."}};
    }
    ADD_FAILURE() << "no case " << name;
    return {};
  }
};

TEST_P(BatchRoomCheck, NamesAFolderThatCannotTakeTheBatchBeforeItStarts) {
  // 3 MB together, more than the small folder's 1 MB.
  const std::vector<fs::path> sources = {d() / "a.jpg", d() / "b.jpg"};
  for (const fs::path& source : sources) testing::write_bytes(source, std::string(1500000, 'x'));
  const Case c = make_case(GetParam());
  if (needs_) GTEST_SKIP() << "needs " << needs_ << " to make its folder";
  // Taken once the folder is made, so that only what the check itself adds or removes shows up as
  // a difference.
  const auto before = entries(c.folder);
  if (!c.expected) {
    EXPECT_FALSE(batch_room_problem(c.folder, sources));
  } else {
    expect_in_both_languages([&] { return batch_room_problem(c.folder, sources).value_or("(none)"); }, *c.expected);
  }
  EXPECT_EQ(entries(c.folder), before) << "the check leaves nothing behind";
}

INSTANTIATE_TEST_SUITE_P(Folders, BatchRoomCheck,
                         ::testing::Values("fine", "missing", "a_file", "read_only", "too_small"), case_name);

// A photo that cannot be written names the folder and why, and leaves
// nothing in it; one that can is a whole file, and its staging folder goes.
class PhotoWrite : public ExportFolderCase {
 protected:
  struct Case {
    fs::path folder;
    std::optional<Expected> failure;  // none: written
  };
  Case make_case(const std::string& name) {
    // The message for a failed write is this sentence followed by the reason; the reasons for a
    // missing or read-only folder read as in the check before the batch.
    const std::string de_lead = "Das Foto konnte nicht gespeichert werden. ";
    const std::string en_lead = "The photo could not be saved. ";
    if (name == "written") return {plain("out"), std::nullopt};
    if (name == "missing") {
      return {d() / "gone", Expected{de_lead + "Der Exportordner " + quoted(d() / "gone", true) + " existiert nicht.",
                                     en_lead + "The export folder " + quoted(d() / "gone", false) +
                                         " does not exist."}};
    }
    if (name == "read_only") {
      const ReadOnlyFolder& locked = read_only();
      return {locked.path,
              locked.mounted
                  ? Expected{de_lead + "Der Exportordner " + quoted(locked.path, true) +
                                 " liegt auf einem schreibgeschützten Datenträger.",
                             en_lead + "The export folder " + quoted(locked.path, false) + " is on a read-only drive."}
                  : Expected{de_lead + "Keine Schreibberechtigung für den Exportordner " + quoted(locked.path, true) +
                                 ".",
                             en_lead + "No permission to write to the export folder " + quoted(locked.path, false) +
                                 "."}};
    }
    if (name == "full") {
      const SmallFolder& full = small("64k");
      // The filler is written only into a real small mount. head asks for 1 MiB and stops when the
      // 64k are used up; its complaint is discarded because running out is the aim.
      if (full.usable)
        testing::run_command("head -c 1M /dev/zero > " + testing::quoted(full.path / "filler") + " 2>/dev/null");
      return {full.path, Expected{de_lead + "Im Exportordner " + quoted(full.path, true) +
                                      " ist kein Speicherplatz mehr frei.",
                                  en_lead + "No space left in the export folder " + quoted(full.path, false) + "."}};
    }
    ADD_FAILURE() << "no case " << name;
    return {};
  }
};

TEST_P(PhotoWrite, AWrittenPhotoLeavesNoStagingFolderAndAFailedOneNamesTheFolder) {
  const PhotoJob job = noise_job(320, 240);  // about 230 kB as PNG
  const fs::path source = d() / "a.png";
  // The source lies beside the export folder, not in it, so it does not appear in the listings.
  ASSERT_TRUE(cv::imwrite(source.string(), job.image));
  const Case c = make_case(GetParam());
  if (needs_) GTEST_SKIP() << "needs " << needs_ << " to make its folder";
  // In the full case the filler is already there and belongs to the listing.
  const auto before = entries(c.folder);
  if (!c.failure) {
    // A stop that came while the copy was made: nothing is placed, nothing staged is left.
    EXPECT_EQ(write_photo(job, source, c.folder, "_anonymisiert", [] { return true; }), std::nullopt);
    EXPECT_EQ(entries(c.folder), before) << "placed, or staged and left, after a stop";
    // The same call with a callback that answers false goes through, so the empty result above
    // came from the stop alone.
    const std::optional<fs::path> done = write_photo(job, source, c.folder, "_anonymisiert", [] { return false; });
    ASSERT_TRUE(done);
    const fs::path written = *done;
    EXPECT_EQ(written, c.folder / "a_anonymisiert.png");
    // The whole set is compared, so a staging folder left beside the photo would fail here, hidden
    // or not.
    EXPECT_EQ(entries(c.folder), std::set<std::string>{"a_anonymisiert.png"});
    // exiftool reads the type and size from the finished file, independently of the code that
    // wrote it.
    const QJsonObject seen = testing::exif_tool(written);
    EXPECT_EQ(seen.value("File:FileType").toString(), "PNG");
    EXPECT_EQ(seen.value("PNG:ImageWidth").toInt(), 320);
    EXPECT_EQ(seen.value("PNG:ImageHeight").toInt(), 240);
    return;
  }
  try {
    write_photo(job, source, c.folder, "_anonymisiert");
    // Reached only when write_photo returns. An exception other than ImageWriteError is not caught
    // here and fails the test as well.
    ADD_FAILURE() << "reported as written";
  } catch (const ImageWriteError& e) {
    // One caught error is put into words twice, so the text has to be made from it at the time of
    // the call, in the language then set.
    expect_in_both_languages([&] { return photo_write_failure(e, photo_export_folder(source, c.folder)); },
                             *c.failure);
  }
  EXPECT_EQ(entries(c.folder), before) << "a cut-short photo or its staging folder was left";
}

INSTANTIATE_TEST_SUITE_P(Folders, PhotoWrite, ::testing::Values("written", "missing", "read_only", "full"),
                         case_name);

// The probe's photo export as a user runs it: a folder that cannot take the
// photo is named before any work, in the language of the settings; one that
// can loses the staging folders of ended runs, never a running one's.
TEST(PhotoBatch, TheProbeNamesTheFolderFirstAndClearsStaleStaging) {
  const fs::path probe = testing::build_dir() / "vandrell-probe";
  if (!fs::exists(probe)) GTEST_SKIP() << "needs the probe at " << probe;
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  const fs::path source = d / "a.png";
  ASSERT_TRUE(cv::imwrite(source.string(), noise_job(64, 48).image));
  // The temporary stream is closed at the end of the statement, so the list is complete on disk
  // before the probe reads it.
  std::ofstream(d / "none.json") << "[]";
  fs::create_directory(d / "out");
  // A child that exits at once supplies the id of a process that has ended. It has to be waited
  // for, since an uncollected child would keep its id in the process table.
  const pid_t child = ::fork();
  // _exit leaves without running the exit handlers or flushing the buffers copied from the test
  // process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const platform::ProcessStamp me = platform::current_process();
  // A marker holds a process id and a start stamp, separated by a blank. The live one names this
  // test process, which is still running while the probe clears up.
  for (const auto& [name, marker] : {std::pair{".vandrell-export-ended", std::to_string(child) + " 1\n"},
                                     std::pair{".vandrell-export-live", std::to_string(me.pid) + " " + me.started + "\n"}}) {
    fs::create_directory(d / "out" / name);
    std::ofstream(d / "out" / name / detail::OWNER_MARKER) << marker;
  }

  const auto run = [&](const char* language, const fs::path& out, QString* errors) {
    Settings settings;
    settings.language = language;
    // Set before save() and kept until the probe has ended: the started process inherits the
    // variable and so finds the settings just written.
    const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", dir.path().toStdString());
    EXPECT_TRUE(settings.save());
    QProcess p;
    p.start(QString::fromStdString(probe.string()),
            {"anonymise", "--detections", QString::fromStdString((d / "none.json").string()),
             QString::fromStdString(source.string()), QString::fromStdString(out.string())});
    const bool finished = p.waitForFinished(120000);
    *errors = QString::fromUtf8(p.readAllStandardError());
    // A timeout after two minutes or a crash gives -1, which an exit code cannot be, so it matches
    // neither the 1 nor the 0 expected below.
    return finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  };
  for (const auto& [language, text] : {std::pair{"de", u8"Der Exportordner „%1“ existiert nicht."},
                                       std::pair{"en", u8"The export folder “%1” does not exist."}}) {
    SCOPED_TRACE(language);
    QString errors;
    // The argument is the photo's path, but the message must name the folder it would go into.
    EXPECT_EQ(run(language, d / "gone" / "a.png", &errors), 1);
    // Apart from blanks and line ends around it, the message must be all that the probe writes to
    // its error output.
    EXPECT_EQ(errors.trimmed(), QString::fromUtf8(text).arg(QString::fromStdString((d / "gone").string())));
  }
  QString errors;
  EXPECT_EQ(run("de", d / "out" / "a_anonymisiert.png", &errors), 0) << errors.toStdString();
  // The ended run's folder is gone, the live one is untouched and no staging folder of this run
  // remains.
  EXPECT_EQ(entries(d / "out"), (std::set<std::string>{".vandrell-export-live", "a_anonymisiert.png"}));
  const QJsonObject seen = testing::exif_tool(d / "out" / "a_anonymisiert.png");
  EXPECT_EQ(seen.value("File:FileType").toString(), "PNG");
  EXPECT_EQ(seen.value("PNG:ImageWidth").toInt(), 64);
}

}  // namespace
}  // namespace vandrell
