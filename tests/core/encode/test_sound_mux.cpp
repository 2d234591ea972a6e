#include "encode/sound_mux.h"

#include "media/ffmpeg.h"

#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <locale>
#include <map>
#include <sstream>

#include "support/test_support.h"
#include "support/tool_path.h"

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::read;
using testing::touch;

// Where a picture (from `picture_from` ms, 40 ms frames) and a sound stream
// (from `sound_from` ms, 20 ms packets) lie.
std::vector<StreamSpan> listing(int picture_from, int frames, int sound_from, int sound_packets) {
  StreamSpan picture;
  picture.packets = frames;
  picture.first = picture.heard = picture_from / 1000.0;
  picture.heard_length = 0.04;
  picture.end = (picture_from + 40 * frames) / 1000.0;
  StreamSpan sound;
  sound.audio = true;
  sound.packets = sound_packets;
  if (sound_packets > 0) {
    sound.first = sound.heard = sound_from / 1000.0;
    sound.heard_length = 0.02;
    sound.end = (sound_from + 20 * sound_packets) / 1000.0;
  }
  return {picture, sound};
}

// The stand-in listings, by file name; a file without one cannot be read.
std::map<std::string, std::vector<StreamSpan>>& listings() {
  static std::map<std::string, std::vector<StreamSpan>> by_name;
  return by_name;
}

std::optional<std::vector<StreamSpan>> listed(const fs::path& file) {
  const auto it = listings().find(file.filename().string());
  if (it == listings().end()) return std::nullopt;
  return it->second;
}

