/*
 * Checks how exports are named, how a finished file is moved into place without replacing
 * anything, how FFmpeg is found, and which commands put the sound back into a video. The fixtures
 * build on each other: a temporary folder, then saving and restoring PATH and the working
 * directory, then a fake ffmpeg script that logs its arguments. Two mux_audio tests read that log,
 * while a third runs the real tools and inspects the result with ffprobe. PATH, the working
 * directory and the global locale belong to the whole process, so tests that change them put them
 * back.
 */
#include "core/export_tools.h"

#include "core/settings.h"

#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

// Replaces the content of an existing file but keeps its mode, which MuxAudioTest::fake relies on.
// The temporary stream closes at the end of the statement, so the text can be read back at once.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// A missing file reads as an empty string, so runs() gives an empty list when no log was written.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExportPathTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path().toStdString(); }
  QTemporaryDir tmp_;
};

TEST_F(ExportPathTest, NamesFollowStemSuffixCounterAndExtension) {
  const fs::path d = dir();
  struct Case {
    const char* source;
    const char* suffix;
    std::vector<const char*> taken;  // entries made in the folder first
    const char* expected;
  };
  // HEIC and HEIF sources become .jpg, while other extensions keep their spelling, as in ".MOV".
  // Only the last extension counts: "archiv.tar.gz" has the stem "archiv.tar", so the suffix lands
  // before ".gz". Without an extension the counter goes at the very end.
  const std::vector<Case> cases = {
      {"IMG_0042.HEIC", "_anonymisiert", {}, "IMG_0042_anonymisiert.jpg"},
      {"x.heif", "_a", {}, "x_a.jpg"},
      {"Urlaub.MOV", "_anonymisiert", {}, "Urlaub_anonymisiert.MOV"},
      {"a.jpg", "_anonymisiert", {"a_anonymisiert.jpg"}, "a_anonymisiert_2.jpg"},
      {"a.jpg", "_anonymisiert", {"a_anonymisiert.jpg", "a_anonymisiert_2.jpg"}, "a_anonymisiert_3.jpg"},
      {"archiv.tar.gz", "_s", {}, "archiv.tar_s.gz"},
      {"README", "_s", {"README_s"}, "README_s_2"},
      {"v.mp4", "", {}, "v.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // A new folder for each case, so the names taken in one do not push up the counter in the
    // next.
    QTemporaryDir target;
    const fs::path t = target.path().toStdString();
    for (const char* name : c.taken) touch(t / name);
    EXPECT_EQ(default_export_path(d / c.source, t, c.suffix), t / c.expected);
  }
  // After _9 comes _10.
  QTemporaryDir target;
  const fs::path t = target.path().toStdString();
  touch(t / "b_s.png");
  // Counting starts at 2, so b_s.png and _2 to _9 fill every name before _10.
  for (int i = 2; i <= 9; ++i) touch(t / ("b_s_" + std::to_string(i) + ".png"));
  EXPECT_EQ(default_export_path(d / "b.png", t, "_s"), t / "b_s_10.png");
  EXPECT_EQ(default_export_path(d / "b.png", t, "_s").filename(), "b_s_10.png");
}

TEST_F(ExportPathTest, AnyEntryTakesTheNameAndTheSourceIsNeverTheTarget) {
  const fs::path d = dir();
  touch(d / "a.jpg");
  // Empty suffix beside the source: the source holds the name itself.
  EXPECT_EQ(default_export_path(d / "a.jpg", std::nullopt), d / "a_anonymisiert.jpg");
  // An empty folder path means the same as none given: the result lies beside the source. With no
  // suffix the first candidate would be a.jpg itself, hence a_2.jpg.
  EXPECT_EQ(default_export_path(d / "a.jpg", fs::path(), ""), d / "a_2.jpg");
  // A directory of that name blocks it just as a file would.
  fs::create_directory(d / "f_anonymisiert.mp4");
  EXPECT_EQ(default_export_path(d / "f.mp4", d), d / "f_anonymisiert_2.mp4");
  // A dangling link is taken too: writing there would create its target.
  fs::create_symlink(d / "nowhere" / "elsewhere.mp4", d / "g_anonymisiert.mp4");
  // fs::exists follows links and reports false for a dangling one, so a check built on it alone
  // would hand out this name.
  EXPECT_EQ(default_export_path(d / "g.mp4", d), d / "g_anonymisiert_2.mp4");
}

TEST_F(ExportPathTest, MoveIntoPlaceNeverReplacesNorFollowsALink) {
  const fs::path d = dir();
  touch(d / "done.mp4", "new");
  move_into_place(d / "done.mp4", d / "out.mp4");
  EXPECT_EQ(read(d / "out.mp4"), "new");
  EXPECT_FALSE(fs::exists(d / "done.mp4"));

  struct Case {
    const char* name;
    bool link;
  };
  for (const Case c : {Case{"existing.mp4", false}, Case{"dangling.mp4", true}}) {
    SCOPED_TRACE(c.name);
    // The successful move above consumed done.mp4, so it is made anew before each refused one.
    touch(d / "done.mp4", "new");
    if (c.link) {
      // victim.txt is never created by the test. If the move followed the link, the file would
      // appear there, which the check after the attempt would notice.
      fs::create_symlink(d / "victim.txt", d / c.name);
    } else {
      touch(d / c.name, "old");
    }
    try {
      move_into_place(d / "done.mp4", d / c.name);
      ADD_FAILURE() << "replaced";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    // A refused move must leave the finished file where it was, so that another name can still be
    // tried.
    EXPECT_EQ(read(d / "done.mp4"), "new");
    EXPECT_FALSE(fs::exists(d / "victim.txt"));
    if (!c.link) {
      EXPECT_EQ(read(d / c.name), "old");
    }
  }

  // publish_export takes the next free name.
  touch(d / "clip_anonymisiert.mp4", "old");
  // Uses the done.mp4 that survived the last refused move. clip.mp4 does not exist; only its name
  // is needed.
  EXPECT_EQ(publish_export(d / "done.mp4", d / "clip.mp4", d, "_anonymisiert"), d / "clip_anonymisiert_2.mp4");
  EXPECT_EQ(read(d / "clip_anonymisiert_2.mp4"), "new");
  EXPECT_EQ(read(d / "clip_anonymisiert.mp4"), "old");
}

// PATH is this test process's own (CTest runs each case in its own process).
class FfmpegLookupTest : public ExportPathTest {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (const char* p = std::getenv("PATH")) saved_ = p;
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    setenv("PATH", saved_.c_str(), 1);
    // TearDown runs before tmp_ is destroyed, so the process has left the temporary folder by the
    // time it is deleted.
    fs::current_path(cwd_);
  }
  // A file written through a stream gets no execute permission, so the mode is set explicitly.
  // 0644 gives a file that is found but cannot be run.
  static void make_tool(const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    touch(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), mode);
  }
  std::string saved_;
  fs::path cwd_;
};

