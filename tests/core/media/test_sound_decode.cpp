#include "media/sound_decode.h"

#include "support/media_fixtures.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::checked_run;
using testing::quoted;

// Whether ffprobe opens `file` without a word of complaint and FFmpeg
// decodes every sound stream it lists: the oracle.
bool ffmpeg_decodes_sound(const fs::path& file) {
  std::string out;
  if (testing::run_command("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quoted(file) + " 2>&1",
                           &out) != 0 ||
      out.find_first_not_of("videoaudio\n") != std::string::npos) {
    return false;
  }
  if (out.find("audio") == std::string::npos) return true;
  const int rc = testing::run_command("ffmpeg -v error -i " + quoted(file) + " -map 0:a -f null - 2>&1", &out);
  return rc == 0 && out.empty();
}

// Sound streams as players meet them, among them copies of an Opus file
// whose stored parameters were broken byte by byte: the answer is FFmpeg's
// own decoding's, and a file without sound has nothing to fail.
TEST(SoundDecodes, AsFfmpegDecodesTheFile) {
  QTemporaryDir tmp;
  const fs::path d = tmp.path().toStdString();
  const std::string picture = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 ";
  const std::string sound = "-f lavfi -i sine=duration=1 ";
  checked_run("cd " + quoted(d) + " && ffmpeg -v error -y " + picture + sound +
              "-c:v libx264 -pix_fmt yuv420p -c:a aac aac.mp4 && ffmpeg -v error -y " + picture + sound +
              "-c:v libx264 -pix_fmt yuv420p -c:a libopus opus.mkv && ffmpeg -v error -y " + picture + sound +
              "-c:v mjpeg -c:a pcm_s16le pcm.avi && ffmpeg -v error -y " + picture +
              "-c:v libx264 -pix_fmt yuv420p silent.mp4 && ffmpeg -v error -y " + picture + sound + sound +
              "-map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a:0 aac -c:a:1 libopus two.mkv");
  struct Broken {
    const char* name;
    size_t at;
    unsigned char value;
  };
  for (const Broken b : {Broken{"no_channels.mkv", 9, 0}, Broken{"nine_channels.mkv", 9, 9},
                         Broken{"family_without_table.mkv", 18, 1}, Broken{"version_2.mkv", 8, 0x20}}) {
    ASSERT_TRUE(testing::broken_opus_copy(d / "opus.mkv", d / b.name, b.at, b.value)) << b.name;
  }
  ASSERT_TRUE(testing::broken_opus_copy(d / "two.mkv", d / "two_second_broken.mkv", 9, 0));

  struct Case {
    const char* name;
    bool decodes;
  };
  for (const Case c : {Case{"aac.mp4", true}, Case{"opus.mkv", true}, Case{"pcm.avi", true}, Case{"silent.mp4", true},
                       Case{"two.mkv", true}, Case{"no_channels.mkv", false}, Case{"nine_channels.mkv", false},
                       Case{"family_without_table.mkv", false}, Case{"version_2.mkv", false},
                       Case{"two_second_broken.mkv", false}, Case{"missing.mkv", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = d / c.name;
    EXPECT_EQ(sound_decodes(file), c.decodes);
    if (fs::exists(file)) {
      EXPECT_EQ(ffmpeg_decodes_sound(file), c.decodes);
    }
  }
}

}  // namespace
}  // namespace vandrell
