#include "media/media_input.h"

#include "decode/video_open.h"
#include "media/media_index.h"
#include "pipeline/video_preview.h"
#include "services/i18n.h"
#include "support/hostile_media.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "support/waits.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::checked_run;
using testing::quoted;

std::string text(const char8_t* german) { return QString(german).toStdString(); }

const std::string REFUSED_FORMAT =
    text(u8"Der Inhalt dieser Datei ist kein Video in einem lesbaren Format (MP4, MOV, MKV, WebM, AVI, MPEG).");
const std::string TOO_MANY_FRAMES = text(
    u8"Diese Datei gibt mehr Bilder an, als sie enthalten kann oder der Arbeitsspeicher fasst; sie wird nicht gelesen.");
const std::string VIDEO_TOO_LARGE = text(u8"Das Video ist zu groß für den Arbeitsspeicher dieses Computers.");
const std::string TABLES_UNREADABLE =
    text(u8"Die Bildtabellen dieser Datei lassen sich nicht sicher lesen; sie wird nicht gelesen.");
const std::string TOO_SLOW = text(u8"Das Öffnen dieser Datei dauert zu lange; sie wird nicht gelesen.");

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a read ended with: its refusal's text, "none" for an ordinary
// failure, "read" for a file read.
struct Outcome {
  std::atomic<bool> done{false};
  std::string text;
};

// Runs `read` on a thread of its own and waits for it with a generous
// watchdog; a read that never returns ends the test program, since it may
// be taking all memory meanwhile.
std::string bounded(std::function<std::string()> read) {
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, read = std::move(read)] {
    try {
      outcome->text = read();
    } catch (const MediaRefusedError& e) {
      outcome->text = e.what();
    } catch (const VideoOpenError& e) {
      outcome->text = e.refusal() ? *e.refusal() : "none";
    }
    outcome->done = true;
  }).detach();
  if (!testing::wait_until([&] { return outcome->done.load(); }, 60000)) {
    ADD_FAILURE() << "the read never ended";
    std::_Exit(1);
  }
  return outcome->text;
}

std::string index_outcome(const fs::path& file, const ReadGuard& guard = {}) {
  return bounded([file, guard] { return index_media(file, guard) ? std::string("read") : std::string("none"); });
}

std::string open_outcome(const fs::path& file, std::optional<unsigned long long> memory_budget = std::nullopt) {
  return bounded([file, memory_budget] {
    open_video(file, memory_budget);
    return std::string("read");
  });
}

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

class MediaInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("de");
    ASSERT_TRUE(dir_.isValid());
    d_ = dir_.path().toStdString();
    ASSERT_TRUE(testing::make_clip(d_ / "clip.mp4", {.frames = 25}));
  }
  QTemporaryDir dir_;
  fs::path d_;
};

