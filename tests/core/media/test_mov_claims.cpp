#include "media/mov_claims.h"

#include "support/hostile_media.h"
#include "support/media_fixtures.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::uint32_t CLAIMED = 10'000'000;

class MovClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    d_ = dir_.path().toStdString();
    ASSERT_TRUE(make_clip(d_ / "one.mp4", {.frames = 1}));
    one_ = file_bytes(d_ / "one.mp4");
  }

  // The samples shown for `bytes` written as a file, and how long it took.
  std::optional<std::uint64_t> declared(const std::string& bytes, const char* name) {
    const std::optional<MovSamples> count = samples(bytes, name);
    if (count) {
      EXPECT_LE(count->held, count->shown) << name;
    }
    return count ? std::optional<std::uint64_t>(count->shown) : std::nullopt;
  }

  std::optional<MovSamples> samples(const std::string& bytes, const char* name) {
    write_bytes(d_ / name, bytes);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<MovSamples> count = declared_mov_samples(d_ / name);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << name;
    return count;
  }

  QTemporaryDir dir_;
  fs::path d_;
  std::string one_;
};

// Real files declare their own samples, however their boxes lie: the movie
// box first or last, fragments, bytes after the last box (which the demuxer
// reads as no box), a compressed movie box.
TEST_F(MovClaimsTest, RealFilesDeclareTheirSamples) {
  ASSERT_TRUE(make_clip(d_ / "clip.mp4", {.frames = 25}));
  ASSERT_TRUE(make_clip(d_ / "front.mp4", {.frames = 25, .options = "-movflags +faststart"}));
  ASSERT_TRUE(make_clip(d_ / "fragments.mp4", {.frames = 25, .options = "-g 5 -movflags frag_keyframe+empty_moov"}));
  const std::string clip = file_bytes(d_ / "clip.mp4");
  const size_t moov = mp4_box_at(one_, "moov");
  const std::string movie = one_.substr(moov, get_be32(one_, moov));
  const QByteArray packed = qCompress(QByteArray(movie.data(), static_cast<qsizetype>(movie.size())));
  const std::string compressed =
      one_.substr(0, moov) +
      mp4_box("moov", mp4_box("cmov", mp4_box("dcom", "zlib") +
                                          mp4_box("cmvd", std::string(packed.constData(), static_cast<size_t>(packed.size())))));
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t samples;
  };
  const Case cases[] = {
      {"clip.mp4", clip, 25},
      {"front.mp4", file_bytes(d_ / "front.mp4"), 25},
      {"fragments.mp4", file_bytes(d_ / "fragments.mp4"), 25},
      {"trailing_free.mp4", clip + be32(4) + "free", 25},
      {"trailing_zeros.mp4", clip + std::string(3, '\0'), 25},
      {"trailing_junk.mp4", clip + be32(0x7FFFFFFF) + "junk", 25},
      {"compressed.mp4", compressed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(declared(c.bytes, c.name), std::optional<std::uint64_t>(c.samples));
  }
}

