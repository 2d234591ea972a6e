/*
 * Checks the box layer that the other MP4 code rests on: parsing one level of boxes, looking up a
 * child, loading the movie box of a file and enlarging stored sizes. Inputs are byte strings put
 * together by fixture helpers, so the expected positions can be worked out by hand. Malformed
 * sizes must raise BoxFormatError and a missing file BoxFileError, while a file with no movie box,
 * or with two, gives an empty result.
 */
#include "mp4/mp4_boxes.h"

#include "support/mp4_fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using vandrell::Bytes;
namespace detail = vandrell::detail;
using namespace vandrell::testing::mp4_fixtures;

namespace {

struct LevelCase {
  std::string name;
  std::string data;
  // The marker value is UINT64_MAX, which the loop replaces by the size of the buffer.
  std::uint64_t end;  // npos: the whole buffer
  // In order: position, total size, header length, kind, and whether the size was stored as 0.
  // Left empty for failing cases, since those return no boxes at all.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::string, bool>> boxes;
  std::string error;  // non-empty: the call fails, with this text unless "*"
};

TEST(Mp4BoxReader, ParsesOneLevel) {
  const std::uint64_t all = UINT64_MAX;
  // Sizes count the header: "ab" in a free box gives 8 + 2 = 10, so the mdat behind it starts at
  // 10 and takes the remaining 11 bytes. A stored size of 1 announces a 64-bit size and a 16-byte
  // header. In the case with end 12 the buffer does hold the whole 64-bit field, but the level
  // stops in the middle of it, so the level's end must decide and not the buffer's.
  std::vector<LevelCase> cases = {
      {"empty", "", all, {}, ""},
      {"stray tail ignored", box("free", "") + "abc", all, {{0, 8, 8, "free", false}}, ""},
      {"size 0 runs to the end",
       box("free", "ab") + u32(0) + "mdat" + "xyz",
       all,
       {{0, 10, 8, "free", false}, {10, 11, 8, "mdat", true}},
       ""},
      {"64-bit size", u32(1) + "mdat" + u64(20) + "abcd", all, {{0, 20, 16, "mdat", false}}, ""},
      {"64-bit size below 16", u32(1) + "mdat" + u64(15) + "abcd", all, {}, SIZE_ERROR},
      {"64-bit size overflowing", u32(1) + "mdat" + u64(UINT64_MAX) + "abcd", all, {}, SIZE_ERROR},
      {"64-bit field cut off", u32(1) + "mdat" + "abc", all, {}, "*"},
      {"64-bit field past the level end", u32(1) + "mdat" + u64(16) + "x", 12, {}, SIZE_ERROR},
      {"past the end", u32(20) + "free" + "abc", all, {}, SIZE_ERROR},
      {"malformed after a good box", box("free", "") + u32(9) + "skip", all, {}, SIZE_ERROR},
  };
  // Stored sizes 0 and 1 have meanings of their own; 2 to 7 would be smaller than the 8-byte
  // header and are errors.
  for (std::uint32_t small = 2; small < 8; ++small)
    cases.push_back({"stored size " + std::to_string(small), u32(small) + "free", all, {}, SIZE_ERROR});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = bytes(c.data);
    const std::uint64_t end = c.end == all ? data.size() : c.end;
    if (!c.error.empty()) {
      try {
        detail::boxes(data, 0, end);
        ADD_FAILURE() << "no error";
      } catch (const vandrell::BoxFormatError& e) {
        if (c.error != "*") { EXPECT_EQ(std::string(e.what()), c.error); }
      }
      continue;
    }
    const auto level = detail::boxes(data, 0, end);
    ASSERT_EQ(level.size(), c.boxes.size());
    for (std::size_t i = 0; i < level.size(); ++i) {
      const auto& [pos, size, header, kind, to_eof] = c.boxes[i];
      EXPECT_EQ(level[i].pos, pos);
      EXPECT_EQ(level[i].size, size);
      EXPECT_EQ(level[i].header, header);
      EXPECT_EQ(level[i].body(), pos + header);
      EXPECT_EQ(kind_of(level[i]), kind);
      EXPECT_EQ(level[i].to_eof, to_eof);
    }
  }
}