// A fake FFmpeg on PATH: every run is logged (its arguments one per line, a
// "--" line between runs), writes invalid UTF-8 to its error output and
// exits with the codes given, one per run. Where the streams lie comes from
// the stand-in listings.
class MuxAudioTest : public testing::ToolPathTest {
 protected:
  void SetUp() override {
    testing::ToolPathTest::SetUp();
    listings().clear();
    detail::set_stream_lister(&listed);
  }
  void TearDown() override {
    detail::set_stream_lister(nullptr);
    testing::ToolPathTest::TearDown();
  }
  void fake(const std::vector<int>& codes) {
    const fs::path bin = dir() / "bin";
    fs::create_directories(bin);
    std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\nd='" + dir().string() + "'\nlog=\"$d/log\"\n"
                         "n=$(grep -c '^--$' \"$log\" 2>/dev/null)\nn=${n:-0}\n"
                         "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\necho -- >> \"$log\"\n"
                         "printf 'run %s \\377 bad\\n' \"$n\" >&2\ncase \"$n\" in\n";
    for (size_t i = 0; i < codes.size(); ++i) script += std::to_string(i) + ") exit " + std::to_string(codes[i]) + ";;\n";
    script += "esac\nexit 0\n";
    make_tool(bin / "ffmpeg", 0755);
    touch(bin / "ffmpeg", script);
    fs::remove(dir() / "log");
    setenv("PATH", bin.c_str(), 1);
  }
  void lists(const std::string& name, std::vector<StreamSpan> spans) { listings()[name] = std::move(spans); }
  std::vector<std::vector<std::string>> runs() const {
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
  const std::string v = "file:" + (d / "v.mp4").string();
  using Args = std::vector<std::string>;
  // Without capture data: no global tags, no chapters, and each capture tag
  // of the streams cleared one by one (languages stay).
  const Args no_tags = detail::metadata_args("o.mp4", false);
  ASSERT_GE(no_tags.size(), 6u);
  EXPECT_EQ(Args(no_tags.begin(), no_tags.begin() + 4), (Args{"-map_metadata:g", "-1", "-map_chapters", "-1"}));
  for (const char* tag : {"creation_time=", "location=", "com.apple.quicktime.model="}) {
    EXPECT_NE(std::find(no_tags.begin(), no_tags.end(), tag), no_tags.end()) << tag;
  }
  EXPECT_EQ(std::find(no_tags.begin(), no_tags.end(), "-map_metadata:s"), no_tags.end());
  EXPECT_EQ(std::find(no_tags.begin(), no_tags.end(), "-map_metadata"), no_tags.end());
  const Args file_line = {"-itsoffset", "0.000001"};
  const std::string placed = "aresample=async=1:min_hard_comp=0.001";
  const Args aac = {"aac", "-af", placed};
  // Cut by the sound's times: from `at` to `end` (none: to its end), moved to 0.
  auto cut_at = [&](const char* codec, const std::string& at, const std::string& end = "") {
    return Args{codec, "-af",
                "atrim=start=" + at + (end.empty() ? "" : ":end=" + end) + ",asetpts=PTS-" + at + "/TB," + placed};
  };
  // Where the output keeps no times for its sound, it begins with silence
  // until the section's sound does.
  auto cut_after_seek = [&](const char* codec, const std::string& end, const std::string& then = "") {
    return Args{codec, "-af", "atrim=end=" + end + "," + placed + then};
  };
  const Args avi_tags = detail::metadata_args("o.avi", false);
  // The picture's first frame lies at 40 ms.
  struct Case {
    const char* name;
    const char* source;
    const char* out;
    bool keep;
    std::optional<double> start, duration;
    int sound_from;  // ms
    Args before_picture, before_sound, codec, metadata;
  };
  const std::vector<Case> cases = {
      // Sound from 30 ms: one packet from before the picture, copied with
      // the picture put where its first frame was.
      {"whole, copied", "-i src.mp4", "o.mp4", false, std::nullopt, std::nullopt, 30, {"-itsoffset", "0.040000"},
       file_line, {"copy"}, no_tags},
      {"from the start, copied", "-i src.mp4", "o.mp4", false, 0.0, 4.0, 30, {"-itsoffset", "0.040000"},
       {"-itsoffset", "0.000001", "-t", "4.040000"}, {"copy"}, no_tags},
      {"negative start counts as 0", "-i src.mp4", "o.mp4", false, -3.0, 4.0, 30, {"-itsoffset", "0.040000"},
       {"-itsoffset", "0.000001", "-t", "4.040000"}, {"copy"}, no_tags},
      // Sound from 0: two packets before the picture, cut out and re-encoded,
      // read from the start and cut by the sound's times.
      {"whole, sound leads", "-i src.mp4", "o.mp4", false, std::nullopt, std::nullopt, 0, {}, file_line,
       cut_at("aac", "0.040000"), no_tags},
      {"range", "-i src.mp4", "o.mp4", false, 2.5, 1.0 / 3.0, 30, {}, file_line,
       cut_at("aac", "2.540000", "2.873333"), no_tags},
      {"negative length", "-i src.mp4", "o.mp4", false, 1.0, -1.0, 30, {}, file_line,
       cut_at("aac", "1.040000", "1.040000"), no_tags},
      // Far in, a seek first; the times then count from the start.
      {"late range", "-i src.mp4", "o.mp4", false, 12.5, 2.0, 30, {}, {"-ss", "12.540000"},
       cut_after_seek("aac", "2.000000"), no_tags},
      // AVI keeps no time for the sound: never offset, cut as PCM.
      {"avi copied", "-i src.mp4", "o.avi", false, std::nullopt, 2.0, 30, {},
       {"-itsoffset", "0.000001", "-t", "2.040000"}, {"copy"}, avi_tags},
      {"avi range", "-i src.mp4", "o.avi", false, 12.0, 2.0, 30, {}, {"-ss", "12.040000"},
       cut_after_seek("pcm_s16le", "2.000000", ":first_pts=0"), avi_tags},
      // From an AVI the sound is never sought: the index misplaces it.
      {"from an avi", "s.avi", "o.avi", false, 12.0, 2.0, 30, {}, file_line,
       {"pcm_s16le", "-af", "atrim=start=12.040000:end=14.040000,asetpts=PTS-12.040000/TB," + placed + ":first_pts=0"},
       avi_tags},
      {"kept, capitals", "-i src.mp4", "o.MP4", true, 12.5, std::nullopt, 30, {}, {"-ss", "12.540000"}, aac,
       {"-map_metadata", "1", "-movflags", "use_metadata_tags"}},
      {"kept, mkv", "-i src.mp4", "o.mkv", true, std::nullopt, std::nullopt, 30, {"-itsoffset", "0.040000"},
       file_line, {"copy"}, {"-map_metadata", "1"}},
  };
  // The decimal separator must not follow the user's locale.
  std::locale::global(std::locale::classic());
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
    try {
      std::locale::global(std::locale(name));
      break;
    } catch (const std::runtime_error&) {
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake({0});
    lists(c.source, listing(40, 400, c.sound_from, 900));
    lists(c.out, listing(40, 400, c.sound_from, 900));  // the export holds what it should
    mux_audio(d / "v.mp4", d / c.source, d / c.out, c.keep, c.start, c.duration);
    Args expected = {(d / "bin" / "ffmpeg").string(), "-y", "-v", "error"};
    expected.insert(expected.end(), c.before_picture.begin(), c.before_picture.end());
    expected.insert(expected.end(), {"-i", v});
    expected.insert(expected.end(), c.before_sound.begin(), c.before_sound.end());
    expected.insert(expected.end(), {"-i", "file:" + (d / c.source).string(), "-map", "0:v:0", "-map", "1:a?",
                                     "-c:v", "copy", "-c:a"});
    expected.insert(expected.end(), c.codec.begin(), c.codec.end());
    expected.insert(expected.end(), c.metadata.begin(), c.metadata.end());
    // No "-shortest": every written frame stays when the sound is shorter.
    expected.push_back("file:" + (d / c.out).string());
    const auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], expected);
  }
  std::locale::global(std::locale::classic());
}

