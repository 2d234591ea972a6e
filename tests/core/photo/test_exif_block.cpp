/*
 * Checks how Exif blocks are read and how they are rebuilt for export. Input comes from two sides:
 * small TIFF blocks put together byte by byte with directory() and block(), and real ones that
 * exiftool writes into a JPEG. The tests pass a block to exif::inspect and to one or more of the
 * rewriters, then look at the result with inspect, a byte search or exiftool. A rebuilt block
 * starts with a 6-byte header, which is cut off with substr(6) before inspect and stays on for
 * as_jpeg.
 */
#include "photo/exif_block.h"

#include "support/photo_fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>

namespace vandrell {
namespace {

using namespace vandrell::testing;
namespace fs = std::filesystem;

// A little-endian block built by hand: IFD0 and, when given, an Exif
// sub-directory, with values placed after each directory.
struct Field {
  // The type is TIFF's number: 2 text, 3 a 16-bit and 4 a 32-bit number, 7 raw bytes. The count is
  // in units of that type, and the value holds bytes already in little-endian order. directory()
  // does not compare count and value, so a damaged entry can be written on purpose.
  uint16_t tag, type;
  uint32_t count;
  std::string value;
};

using testing::le16;
using testing::le32;

std::string directory(std::vector<Field> fields, uint32_t at, uint32_t next = 0) {
  std::string head = le16(uint16_t(fields.size())), data;
  // Values follow the entry count (2 bytes), 12 bytes an entry and the link to the next directory
  // (4 bytes). One entry at offset 8 puts them at 8 + 2 + 12 + 4 = 26. Offsets count from the
  // start of the block, so the directory must really be placed at the offset passed in.
  uint32_t data_at = at + 2 + 12 * uint32_t(fields.size()) + 4;
  for (const auto& f : fields) {
    head += le16(f.tag) + le16(f.type) + le32(f.count);
    // TIFF keeps a value of up to 4 bytes inside the entry and replaces a longer one by its
    // offset. "Cam" with its NUL just fits, "Model" does not.
    if (f.value.size() <= 4) {
      head += f.value + std::string(4 - f.value.size(), '\0');
    } else {
      head += le32(data_at + uint32_t(data.size()));
      // The padding keeps the next value on an even offset; it is not part of the entry's count.
      data += f.value + std::string(f.value.size() & 1, '\0');
    }
  }
  return head + le32(next) + data;
}

std::string block(const std::vector<Field>& ifd0, const std::vector<Field>& exif = {}) {
  std::vector<Field> first = ifd0;
  std::string sub;
  if (!exif.empty()) {
    first.push_back({34665, 4, 1, le32(0)});  // patched below
    // The pointer takes 4 bytes whatever it holds, so the size measured with the zero in place is
    // still right after the patch. With two other entries whose values fit inline, the first
    // directory has 2 + 36 + 4 = 42 bytes and the sub-directory starts at 50.
    const uint32_t first_size = uint32_t(directory(first, 8).size());
    first.back().value = le32(8 + first_size);
    sub = directory(exif, 8 + first_size);
  }
  // The length is passed because the header contains NULs, at which a plain literal would end.
  return std::string("II*\0\x08\0\0\0", 8) + directory(first, 8) + sub;
}

// The count includes the closing NUL, so "Cam" counts 4.
Field ascii(uint16_t tag, const std::string& text) { return {tag, 2, uint32_t(text.size() + 1), text + '\0'}; }
Field short_value(uint16_t tag, uint16_t v) { return {tag, 3, 1, le16(v)}; }

// The block inside a JPEG, for exiftool to read.
fs::path as_jpeg(const fs::path& dir, const std::string& name, const std::string& exif_with_header) {
  const std::string jpg = read_bytes(make_jpeg(dir, quadrants(16, 16), "base.jpg"));
  std::string out = jpg.substr(0, 2);
  // A JPEG segment's length counts its own two bytes but not the marker, high byte first. It has
  // 16 bits, so block and header together may take at most 65,533 bytes.
  const size_t n = exif_with_header.size() + 2;
  out.append({char(0xFF), char(0xE1), char(n >> 8), char(n & 0xFF)});
  out.append(exif_with_header);
  out.append(jpg, 2);
  write_bytes(dir / name, out);
  return dir / name;
}

// exiftool's EXIF groups of a file, without the groups of the file itself.
QJsonObject exif_groups(const fs::path& p) {
  QJsonObject all = exif_tool(p, "-EXIF:all -u"), kept;
  for (auto it = all.begin(); it != all.end(); ++it)
    if (it.key().startsWith("IFD") || it.key().startsWith("ExifIFD") || it.key().startsWith("GPS") ||
        it.key().startsWith("InteropIFD"))
      kept[it.key()] = it.value();
  return kept;
}

class ExifBlock : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  fs::path dir() const { return fs::path(tmp.path().toStdString()); }
  QTemporaryDir tmp;
};

TEST_F(ExifBlock, BothRewritersKeepEveryValueButOrientationAndPreview) {
  const auto thumb = make_jpeg(dir(), quadrants(16, 16), "thumb.jpg");
  for (const std::string order : {"II", "MM"}) {
    SCOPED_TRACE(order);
    const auto src = make_jpeg(dir(), quadrants(32, 32), "src" + order + ".jpg");
    // With -n, the 8 is taken as the stored number and not as a description. The thumbnail gives
    // the source an IFD1, which the rewriters have to drop.
    checked_run("exiftool -q -overwrite_original -ExifByteOrder=" + order +
           " -Make=Cam -Model=One -Artist=Someone -Copyright=Free -n -Orientation=8 -ExposureTime=0.01 -FNumber=2.8 "
           "-ISO=400 -DateTimeOriginal=\"2021:02:03 04:05:06\" -UserComment=hello -InteropIndex=R98 "
           "-GPSLatitude=48.5 -GPSLatitudeRef=N -GPSAltitude=512.25 \"-ThumbnailImage<=" + thumb.string() + "\" " + quoted(src));
    checked_run("exiftool -q -b -exif " + quoted(src) + " > " + quoted(dir() / "block.bin"));
    const std::string raw = read_bytes(dir() / "block.bin");
    // exiftool hands out the block without the 6-byte header, so the byte order mark comes first.
    ASSERT_EQ(raw.substr(0, 2), order);

    QJsonObject expected = exif_groups(src);
    // keys() returns a list of its own, so the object can be changed during the loop.
    for (const QString& gone : expected.keys())
      if (gone.startsWith("IFD1") || gone == "IFD0:Orientation") expected.remove(gone);
    // Without these two checks, the comparison below could pass with the interop and GPS values
    // absent on both sides.
    ASSERT_TRUE(expected.contains("InteropIFD:InteropIndex"));
    ASSERT_TRUE(expected.contains("GPS:GPSAltitude"));

    const auto by_libexif = exif::detail::rebuild_with_libexif(raw);
    const auto by_writer = exif::detail::rebuild_with_ifd_writer(raw, {});
    ASSERT_TRUE(by_libexif);
    ASSERT_TRUE(by_writer);
    for (const auto& [name, rebuilt] : {std::pair{"libexif", *by_libexif}, std::pair{"writer", *by_writer}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(exif_groups(as_jpeg(dir(), std::string(name) + order + ".jpg", rebuilt)), expected);
      const auto summary = exif::inspect(rebuilt.substr(6));
      ASSERT_TRUE(summary);
      EXPECT_FALSE(summary->has_ifd1);
      EXPECT_FALSE(summary->orientation);
    }
  }
}

TEST_F(ExifBlock, MakerNoteIsDroppedOtherValuesStay) {
  const std::string raw = block({ascii(271, "Cam"), short_value(274, 6)},
                                {{0x927C, 7, 24, std::string("PREVIEW-OF-THE-ORIGINAL!")},
                                 {0x9286, 7, 16, std::string("ASCII\0\0\0comment!", 16)}});
  const auto summary = exif::inspect(raw);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->orientation, 6);
  // Two entries were given; the third is the sub-directory pointer that block() adds.
  EXPECT_EQ(summary->ifd0_tags, 3);
  for (const auto& rebuilt : {exif::detail::rebuild_with_libexif(raw), exif::detail::rebuild_with_ifd_writer(raw, {}),
                              exif::rebuild_for_export(raw)}) {
    ASSERT_TRUE(rebuilt);
    // The search runs over the raw bytes, so a note that is merely no longer pointed to would
    // still be found.
    EXPECT_EQ(rebuilt->find("PREVIEW"), std::string::npos);
    EXPECT_NE(rebuilt->find("comment!"), std::string::npos);
    EXPECT_NE(rebuilt->find("Cam"), std::string::npos);
    const auto s = exif::inspect(rebuilt->substr(6));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->orientation);
  }
}