TEST_F(FfmpegLookupTest, OnlyAbsolutePathEntriesAndRegularExecutables) {
  const fs::path d = dir();
  make_tool(d / "cwd" / "ffmpeg", 0755);
  make_tool(d / "cwd" / "rel" / "ffmpeg", 0755);
  make_tool(d / "plain" / "ffmpeg", 0644);              // not executable
  fs::create_directories(d / "folder" / "ffmpeg");      // a folder of that name
  make_tool(d / "good" / "ffmpeg", 0755);
  make_tool(d / "later" / "ffmpeg", 0755);
  fs::current_path(d / "cwd");
  // Splits into an empty entry, ".", "rel", another empty entry and two absolute folders. Shells
  // read an empty entry as the current directory, and both cwd/ffmpeg and cwd/rel/ffmpeg are
  // executable, so a lookup that accepted relative entries would find one.
  const std::string rejected = ":.:rel::" + (d / "plain").string() + ":" + (d / "folder").string();
  setenv("PATH", rejected.c_str(), 1);
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
  // Two usable folders follow the rejected ones, and the earlier one must win.
  setenv("PATH", (rejected + ":" + (d / "good").string() + ":" + (d / "later").string()).c_str(), 1);
  EXPECT_EQ(find_ffmpeg(), (d / "good" / "ffmpeg").string());
  unsetenv("PATH");
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
}

TEST(FfmpegLookup, BundleRootsComeFirstAndIncludeThePackageFolder) {
  const auto roots = detail::bundle_roots();
  // Fatal, because the lines below index up to roots[2].
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], install_root());
  EXPECT_EQ(roots[2].filename(), "_internal");
  EXPECT_EQ(roots[2].parent_path(), roots[1]);
}

TEST(FFmpegNotFound, CarriesNoText) {
  const FFmpegNotFoundError e;
  // The error has no text of its own, so whoever reports it must supply the wording.
  EXPECT_STREQ(e.what(), "");
}