// Files named as videos whose content names other files (HLS playlists,
// concat scripts) or itself, or a FIFO that would block every read: none is
// followed, each is refused by its format, and no read waits for ever.
TEST_F(MediaInputTest, PlaylistsAndScriptsAreRefused) {
  checked_run("mkfifo " + quoted(d_ / "stalled.ts"));
  fs::create_directories(d_ / "sub");
  const std::string clip = (d_ / "clip.mp4").string();
  const auto hls = [](const std::string& entry) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + entry + "\n#EXT-X-ENDLIST\n";
  };
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"absolute.mp4", hls(clip)},
      {"sub/parent.mp4", hls("../clip.mp4")},
      {"url.mp4", hls("file:" + clip)},
      {"concat.mp4", "ffconcat version 1.0\nfile clip.mp4\n"},
      {"self.mp4", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nself.mp4\n"},
      {"fifo.mp4", hls((d_ / "stalled.ts").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = d_ / c.name;
    write_text(file, c.content);
    EXPECT_EQ(index_outcome(file), REFUSED_FORMAT);
    EXPECT_EQ(open_outcome(file), REFUSED_FORMAT);
    EXPECT_EQ(bounded([file] { return media_demuxer(file).value_or("none"); }), REFUSED_FORMAT);
  }
}

// The containers read, by content whatever the name, each with the demuxer
// name FFmpeg's "-f" takes for it.
TEST_F(MediaInputTest, ContainersReadAreNamedForFFmpeg) {
  struct Case {
    const char* name;
    const char* demuxer;
  };
  const Case cases[] = {{"c.mov", "mov"}, {"c.mkv", "matroska"}, {"c.webm", "matroska"},
                        {"c.avi", "avi"}, {"c.ts", "mpegts"},    {"c.mpg", "mpeg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string codec = std::string(c.name) == "c.webm" ? "libvpx-vp9 -deadline realtime" : "mpeg2video";
    ASSERT_TRUE(testing::make_clip(d_ / c.name, {.frames = 5, .codec = codec}));
    const fs::path named_mp4 = d_ / (std::string(c.name) + ".mp4");
    fs::copy_file(d_ / c.name, named_mp4);
    for (const fs::path& file : {d_ / c.name, named_mp4}) {
      EXPECT_EQ(media_demuxer(file).value_or("none"), c.demuxer);
      const std::optional<MediaIndex> index = index_media(file);
      ASSERT_TRUE(index);
      EXPECT_EQ(index->demuxer, c.demuxer);
      EXPECT_EQ(index->packets.size(), 5u);
    }
  }
}

// A read answers its guard: a cancel ends it as no index, an open past its
// deadline is refused as too slow; the file itself is fine.
TEST_F(MediaInputTest, GuardEndsReads) {
  // Lossless noise: megabytes, read in many pieces.
  const fs::path clip = d_ / "noise.mkv";
  ASSERT_TRUE(testing::make_clip(clip, {.source = "testsrc2", .width = 320, .height = 240, .frames = 50,
                                        .options = "-preset ultrafast -qp 0"}));
  auto asked = std::make_shared<std::atomic<int>>(0);
  ReadGuard counting;
  counting.cancelled = [asked] { return ++*asked < 0; };
  const std::optional<MediaIndex> whole = index_media(clip, counting);
  ASSERT_TRUE(whole);
  const int asks = asked->load();
  ASSERT_GT(asks, 20);
  EXPECT_FALSE(index_media(clip, ReadGuard{[] { return true; }}));
  // Cancelled halfway through the packets: no index, and no more reading.
  asked->store(0);
  ReadGuard late;
  late.cancelled = [asked, asks] { return ++*asked > asks / 2; };
  EXPECT_FALSE(index_media(clip, late));
  EXPECT_LE(asked->load(), asks / 2 + 2);
  ReadGuard hurried;
  hurried.open_limit = std::chrono::milliseconds(-1);
  try {
    index_media(d_ / "clip.mp4", hurried);
    ADD_FAILURE() << "no refusal";
  } catch (const MediaRefusedError& e) {
    EXPECT_EQ(std::string(e.what()), text(u8"Das Öffnen dieser Datei dauert zu lange; sie wird nicht gelesen."));
  }
}

// An MP4 whose sample tables declare far more samples than its bytes can
// hold, and a file of more packets than the memory budget keeps records of,
// are refused before their packets are listed; the preview is refused alike.
TEST_F(MediaInputTest, IndexIsBoundedBySizeAndMemory) {
  ASSERT_TRUE(testing::make_clip(d_ / "one.mp4", {.frames = 1}));
  ASSERT_TRUE(testing::make_clip(d_ / "many.mp4", {.width = 16, .height = 16, .frames = 1000, .options = "-preset ultrafast"}));
  std::string bytes;
  {
    std::ifstream in(d_ / "one.mp4", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (24 - 8 * i));
  };
  const auto box = [&](const char* type) {
    const size_t at = bytes.find(type);
    EXPECT_NE(at, std::string::npos) << type;
    return at - 4;
  };
  // One frame's tables made to claim ten million samples of one byte in one chunk.
  constexpr uint32_t CLAIMED = 10'000'000;
  put32(box("stts") + 16, CLAIMED);
  put32(box("stsz") + 12, 1);
  put32(box("stsz") + 16, CLAIMED);
  put32(box("stsc") + 20, CLAIMED);
  // Without its edit list, which would cut the track back to its one frame.
  bytes.replace(box("edts") + 4, 4, "free");
  write_text(d_ / "claims.mp4", bytes);
  ASSERT_LT(bytes.size(), 10000u);
  // A fragment's run made to claim as many.
  ASSERT_TRUE(testing::make_clip(d_ / "fragmented.mp4", {.frames = 1, .options = "-movflags frag_keyframe+empty_moov"}));
  {
    std::ifstream in(d_ / "fragmented.mp4", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  put32(box("trun") + 12, CLAIMED);
  write_text(d_ / "claims_fragment.mp4", bytes);

  struct Case {
    const char* name;
    fs::path file;
    std::optional<unsigned long long> budget;
  };
  const Case cases[] = {
      {"declared samples", d_ / "claims.mp4", std::nullopt},
      {"declared in a fragment", d_ / "claims_fragment.mp4", std::nullopt},
      // Room for the frames of a small picture, not for a record of each.
      {"packets past the budget", d_ / "many.mp4", 16 * 16 * 3 * VIDEO_FRAMES_HELD * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadGuard guard;
    guard.memory_budget = c.budget;
    EXPECT_EQ(index_outcome(c.file, guard), TOO_MANY_FRAMES);
    EXPECT_EQ(bounded([file = c.file, guard] {
                VideoPreview preview(file, guard);
                return std::string("read");
              }),
              TOO_MANY_FRAMES);
  }
  EXPECT_EQ(index_outcome(d_ / "many.mp4"), "read");
}

// Claims put where the demuxer reads a table but a walk of the usual boxes
// does not look, and tables that cannot be read as the demuxer reads them,
// are refused before the demuxer sets memory aside: at once, by the index,
// the preview and the decoder alike. Real files with bytes after their last
// box are read.
TEST_F(MediaInputTest, HiddenClaimsAreRefusedBeforeTheDemuxerReadsThem) {
  ASSERT_TRUE(testing::make_clip(d_ / "one.mp4", {.frames = 1}));
  const std::string one = testing::file_bytes(d_ / "one.mp4");
  const std::string clip = testing::file_bytes(d_ / "clip.mp4");
  const testing::ClaimingMp4s m = testing::claiming_mp4s(one, 10'000'000);
  const std::string reaching = testing::description_past_its_box(one);
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {"trailing.mp4", m.trailing, TOO_MANY_FRAMES},
      {"user_data.mp4", m.in_user_data, TOO_MANY_FRAMES},
      {"second_dinf.mp4", m.second_dinf, TOO_MANY_FRAMES},
      {"metadata.mp4", m.in_metadata, TOO_MANY_FRAMES},
      {"description.mp4", m.in_description, TOO_MANY_FRAMES},
      {"compressed.mp4", m.compressed, TOO_MANY_FRAMES},
      {"reaching.mp4", reaching, TABLES_UNREADABLE},
      {"real_trailing_free.mp4", clip + testing::be32(4) + "free", "read"},
      {"real_trailing_zeros.mp4", clip + std::string(3, '\0'), "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = d_ / c.name;
    testing::write_bytes(file, c.bytes);
    const auto start = Clock::now();
    EXPECT_EQ(index_outcome(file), c.outcome);
    EXPECT_EQ(bounded([file] {
                VideoPreview preview(file);
                return std::string("read");
              }),
              c.outcome);
    EXPECT_EQ(open_outcome(file), c.outcome);
    EXPECT_LT(Clock::now() - start, 6s);
  }
  const std::optional<MediaIndex> index = index_media(d_ / "real_trailing_free.mp4");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->packets.size(), 25u);
}

// Cues whose times fall would cost the demuxer time by the square of their
// points, in one stretch nothing interrupts: the file's own index is not
// read. The file opens at once with every frame, and a seek still finds
// its frame.
TEST_F(MediaInputTest, FallingCuesCostNoTime) {
  ASSERT_TRUE(testing::make_clip(d_ / "clip.mkv", {.frames = 50, .options = "-g 10"}));
  const fs::path falling = d_ / "falling.mkv";
  testing::write_bytes(falling, testing::falling_cues_mkv(testing::file_bytes(d_ / "clip.mkv"), 250'000));
  const auto start = Clock::now();
  EXPECT_EQ(bounded([falling] {
              const std::optional<MediaIndex> index = index_media(falling);
              if (!index) return std::string("none");
              EXPECT_EQ(index->packets.size(), 50u);
              VideoPreview preview(falling);
              EXPECT_EQ(preview.frame_count, 50);
              const std::optional<cv::Mat> late = preview.frame_at_index(45);
              const std::optional<cv::Mat> early = preview.frame_at_index(3);
              return std::string(late && !late->empty() && early && !early->empty() ? "read" : "no frame");
            }),
            "read");
  EXPECT_LT(Clock::now() - start, 5s);
}

// An open that reads on and on (a segment whose first element is looked for
// through a gigabyte) answers its cancel and its deadline within a second:
// the cancel as a stop, no fault of the file, the deadline as a refusal.
TEST_F(MediaInputTest, AStuckOpenAnswersItsCancelAndItsDeadline) {
  ASSERT_TRUE(testing::make_clip(d_ / "clip.mkv", {.frames = 5}));
  const fs::path stuck = d_ / "stuck.mkv";
  testing::stuck_open_mkv(stuck, testing::file_bytes(d_ / "clip.mkv"), 1ull << 30);
  const auto cancelled_after = [](std::chrono::milliseconds wait) {
    const auto from = Clock::now();
    ReadGuard guard;
    guard.cancelled = [from, wait] { return Clock::now() - from > wait; };
    return guard;
  };
  struct Case {
    const char* name;
    std::function<std::string()> read;
    std::string outcome;
  };
  const Case cases[] = {
      {"index, cancelled", [&] { return index_media(stuck, cancelled_after(500ms)) ? "read" : "none"; }, "none"},
      {"decoder, cancelled",
       [&] {
         try {
           open_video(stuck, cancelled_after(500ms));
           return std::string("read");
         } catch (const ReadStoppedError&) {
           return std::string("stopped");
         }
       },
       "stopped"},
      {"preview, cancelled",
       [&] {
         try {
           VideoPreview preview(stuck, cancelled_after(500ms));
           return std::string("read");
         } catch (const ReadStoppedError&) {
           return std::string("stopped");
         }
       },
       "stopped"},
      {"index, past its deadline",
       [&] {
         ReadGuard hurried;
         hurried.open_limit = 500ms;
         return index_media(stuck, hurried) ? "read" : "none";
       },
       TOO_SLOW},
      {"decoder, past its deadline",
       [&] {
         ReadGuard hurried;
         hurried.open_limit = 500ms;
         open_video(stuck, hurried);
         return std::string("read");
       },
       TOO_SLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(bounded(c.read), c.outcome);
    const auto took = Clock::now() - start;
    // Stuck until the cancel or the deadline, and answered within a second of it.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 1500ms);
  }
}

// A video whose declared picture needs more memory for its frames than the
// budget holds is refused when opened, before a frame is decoded; with room
// for it, it opens.
TEST_F(MediaInputTest, PictureTooLargeForMemoryIsRefused) {
  const fs::path big = d_ / "big.mkv";
  ASSERT_TRUE(testing::make_clip(big, {.source = "color=c=gray", .width = 8192, .height = 8192, .frames = 1,
                                       .options = "-preset ultrafast"}));
  const unsigned long long frame = 8192ULL * 8192ULL * 3ULL;
  struct Case {
    unsigned long long budget;
    std::string outcome;
  };
  const Case cases[] = {
      {frame * 4, VIDEO_TOO_LARGE},
      {frame * (VIDEO_FRAMES_HELD - 1), VIDEO_TOO_LARGE},
      {frame * VIDEO_FRAMES_HELD, "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(open_outcome(big, c.budget), c.outcome);
  }
}

}  // namespace
}  // namespace vandrell