// An edit list shows a track's samples once per edit that shows media: the
// demuxer lists them anew for each, so they count that many times; an empty
// edit shows none. The track holds them once.
TEST_F(MovClaimsTest, EachEditCountsTheSamplesItShows) {
  ASSERT_TRUE(make_clip(d_ / "plain.mp4", {.frames = 50, .options = "-use_editlist 0"}));
  const std::string plain = file_bytes(d_ / "plain.mp4");
  ASSERT_EQ(plain.find("elst"), std::string::npos) << "the fixture has an edit list of its own";
  std::string empty_then_one = with_edits(plain, 2, 2000);
  put_be32(empty_then_one, mp4_box_at(empty_then_one, "elst") + 20, 0xFFFFFFFFu);  // the first edit shows nothing
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t samples;
  } cases[] = {
      {"one_edit.mp4", with_edits(plain, 1, 2000), 50},
      {"empty_then_one.mp4", empty_then_one, 50},
      {"thousand_edits.mp4", with_edits(plain, 1000, 2000), 50'000},
      {"thousand_ticks.mp4", with_edits(plain, 1000, 1), 50'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<MovSamples> count = samples(c.bytes, c.name);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->shown, c.samples);
    EXPECT_EQ(count->held, 50u);
  }
}

// A claim is counted wherever the demuxer reads a table: after the last box,
// in user data, in a second data information box, in metadata, in a sample
// description, in a compressed movie box.
TEST_F(MovClaimsTest, ClaimsAreCountedWhereverTheDemuxerReadsThem) {
  const ClaimingMp4s m = claiming_mp4s(one_, CLAIMED);
  struct Case {
    const char* name;
    const std::string& bytes;
  };
  const Case cases[] = {{"plain.mp4", m.plain},
                        {"trailing.mp4", m.trailing},
                        {"user_data.mp4", m.in_user_data},
                        {"second_dinf.mp4", m.second_dinf},
                        {"metadata.mp4", m.in_metadata},
                        {"description.mp4", m.in_description},
                        {"compressed.mp4", m.compressed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::uint64_t> count = declared(c.bytes, c.name);
    ASSERT_TRUE(count);
    EXPECT_GE(*count, CLAIMED);
  }
}

// The walk asks whether to go on as it goes, as the demuxer's reads ask the
// open's guard: a file of many boxes ends with no count once the answer is
// to stop, and is counted as ever where it never is.
TEST_F(MovClaimsTest, TheWalkEndsWhenItIsInterrupted) {
  std::string many = one_;
  for (int i = 0; i < 5000; ++i) many += mp4_box("free", "");
  write_bytes(d_ / "many.mp4", many);
  const std::optional<MovSamples> plain = declared_mov_samples(d_ / "one.mp4");
  ASSERT_TRUE(plain);
  int asked = 0;
  EXPECT_EQ(declared_mov_samples(d_ / "many.mp4", [&] { return ++asked, false; }), plain);
  EXPECT_GT(asked, 0);
  EXPECT_FALSE(declared_mov_samples(d_ / "many.mp4", [] { return true; }));
}

// Boxes the demuxer would read beyond what is read here are no count: a
// sample description reaching past its box, one shorter than its own fields
// with another after it, a compressed movie box that unpacks past the bound,
// boxes nested deeper than the demuxer goes; and a folder is no file.
TEST_F(MovClaimsTest, BoxesThatCannotBeReadAsTheDemuxerReadsThemAreNoCount) {
  std::string reaching = one_;
  const size_t avc1 = mp4_box_at(reaching, "avc1");
  put_be32(reaching, avc1, get_be32(reaching, avc1) + 64);

  // A first picture description of sixteen bytes, the real one after it.
  std::string short_first = one_;
  {
    const size_t stsd = mp4_box_at(short_first, "stsd");
    const std::string entry = be32(16) + "avc1" + std::string(6, '\0') + std::string("\0\x01", 2);
    short_first.insert(stsd + 16, entry);
    put_be32(short_first, stsd + 12, 2);
    for (const char* parent : {"stsd", "stbl", "minf", "mdia", "trak", "moov"}) {
      const size_t p = mp4_box_at(short_first, parent);
      put_be32(short_first, p, get_be32(short_first, p) + 16);
    }
  }

  const size_t moov = mp4_box_at(one_, "moov");
  const std::string too_large = one_.substr(0, moov) +
                                mp4_box("moov", mp4_box("cmov", mp4_box("dcom", "zlib") +
                                                                    mp4_box("cmvd", be32(300u << 20) + "x")));

  std::string nested = claiming_stsz(1);
  for (int i = 0; i < 14; ++i) nested = mp4_box("udta", nested);
  const std::string deep = mp4_inserted(one_, "mvhd", {"moov"}, nested);

  struct Case {
    const char* name;
    const std::string& bytes;
  };
  const Case cases[] = {{"reaching.mp4", reaching},
                        {"short_first.mp4", short_first},
                        {"too_large.mp4", too_large},
                        {"deep.mp4", deep}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(declared(c.bytes, c.name), std::nullopt);
  }
  fs::create_directory(d_ / "folder.mp4");
  EXPECT_EQ(declared_mov_samples(d_ / "folder.mp4"), std::nullopt);
}

// Files with a few bytes changed anywhere in their boxes: each read in
// bounded time, whatever it comes to (under the sanitizers: without a read
// out of bounds).
TEST_F(MovClaimsTest, MutatedBoxesAreReadInBoundedTime) {
  ASSERT_TRUE(make_clip(d_ / "sound.mp4", {.frames = 25, .sound = true}));
  ASSERT_TRUE(make_clip(d_ / "fragments.mp4", {.frames = 25, .options = "-g 5 -movflags frag_keyframe+empty_moov"}));
  const ClaimingMp4s m = claiming_mp4s(one_, CLAIMED);
  const std::string sources[] = {file_bytes(d_ / "sound.mp4"), file_bytes(d_ / "fragments.mp4"), m.in_metadata,
                                 m.compressed};
  std::mt19937 random(53);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) {
    std::string bytes = sources[static_cast<size_t>(i) % std::size(sources)];
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < changes; ++k) {
      const size_t at = random() % bytes.size();
      // Sizes and counts mostly: small numbers, large ones, and any byte.
      switch (random() % 3) {
        case 0:
          bytes[at] = 0;
          break;
        case 1:
          bytes[at] = static_cast<char>(0xFF);
          break;
        default:
          bytes[at] = static_cast<char>(random());
      }
    }
    SCOPED_TRACE(i);
    (void)declared(bytes, "mutant.mp4");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace vandrell