// A fake FFmpeg on PATH: logs each run's arguments (one per line, a "--"
// line between runs), writes invalid UTF-8 to its error output and exits with
// the codes given, one per run.
class MuxAudioTest : public FfmpegLookupTest {
 protected:
  void fake(const std::vector<int>& codes) {
    const fs::path bin = dir() / "bin";
    fs::create_directories(bin);
    // The script counts the "--" lines already logged to learn its own run number, starting at 0,
    // and picks the exit code by it. It sets its own PATH because the test's PATH holds only the
    // bin folder, where grep would not be found. "$0" is logged as well, so each run starts with
    // the path of the tool. A run beyond the given codes exits with 0.
    std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\nlog='" + (dir() / "log").string() + "'\nn=$(grep -c '^--$' \"$log\" 2>/dev/null)\nn=${n:-0}\n"
                         "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\necho -- >> \"$log\"\n"
                         "printf 'run %s \\377 bad\\n' \"$n\" >&2\ncase \"$n\" in\n";
    for (size_t i = 0; i < codes.size(); ++i) script += std::to_string(i) + ") exit " + std::to_string(codes[i]) + ";;\n";
    script += "esac\nexit 0\n";
    // make_tool creates the file with its execute permission, then touch swaps in the real script
    // and leaves the mode alone.
    make_tool(bin / "ffmpeg", 0755);
    touch(bin / "ffmpeg", script);
    // Without the old log the run numbers start again at 0, so fake can be called several times in
    // one test.
    fs::remove(dir() / "log");
    setenv("PATH", bin.c_str(), 1);
  }
  std::vector<std::vector<std::string>> runs() const {
    // Starts with one open run, and each "--" closes it and opens the next. A log of "a", "--"
    // gives {a} and an empty run, which is why the last entry is dropped at the end.
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(read(dir() / "log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") out.emplace_back(); else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
};

TEST_F(MuxAudioTest, CommandLinesSectionsAndMetadataOptions) {
  const fs::path d = dir();
  // The source name starts with a dash and contains a space. The "file:" prefix keeps FFmpeg from
  // reading it as an option, and the space must not split the argument.
  const std::string v = "file:" + (d / "v.mp4").string(), src = "file:" + (d / "-i src.mp4").string();
  using Args = std::vector<std::string>;
  // Without capture data: no global tags, no chapters, and each capture tag
  // of the streams cleared one by one (languages stay).
  const Args no_tags = detail::metadata_args("o.mp4", false);
  // Fatal, because the next line takes the first four entries without checking again.
  ASSERT_GE(no_tags.size(), 6u);
  EXPECT_EQ(Args(no_tags.begin(), no_tags.begin() + 4), (Args{"-map_metadata:g", "-1", "-map_chapters", "-1"}));
  for (const char* tag : {"creation_time=", "location=", "com.apple.quicktime.model="}) {
    EXPECT_NE(std::find(no_tags.begin(), no_tags.end(), tag), no_tags.end()) << tag;
  }
  EXPECT_EQ(std::find(no_tags.begin(), no_tags.end(), "-map_metadata:s"), no_tags.end());
  // std::find compares whole arguments, so the "-map_metadata:g" expected above does not count as
  // a match.
  EXPECT_EQ(std::find(no_tags.begin(), no_tags.end(), "-map_metadata"), no_tags.end());
  struct Case {
    const char* out;
    bool keep;
    std::optional<double> start, duration;
    Args section, metadata;
  };
  // A start of 0 or below gives no "-ss", and a negative duration is raised to 0. Times have six
  // decimals, so 1.0 / 3.0 becomes "0.333333". The "o.MP4" case shows that the extension is
  // matched regardless of case when "-movflags" is added; Matroska does not get that option.
  const std::vector<Case> cases = {
      {"o.mp4", false, std::nullopt, std::nullopt, {}, no_tags},
      {"o.mp4", false, 0.0, std::nullopt, {}, no_tags},
      {"o.mp4", false, -3.0, 4.0, {"-t", "4.000000"}, no_tags},
      {"o.mp4", false, 2.5, 1.0 / 3.0, {"-ss", "2.500000", "-t", "0.333333"}, no_tags},
      {"o.mp4", false, std::nullopt, -1.0, {"-t", "0.000000"}, no_tags},
      {"o.MP4", true, 12.5, std::nullopt, {"-ss", "12.500000"}, {"-map_metadata", "1", "-movflags", "use_metadata_tags"}},
      {"o.mkv", true, std::nullopt, std::nullopt, {}, {"-map_metadata", "1"}},
  };
  // The decimal separator must not follow the user's locale.
  std::locale::global(std::locale::classic());
  // Systems spell this locale in different ways, and std::locale throws for one that is not
  // installed. With German rules 2.5 could come out as "2,500000". If neither name exists, the
  // cases run with the classic locale.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
    try {
      std::locale::global(std::locale(name));
      break;
    } catch (const std::runtime_error&) {
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    fake({0});
    mux_audio(d / "v.mp4", d / "-i src.mp4", d / c.out, c.keep, c.start, c.duration);
    Args expected = {(d / "bin" / "ffmpeg").string(), "-y", "-i", v};
    // FFmpeg applies these options to the next input, so start and duration must stand before the
    // source's "-i" to cut the sound and not the finished video.
    expected.insert(expected.end(), c.section.begin(), c.section.end());
    // The video comes from the first input and the sound from the second. The question mark makes
    // the sound optional, so a silent source is no error.
    expected.insert(expected.end(), {"-i", src, "-map", "0:v:0", "-map", "1:a?", "-c:v", "copy", "-c:a", "copy"});
    expected.insert(expected.end(), c.metadata.begin(), c.metadata.end());
    // No "-shortest": every written frame stays when the sound is shorter.
    expected.push_back("file:" + (d / c.out).string());
    const auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], expected);
  }
  std::locale::global(std::locale::classic());
}

TEST_F(MuxAudioTest, AacRetryFailureTextAndMissingFfmpeg) {
  const fs::path d = dir();
  // The copy fails, AAC works: no error, the second run differs only in the codec.
  fake({1, 0});
  mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, 1.0, 2.0);
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  auto aac = r[0];
  // Replaces both "copy" values and then restores the one after "-c:v". The position found in r[0]
  // also holds for aac, because replacing changes neither the number nor the order of arguments.
  std::replace(aac.begin(), aac.end(), std::string("copy"), std::string("aac"));
  aac[std::find(r[0].begin(), r[0].end(), "-c:v") - r[0].begin() + 1] = "copy";
  EXPECT_EQ(r[1], aac);