TEST_F(ExifBlock, BlocksBeyondLibexifsWindowKeepTheirValues) {
  const std::string comment = "ASCII" + std::string(3, '\0') + std::string(70000, 'c');
  const std::string raw = block({ascii(271, "Cam")}, {{0x9286, 7, uint32_t(comment.size()), comment}});
  // The comment alone has 5 + 3 + 70,000 = 70,008 bytes. The libexif rewriter has to decline such
  // a block rather than return a shortened one, and rebuild_for_export must still deliver.
  EXPECT_FALSE(exif::detail::rebuild_with_libexif(raw));
  const auto rebuilt = exif::rebuild_for_export(raw);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->find(comment), std::string::npos);
  const auto s = exif::inspect(rebuilt->substr(6));
  ASSERT_TRUE(s);
  // Make and the comment; the sub-directory pointer is not listed as a tag.
  EXPECT_EQ(s->tags.size(), 2u);
}

// What a block's values cost is bounded by the block's own size, in reading
// and in writing, however many entries share a value and wherever its
// pointers lead.
TEST_F(ExifBlock, ABlockMadeToAmplifyCostsNoMoreThanItsSize) {
  // Copying the shared value once for each entry would cost about 1 GiB in the first case (4,093
  // times 256 KiB) and about 32 MiB in the second.
  const struct {
    const char* name;
    uint32_t entries, value_size;
  } cases[] = {
      {"4,093 entries sharing 256 KiB (a PNG's eXIf chunk)", 4093, 256 << 10},
      {"4,093 entries sharing 8 KiB", 4093, 8 << 10},
      {"within libexif's window (a JPEG's APP1)", 1000, 50 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = testing::amplifying_exif(c.entries, c.value_size);
    const auto started = std::chrono::steady_clock::now();
    const auto s = exif::inspect(raw);
    ASSERT_TRUE(s);
    EXPECT_LT(s->tags.size(), size_t(c.entries) + 3) << "every entry read, also over the block's budget";
    const auto rebuilt = exif::rebuild_for_export(raw);
    // No copy at all is accepted too. The slack grows by one byte for each tag read, not with the
    // size of the values.
    if (rebuilt) EXPECT_LE(rebuilt->size(), raw.size() + 6 + 64 + s->tags.size()) << "the copy outgrew the block";
    const auto parts = exif::tiff_parts(raw, 1000);
    if (parts) EXPECT_LE(parts->sub_directories.size(), raw.size());
    // The clock started before inspect, so the one second covers reading, rebuilding and
    // tiff_parts together.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 1.0);
  }
  // A camera's block whose values add up to nearly all of it keeps every one.
  const std::string comment = "ASCII" + std::string(3, '\0') + std::string(3000, 'c');
  // The values come to 4 + 6 + 501 + 3,008 = 3,519 bytes in a block of 3,596, so a limit only a
  // little stricter than the block's size would lose one.
  const std::string full = block({ascii(271, "Cam"), ascii(272, "Model"), ascii(305, std::string(500, 's'))},
                                 {{0x9286, 7, uint32_t(comment.size()), comment}});
  const auto s = exif::inspect(full);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tags.size(), 4u);
  const auto rebuilt = exif::rebuild_for_export(full);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->find(comment), std::string::npos);
}

