#include "encode/sound_mux.h"

#include "media/ffmpeg.h"
#include "media/media_input.h"

#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// A fake FFmpeg on PATH: every run is logged (its arguments one per line, a
// "--" line between runs), writes invalid UTF-8 to its error output and
// exits with the codes given, one per run. Where the streams lie comes from
// the stand-in listings (mux).
class MuxAudioTest : public testing::ToolPathTest {
 protected:
  // mux_audio with the stand-in listings in place of the files' own index.
  void mux(const fs::path& picture, const fs::path& source, const fs::path& output, bool keep_metadata = false,
           std::optional<double> start = std::nullopt, std::optional<double> duration = std::nullopt) {
    SoundMuxOptions options;
    options.list_streams = [this](const fs::path& file) -> std::optional<std::vector<StreamSpan>> {
      const auto it = listings_.find(file.filename().string());
      if (it == listings_.end() || it->second.empty()) return std::nullopt;
      std::vector<StreamSpan> listed = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return listed;
    };
    options.sound_decodes = [this](const fs::path& file) {
      ++decode_checks_;
      return !undecodable_.count(file.filename().string());
    };
    mux_audio(picture, source, output, keep_metadata, start, duration, nullptr, options);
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
  void lists(const std::string& name, std::vector<StreamSpan> spans) { listings_[name] = {std::move(spans)}; }
  // The file is listed so at the next listing, then as `then`.
  void lists_then(const std::string& name, std::vector<StreamSpan> first, std::vector<StreamSpan> then) {
    listings_[name] = {std::move(first), std::move(then)};
  }
  // The file's sound does not decode (its codec parameters are broken).
  void undecodable(const std::string& name) { undecodable_.insert(name); }
  void all_decodable() { undecodable_.clear(); }
  int decode_checks() const { return decode_checks_; }
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(read(dir() / "log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") out.emplace_back(); else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }

 private:
  // The stand-in listings, by file name, each listing once, the last one for
  // good; a file without one cannot be read.
  std::map<std::string, std::vector<std::vector<StreamSpan>>> listings_;
  std::set<std::string> undecodable_;
  int decode_checks_ = 0;
};

// Real FFmpeg on real clips, judged by ffprobe: which section of the sound
// is stored, where it lies against the picture, whether it is the source's
// own packets, and which tags reach the output. The clips' sound is a tone
// with silences from 1.95 s to 2.4 s and from 11.95 s to 12.4 s, so that
// the end of a silence shows where a section lies.
class RealMuxTest : public testing::ToolPathTest {
 protected:
  void SetUp() override {
    testing::ToolPathTest::SetUp();
    const std::string sound =
        "-f lavfi -i 'aevalsrc=if(lt(mod(t\\,10)\\,1.95)+gte(mod(t\\,10)\\,2.4)\\,0.8*sin(2*PI*440*t)\\,0):"
        "d=15:s=48000'";
    const std::string picture = "-f lavfi -i testsrc=size=64x48:rate=25:duration=15";
    const std::vector<std::string> steps = {
        picture + " " + sound + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -metadata:s:a:0 "
                  "language=ger -metadata com.apple.quicktime.model=Phone -movflags use_metadata_tags src.mp4",
        picture + " " + sound + " -c:v mjpeg -q:v 5 -c:a pcm_s16le src.avi",
        "-i src.mp4 -an -c:v copy pic.mp4",
        "-i src.avi -an -c:v copy pic.avi",
    };
    for (const std::string& step : steps) {
      std::string out;
      ASSERT_EQ(testing::run_command("cd '" + dir().string() + "' && ffmpeg -v error -y " + step, &out), 0)
          << step << "\n" << out;
    }
  }
  std::string output_of(const std::string& command) const {
    std::string out;
    testing::run_command(command, &out);
    return out;
  }
  // The stored sound's packets, by their checksums.
  std::vector<std::string> sound_packets(const fs::path& file) const {
    std::istringstream in(output_of("ffmpeg -v error -i '" + file.string() + "' -map 0:a:0 -c copy -f framemd5 -"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
  }
  // From the first stored sound packet's start to the last one's end, and
  // the longest packet, in seconds.
  std::pair<double, double> sound_length(const fs::path& file) const {
    std::istringstream in(output_of("ffprobe -v error -ignore_editlist 1 -select_streams a:0 -show_entries "
                                    "packet=pts_time,duration_time -of csv=p=0 '" + file.string() + "'"));
    double first = INFINITY, last = -INFINITY, longest = 0.0;
    for (std::string line; std::getline(in, line);) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      const double t = std::atof(line.c_str());
      const double length = std::atof(line.c_str() + comma + 1);
      first = std::min(first, t);
      last = std::max(last, t + length);
      longest = std::max(longest, length);
    }
    return {last > first ? last - first : 0.0, longest};
  }
  // The end of the first silence less the time of the first frame, both as
  // FFmpeg decodes the file for playing.
  double tone_after_first_frame(const fs::path& file) const {
    const double frame = std::atof(output_of("ffprobe -v error -select_streams v:0 -read_intervals %+#1 "
                                             "-show_entries frame=pts_time -of csv=p=0 '" + file.string() + "'")
                                       .c_str());
    const std::string ends =
        output_of("cd '" + dir().string() + "' && ffprobe -v error -f lavfi 'amovie=" + file.filename().string() +
                  ",silencedetect=n=-30dB:d=0.05' -show_entries frame_tags=lavfi.silence_end -of csv=p=0");
    const size_t digit = ends.find_first_of("0123456789");
    return digit == std::string::npos ? NAN : std::atof(ends.c_str() + digit) - frame;
  }
};

TEST_F(RealMuxTest, SectionsAndContainersAsFfprobeReadsThem) {
  const fs::path d = dir();
  const double tone = tone_after_first_frame(d / "src.mp4");
  ASSERT_NEAR(tone, 2.4, 0.03);
  struct Case {
    const char* name;
    const char* source;
    const char* picture;
    const char* out;
    std::optional<double> start, duration;
    bool copied;     // the source's own packets from its start
    double length;   // of the stored sound, up to two of its packets more
    int silence;     // whose end is heard after the first frame (-1: not judged)
  };
  const std::vector<Case> cases = {
      {"from the start, copied", "src.mp4", "pic.mp4", "start.mp4", 0.0, 4.0, true, 4.0, 0},
      {"a negative start counts as 0", "src.mp4", "pic.mp4", "negative.mp4", -3.0, 4.0, true, 4.0, 0},
      {"an AVI's own sound, copied", "src.avi", "pic.avi", "copied.avi", std::nullopt, 3.0, true, 3.0, 0},
      // AVI keeps no time for the sound: a copy of AAC, which starts before
      // the picture, would lie late.
      {"AAC into AVI, cut", "src.mp4", "pic.avi", "aac.avi", std::nullopt, 3.0, false, 3.0, 0},
      {"a range, cut", "src.mp4", "pic.mp4", "range.mp4", 1.0, 2.0, false, 2.0, 0},
      {"far in, cut after a seek", "src.mp4", "pic.mp4", "far.mp4", 11.0, 2.0, false, 2.0, 1},
      {"far into an AVI, cut", "src.avi", "pic.avi", "far.avi", 11.0, 2.0, false, 2.0, 1},
      {"a range of an AVI, cut", "src.avi", "pic.avi", "range.avi", 1.0, 2.0, false, 2.0, 0},
  };
  // The decimal separator must not follow the user's locale.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
    try {
      std::locale::global(std::locale(name));
      break;
    } catch (const std::runtime_error&) {
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = d / c.out;
    mux_audio(d / c.picture, d / c.source, out, false, c.start, c.duration);
    const std::vector<std::string> packets = sound_packets(out);
    const std::vector<std::string> source_packets = sound_packets(d / c.source);
    ASSERT_FALSE(packets.empty());
    const bool own = packets.size() <= source_packets.size() &&
                     std::equal(packets.begin(), packets.end(), source_packets.begin());
    EXPECT_EQ(own, c.copied);
    const auto [length, longest] = sound_length(out);
    EXPECT_GE(length, c.length - 0.001);
    EXPECT_LE(length, c.length + 2 * longest + 0.001);
    if (c.silence >= 0) {
      const double section = std::max(0.0, c.start.value_or(0.0));
      EXPECT_NEAR(tone_after_first_frame(out), tone + 10.0 * c.silence - section, 0.001);
    }
  }
  std::locale::global(std::locale::classic());
}

// Capture tags of the source reach the output only when kept, by any
// spelling of the suffix; the sound's language stays either way.
TEST_F(RealMuxTest, TagsOnlyWhenKept) {
  const fs::path d = dir();
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    const fs::path out = d / (keep ? "KEPT.MP4" : "clean.mp4");
    mux_audio(d / "pic.mp4", d / "src.mp4", out, keep);
    const std::string tags = output_of("ffprobe -v error -show_entries format_tags:stream_tags -of flat '" +
                                       out.string() + "'");
    EXPECT_EQ(tags.find("com_apple_quicktime_model=\"Phone\"") != std::string::npos, keep) << tags;
    EXPECT_NE(tags.find("language=\"ger\""), std::string::npos) << tags;
  }
}

// FFmpeg reads the source as this program read it, from local files only:
// its demuxer named, never a playlist's or a script's.
TEST_F(MuxAudioTest, SourceIsReadAsItsOwnFormat) {
  const fs::path d = dir();
  struct Case {
    const char* source;
    const char* demuxer;
  };
  for (const Case& c : {Case{"s.mp4", "mov"}, Case{"s.mkv", "matroska"}, Case{"ts.mp4", "mpegts"}}) {
    SCOPED_TRACE(c.source);
    const std::string format = std::string(c.demuxer) == "mpegts" ? " -f mpegts" : "";
    std::string log;
    ASSERT_EQ(testing::run_command("/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25:d=0.2 -c:v mpeg2video" +
                                       format + " '" + (d / c.source).string() + "'",
                                   &log),
              0)
        << log;
    lists(c.source, listing(40, 100, 30, 220));
    lists("o.mp4", listing(40, 100, 30, 220));
    fake({0});
    mux(d / "v.mp4", d / c.source, d / "o.mp4", false, std::nullopt, 4.0);
    const auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    const auto input = std::find(r[0].begin(), r[0].end(), detail::ffmpeg_file_arg(d / c.source));
    ASSERT_NE(input, r[0].end());
    std::vector<std::string> expected = {"-protocol_whitelist", "file", "-format_whitelist", MEDIA_FORMATS, "-f",
                                         c.demuxer, "-i"};
    // A Matroska file's own index is not read: its cost grows with the square of its points.
    if (std::string(c.demuxer) == "matroska") expected.insert(expected.end() - 1, {"-fflags", "+ignidx"});
    const auto before = static_cast<std::ptrdiff_t>(expected.size());
    ASSERT_GE(input - r[0].begin(), before);
    EXPECT_EQ(std::vector<std::string>(input - before, input), expected);
  }
  // A playlist in the source's place: FFmpeg never runs.
  std::ofstream(d / "list.mp4") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" << (d / "s.mp4").string() << "\n#EXT-X-ENDLIST\n";
  lists("list.mp4", listing(40, 100, 30, 220));
  fake({0});
  EXPECT_THROW(mux(d / "v.mp4", d / "list.mp4", d / "o.mp4", false, std::nullopt, 4.0), MediaRefusedError);
  EXPECT_TRUE(runs().empty());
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
  mux(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, std::nullopt, 4.0);
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(codec_of(r[0]), "copy");
  EXPECT_EQ(codec_of(r[1]), "aac");

  // Both fail: the second run's exit status and error output, invalid bytes replaced.
  fake({1, 2});
  try {
    mux(d / "v.mp4", d / "s.mp4", d / "o.mp4");
    ADD_FAILURE() << "no error";
  } catch (const FFmpegNotFoundError&) {
    ADD_FAILURE() << "wrong kind";
  } catch (const SoundLostError&) {
    ADD_FAILURE() << "wrong kind";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "FFmpeg endete mit 2: run 1 \xEF\xBF\xBD bad\n");
  }
  EXPECT_EQ(runs().size(), 2u);