  // Both fail: the second run's error output, invalid bytes replaced.
  fake({1, 2});
  try {
    mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4");
    ADD_FAILURE() << "no error";
  } catch (const FFmpegNotFoundError&) {
    ADD_FAILURE() << "wrong kind";
  } catch (const std::runtime_error& e) {
    // The script's byte 0xFF is not valid UTF-8 and becomes U+FFFD, written here as its three
    // bytes. Runs count from 0, so "run 1" shows that the text comes from the second attempt.
    EXPECT_EQ(std::string(e.what()), "run 1 \xEF\xBF\xBD bad\n");
  }
  EXPECT_EQ(runs().size(), 2u);

  // No FFmpeg: nothing runs.
  fake({0});
  // PATH now names a folder that does not exist. The preceding fake call removed the log, so its
  // absence afterwards shows that the script did not run.
  setenv("PATH", (d / "nowhere").c_str(), 1);
  EXPECT_THROW(mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4"), FFmpegNotFoundError);
  EXPECT_FALSE(fs::exists(d / "log"));
}

TEST_F(ExportPathTest, RealRemuxCarriesNoSourceTagsUnlessKept) {
  // Matroska keeps per-stream tags, so a leak through the sound stream shows.
  const fs::path d = dir();
  std::string out;
  // The location is put on both the file and the sound stream, the date on the sound stream alone.
  // v.mkv has neither sound nor copied tags, so whatever shows up in the result came from src.mkv.
  // This fixture leaves PATH alone, so the real tools are used.
  ASSERT_EQ(testing::run_command("cd '" + d.string() + "' && ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=10:duration=1 "
                                 "-f lavfi -i sine=duration=1 -c:v libx264 -c:a aac -metadata location=+48.1+011.5/ "
                                 "-metadata:s:a location=+48.1+011.5/ -metadata:s:a creation_time=2020-01-01T00:00:00Z "
                                 "src.mkv && ffmpeg -v error -i src.mkv -an -c:v copy -map_metadata -1 v.mkv", &out), 0) << out;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    const fs::path o = d / (keep ? "kept.mkv" : "clean.mkv");
    mux_audio(d / "v.mkv", d / "src.mkv", o, keep);
    testing::run_command("ffprobe -v error -show_format -show_streams '" + o.string() + "'", &out);
    // Without this check a result that had lost its sound would pass the tag checks for the wrong
    // reason.
    EXPECT_NE(out.find("codec_type=audio"), std::string::npos);
    // Lowercased so that the searches do not depend on how the container spells its tag names.
    const std::string lower = QString::fromStdString(out).toLower().toStdString();
    EXPECT_EQ(lower.find("tag:location") != std::string::npos, keep) << out;
    if (!keep) {
      EXPECT_EQ(lower.find("2020-01-01"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace vandrell