TEST_F(ExifBlock, DamageIsContained) {
  EXPECT_FALSE(exif::inspect("garbage"));
  EXPECT_FALSE(exif::inspect(std::string("II*\0\xFF\xFF\0\0", 8)));  // first directory outside the block
  EXPECT_FALSE(exif::rebuild_for_export("MM\0\x2b\0\0\0\x08"));
  // A sub-directory pointer past the end, and a value whose offset lies outside:
  // both are left out, the rest is read.
  std::string raw = block({ascii(271, "Cam"), {34665, 4, 1, le32(0x7fffffff)}, {305, 2, 100, le32(5000)}});
  // The pointer was passed as an ordinary field and without an Exif list, so block() neither added
  // nor patched one and the bad offset stayed.
  const auto s = exif::inspect(raw);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->tags.size(), 1u);
  EXPECT_EQ(exif::tag_name(s->tags[0].directory, s->tags[0].tag), "Make");
  EXPECT_TRUE(exif::rebuild_for_export(raw));
  // An orientation that holds no number counts as present but unusable.
  EXPECT_EQ(exif::inspect(block({ascii(274, "six")}))->orientation, -1);
  // A single 32-bit number lies inline in its entry and is looked up by its tag.
  EXPECT_EQ(exif::ifd0_number(block({{0xB001, 4, 1, le32(3)}}), 0xB001), 3);
}

}  // namespace
}  // namespace vandrell