TEST_F(MuxAudioTest, RetriesFailuresAndLostSound) {
  const fs::path d = dir();
  auto codec_of = [](const std::vector<std::string>& run) {
    return *(std::find(run.begin(), run.end(), "-c:a") + 1);
  };
  lists("s.mp4", listing(40, 100, 30, 220));
  lists("o.mp4", listing(40, 100, 30, 220));
  // The copy fails, the cut works: no error.
  fake({1, 0});
  mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, std::nullopt, 4.0);
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(codec_of(r[0]), "copy");
  EXPECT_EQ(codec_of(r[1]), "aac");

  // Both fail: the second run's error output, invalid bytes replaced.
  fake({1, 2});
  try {
    mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4");
    ADD_FAILURE() << "no error";
  } catch (const FFmpegNotFoundError&) {
    ADD_FAILURE() << "wrong kind";
  } catch (const SoundLostError&) {
    ADD_FAILURE() << "wrong kind";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "run 1 \xEF\xBF\xBD bad\n");
  }
  EXPECT_EQ(runs().size(), 2u);

  // Far into the file the cut seeks first; when that fails, it reads from the start.
  fake({1, 0});
  lists("s.mp4", listing(40, 1000, 30, 2000));
  lists("o.mp4", listing(40, 1000, 30, 2000));
  mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, 20.0, 4.0);
  r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(std::find(r[0].begin(), r[0].end(), "-ss"), r[0].end());
  EXPECT_EQ(std::find(r[1].begin(), r[1].end(), "-ss"), r[1].end());
  EXPECT_EQ(codec_of(r[1]), "aac");
  lists("s.mp4", listing(40, 100, 30, 220));

  // FFmpeg reports success, but the export's sound has no packets, or a
  // second of the four: the cut is tried, then the export fails.
  for (const int packets : {0, 50}) {
    SCOPED_TRACE(packets);
    fake({0, 0});
    lists("o.mp4", listing(40, 100, 30, packets));
    EXPECT_THROW(mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, std::nullopt, 4.0), SoundLostError);
    r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(codec_of(r[1]), "aac");
  }
  // A copy whose sound slid by 5 ms against the picture is cut instead.
  fake({0, 0});
  lists("o.mp4", listing(40, 100, 35, 220));
  mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, std::nullopt, 4.0);
  EXPECT_EQ(runs().size(), 2u);
  // A source without sound: one copy, nothing to miss.
  fake({0});
  lists("s.mp4", listing(40, 100, 0, 0));
  lists("o.mp4", listing(40, 100, 0, 0));
  mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4");
  EXPECT_EQ(runs().size(), 1u);

  // No FFmpeg: nothing runs.
  fake({0});
  setenv("PATH", (d / "nowhere").c_str(), 1);
  EXPECT_THROW(mux_audio(d / "v.mp4", d / "s.mp4", d / "o.mp4"), FFmpegNotFoundError);
  EXPECT_FALSE(fs::exists(d / "log"));
}

TEST_F(MuxAudioTest, RealRemuxCarriesNoSourceTagsUnlessKept) {
  detail::set_stream_lister(nullptr);  // the files' own index
  // Matroska keeps per-stream tags, so a leak through the sound stream shows.
  const fs::path d = dir();
  std::string out;
  ASSERT_EQ(testing::run_command("cd '" + d.string() + "' && ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=10:duration=1 "
                                 "-f lavfi -i sine=duration=1 -c:v libx264 -c:a aac -metadata location=+48.1+011.5/ "
                                 "-metadata:s:a location=+48.1+011.5/ -metadata:s:a creation_time=2020-01-01T00:00:00Z "
                                 "src.mkv && ffmpeg -v error -i src.mkv -an -c:v copy -map_metadata -1 v.mkv", &out), 0) << out;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    const fs::path o = d / (keep ? "kept.mkv" : "clean.mkv");
    mux_audio(d / "v.mkv", d / "src.mkv", o, keep);
    testing::run_command("ffprobe -v error -show_format -show_streams '" + o.string() + "'", &out);
    EXPECT_NE(out.find("codec_type=audio"), std::string::npos);
    const std::string lower = QString::fromStdString(out).toLower().toStdString();
    EXPECT_EQ(lower.find("tag:location") != std::string::npos, keep) << out;
    if (!keep) {
      EXPECT_EQ(lower.find("2020-01-01"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace vandrell