TEST(Mp4BoxReader, BuildsBoxesAndFindsChildren) {
  // The literal is split because \x08f would be read as one hex escape. The explicit length keeps
  // the leading zero bytes.
  EXPECT_EQ(text(detail::box("free", {})), std::string("\0\0\0\x08" "free", 8));
  const Bytes payload = bytes("xyz");
  EXPECT_EQ(text(detail::box("udta", payload)), box("udta", "xyz"));

  // The first trak starts behind the moov header and the empty free box, at 8 + 8 = 16. With two
  // matching children the first one is returned.
  const Bytes parent = bytes(box("moov", box("free", "") + box("trak", "1") + box("trak", "2")));
  const detail::Mp4Box outer = detail::boxes(parent, 0, parent.size()).front();
  const auto trak = detail::child(parent, outer, "trak");
  ASSERT_TRUE(trak);
  EXPECT_EQ(trak->pos, 16u);
  EXPECT_FALSE(detail::child(parent, outer, "mdia"));

  // The whole level is parsed: a broken later sibling fails the search.
  const Bytes broken = bytes(box("moov", box("trak", "1") + u32(100) + "free"));
  // Parsing the outer level still succeeds, because the size of 100 sits inside the moov payload
  // and is not looked at until its children are parsed.
  const detail::Mp4Box broken_outer = detail::boxes(broken, 0, broken.size()).front();
  EXPECT_THROW(detail::child(broken, broken_outer, "trak"), vandrell::BoxFormatError);
}

TEST(Mp4BoxReader, ReadsTheMovieBoxOfFiles) {
  QTemporaryDir dir;
  const fs::path path = dir.filePath("f.mp4").toStdString();
  const std::string movie = moov(track("vide"));
  struct Case {
    std::string name;
    std::string file;
    bool found;
    std::string error;
  };
  // A movie box that is absent or ambiguous gives an empty result, but a top-level box running
  // past the end of the file is an error, even when a complete movie box stands ahead of it.
  const std::vector<Case> cases = {
      {"shorter than a header", "moov123", false, ""},
      {"no movie box", ftyp() + box("mdat", "x"), false, ""},
      {"movie box", mp4(movie), true, ""},
      {"stray tail", mp4(movie) + "xyz", true, ""},
      {"movie box first, 64-bit media data", ftyp() + movie + box64("mdat", "frames"), true, ""},
      {"size-0 media data last", ftyp() + movie + u32(0) + "mdat" + "frames", true, ""},
      {"two movie boxes", mp4(movie) + movie, false, ""},
      {"media data cut off", ftyp() + movie + u32(4000) + "mdat" + "frames", false, SIZE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, c.file);
    if (!c.error.empty()) {
      try {
        detail::read_moov(path);
        ADD_FAILURE() << "no error";
      } catch (const vandrell::BoxFormatError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const auto m = detail::read_moov(path);
    ASSERT_EQ(m.has_value(), c.found);
    if (!m) continue;
    EXPECT_EQ(text(m->data), movie);
    // The position refers to the file, while the data holds just the movie box, so the two must
    // not be mixed when indexing.
    EXPECT_EQ(m->moov.pos, c.file.find(movie));
    EXPECT_TRUE(m->moov.is("moov"));
    if (c.name == "size-0 media data last") {
      EXPECT_TRUE(m->top.back().to_eof);
      EXPECT_EQ(m->top.back().end(), c.file.size());
    }
  }
  EXPECT_THROW(detail::read_moov(dir.filePath("missing.mp4").toStdString()), vandrell::BoxFileError);
}

TEST(Mp4BoxReader, ReadsMovieBoxesUpTo256MiB) {
  QTemporaryDir dir;
  const fs::path path = dir.filePath("big.mp4").toStdString();
  // The limit itself is still accepted; one byte more gives an empty result and no exception.
  for (const std::uint64_t size : {detail::MAX_MOOV_BYTES, detail::MAX_MOOV_BYTES + 1}) {
    SCOPED_TRACE(size);
    write_all(path, ftyp() + u32(size) + "moov");
    fs::resize_file(path, ftyp().size() + size);  // sparse: reads as zeros
    const auto m = detail::read_moov(path);
    ASSERT_EQ(m.has_value(), size == detail::MAX_MOOV_BYTES);
    if (m) { EXPECT_EQ(m->data.size(), size); }
  }
}

TEST(Mp4BoxWriter, GrowsSizeFields) {
  Bytes data = bytes(box64("trak", std::string(8, 'x')) + box("mdia", ""));
  const auto level = detail::boxes(data, 0, data.size());
  // Growing rewrites the size fields in place and inserts nothing: 16 + 8 + 5 = 29 goes into the
  // 64-bit field, 8 + 5 = 13 into the 32-bit one, and the second box still starts at 24.
  detail::grow(data, level, 5);
  EXPECT_EQ(text(data).substr(0, 16), u32(1) + "trak" + u64(29));
  EXPECT_EQ(text(data).substr(24, 4), u32(13));

  // The record is altered without touching the bytes. Adding 3 to MAX_BOX32 - 2 lands one past
  // what a 32-bit size field may hold, which must fail and not wrap around.
  detail::Mp4Box near_limit = level[1];
  near_limit.size = detail::MAX_BOX32 - 2;
  try {
    detail::grow(data, std::span<const detail::Mp4Box>(&near_limit, 1), 3);
    ADD_FAILURE() << "no error";
  } catch (const vandrell::BoxFormatError& e) {
    EXPECT_EQ(std::string(e.what()), "Box zu groß");
  }
}

}  // namespace