  // Far into the file the cut seeks first; when that fails, it reads from the start.
  fake({1, 0});
  lists("s.mp4", listing(40, 1000, 30, 2000));
  lists("o.mp4", listing(40, 1000, 30, 2000));
  mux(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, 20.0, 4.0);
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
    EXPECT_THROW(mux(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, std::nullopt, 4.0), SoundLostError);
    r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(codec_of(r[1]), "aac");
  }
  // A copy whose sound slid by 5 ms against the picture: copied again with
  // the picture 5 ms later; where that still slides, cut instead.
  auto offset_of = [](const std::vector<std::string>& run) -> std::string {
    const auto input = std::find(run.begin(), run.end(), "-i");
    return input != run.begin() && *(input - 2) == "-itsoffset" ? *(input - 1) : "none";
  };
  fake({0, 0, 0});
  lists("o.mp4", listing(40, 100, 35, 220));
  mux(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, std::nullopt, 4.0);
  r = runs();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(codec_of(r[1]), "copy");
  EXPECT_EQ(offset_of(r[0]), "0.040000");
  EXPECT_EQ(offset_of(r[1]), "0.045000");
  EXPECT_EQ(codec_of(r[2]), "aac");
  fake({0, 0, 0});
  lists_then("o.mp4", listing(40, 100, 35, 220), listing(40, 100, 30, 220));
  mux(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, std::nullopt, 4.0);
  r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(codec_of(r[1]), "copy");
  EXPECT_EQ(offset_of(r[1]), "0.045000");
  lists("o.mp4", listing(40, 100, 30, 220));

  // A copy whose sound does not decode (the source's codec parameters are
  // broken): cut instead; when that fails too, the sound is lost.
  fake({0, 0});
  undecodable("o.mp4");
  mux(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, std::nullopt, 4.0);
  r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(codec_of(r[1]), "aac");
  fake({0, 1});
  EXPECT_THROW(mux(d / "v.mp4", d / "s.mp4", d / "o.mp4", false, std::nullopt, 4.0), SoundLostError);
  EXPECT_EQ(runs().size(), 2u);
  // A stream that holds no packets at all is still looked at.
  fake({0, 1});
  lists("s.mp4", listing(40, 100, 0, 0));
  lists("o.mp4", listing(40, 100, 0, 0));
  const int checks = decode_checks();
  EXPECT_THROW(mux(d / "v.mp4", d / "s.mp4", d / "o.mp4"), SoundLostError);
  EXPECT_EQ(decode_checks(), checks + 1);
  lists("s.mp4", listing(40, 100, 30, 220));
  lists("o.mp4", listing(40, 100, 30, 220));
  all_decodable();
  // A source without sound: one copy, nothing to miss.
  fake({0});
  lists("s.mp4", listing(40, 100, 0, 0));
  lists("o.mp4", listing(40, 100, 0, 0));
  mux(d / "v.mp4", d / "s.mp4", d / "o.mp4");
  EXPECT_EQ(runs().size(), 1u);

  // No FFmpeg: nothing runs.
  fake({0});
  setenv("PATH", (d / "nowhere").c_str(), 1);
  EXPECT_THROW(mux(d / "v.mp4", d / "s.mp4", d / "o.mp4"), FFmpegNotFoundError);
  EXPECT_FALSE(fs::exists(d / "log"));
}

TEST_F(MuxAudioTest, RealRemuxCarriesNoSourceTagsUnlessKept) {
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
