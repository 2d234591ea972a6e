#include "photo/photo_codecs.h"
#include "photo/photo_io.h"
#include "platform/memory_budget.h"

#include "support/photo_fixtures.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <opencv2/imgproc.hpp>

namespace vandrell {
namespace {

using namespace vandrell::testing;
namespace fs = std::filesystem;

const cv::Vec3b RED(0, 0, 255), GREEN(0, 255, 0), BLUE(255, 0, 0), WHITE(255, 255, 255);

// Colour near a corner, away from edges that lossy coding blurs.
cv::Vec3b corner(const cv::Mat& m, bool right, bool bottom) {
  const int x = right ? m.cols * 7 / 8 : m.cols / 8;
  const int y = bottom ? m.rows * 7 / 8 : m.rows / 8;
  return m.at<cv::Vec3b>(y, x);
}

::testing::AssertionResult near(const cv::Vec3b& got, const cv::Vec3b& want, int tolerance = 12) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(got[i]) - int(want[i])) > tolerance)
      return ::testing::AssertionFailure() << "got " << got << ", want " << want;
  return ::testing::AssertionSuccess();
}

class PhotoIo : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  fs::path dir() const { return fs::path(tmp.path().toStdString()); }
  fs::path file(const std::string& name) const { return dir() / name; }

  // The quadrant picture in every readable format, made by the tools.
  fs::path fixture(const std::string& ext, int w = 64, int h = 48) {
    const cv::Mat img = quadrants(w, h);
    const auto ppm = write_ppm(dir(), img, "q.ppm");
    const auto out = file("q" + ext);
    if (ext == ".jpg") checked_run("cjpeg -quality 95 -sample 1x1 -outfile " + quoted(out) + " " + quoted(ppm));
    else if (ext == ".heic") {
      const auto jpg = make_jpeg(dir(), img, "forheic.jpg", "-quality 98 -sample 1x1");
      checked_run("heif-enc -q 95 -o " + quoted(out) + " " + quoted(jpg));
    } else checked_run("convert " + quoted(ppm) + (ext == ".webp" ? " -quality 95 " : " ") + quoted(out));
    return out;
  }

  QTemporaryDir tmp;
};

TEST_F(PhotoIo, LoadsEveryFormatRecognisedByContent) {
  for (const std::string ext : {".jpg", ".png", ".webp", ".tif", ".heic"}) {
    SCOPED_TRACE(ext);
    const auto path = fixture(ext);
    // The suffix says nothing: the content decides.
    const auto renamed = file("photo" + ext + ".bin");
    fs::copy_file(path, renamed, fs::copy_options::overwrite_existing);
    const cv::Mat img = load_image_bgr(renamed);
    ASSERT_EQ(img.type(), CV_8UC3);
    ASSERT_EQ(img.size(), cv::Size(64, 48));
    EXPECT_TRUE(near(corner(img, false, false), RED, 20));
    EXPECT_TRUE(near(corner(img, true, false), GREEN, 20));
    EXPECT_TRUE(near(corner(img, false, true), BLUE, 20));
    EXPECT_TRUE(near(corner(img, true, true), WHITE, 20));
  }
}

TEST_F(PhotoIo, AppliesEveryExifOrientation) {
  // Upright top-left and top-right colours, from the EXIF definitions
  // (mirror, then turn clockwise).
  struct Case {
    int orientation;
    cv::Vec3b top_left, top_right;
    bool turned;
  };
  const Case cases[] = {{1, RED, GREEN, false},  {2, GREEN, RED, false}, {3, WHITE, BLUE, false},
                        {4, BLUE, WHITE, false}, {5, RED, BLUE, true},   {6, BLUE, RED, true},
                        {7, WHITE, GREEN, true}, {8, GREEN, WHITE, true}, {9, RED, GREEN, false}};
  const auto base = make_jpeg(dir(), quadrants(64, 32), "o.jpg", "-quality 95 -sample 1x1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const auto path = file(std::to_string(c.orientation) + "-turned.jpg");
    fs::copy_file(base, path, fs::copy_options::overwrite_existing);
    checked_run("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(c.orientation) + " " +
                quoted(path));
    for (const cv::Mat& img : {load_image_bgr(path), load_thumbnail_bgr(path, 1000, 1000)}) {
      EXPECT_EQ(img.size(), c.turned ? cv::Size(32, 64) : cv::Size(64, 32));
      EXPECT_TRUE(near(corner(img, false, false), c.top_left));
      EXPECT_TRUE(near(corner(img, true, false), c.top_right));
    }
  }
}

TEST_F(PhotoIo, XmpOrientationStandsInOnlyWithoutExifOrientation) {
  const auto png = fixture(".png", 64, 32);
  checked_run("exiftool -q -overwrite_original -n -XMP-tiff:Orientation=6 " + quoted(png));
  cv::Mat img = load_image_bgr(png);
  EXPECT_EQ(img.size(), cv::Size(32, 64));
  EXPECT_TRUE(near(corner(img, false, false), BLUE));

  const auto jpg = make_jpeg(dir(), quadrants(64, 32), "x.jpg", "-quality 95 -sample 1x1");
  checked_run("exiftool -q -overwrite_original -n -XMP-tiff:Orientation=6 -IFD0:Orientation=3 " + quoted(jpg));
  img = load_image_bgr(jpg);
  EXPECT_EQ(img.size(), cv::Size(64, 32));  // EXIF's 3 wins: turned half-way, not a quarter
  EXPECT_TRUE(near(corner(img, false, false), WHITE));
}

TEST_F(PhotoIo, HeifIsNotTurnedByItsExifOrientation) {
  // The decoder applies the container's own rotation; an EXIF orientation
  // that heif-enc copied from its source must not turn the pixels again.
  const auto jpg = make_jpeg(dir(), quadrants(64, 32), "r.jpg", "-quality 98 -sample 1x1");
  checked_run("exiftool -q -overwrite_original -n -Orientation=6 " + quoted(jpg));
  const auto heic = file("r.heic");
  checked_run("heif-enc -q 95 -o " + quoted(heic) + " " + quoted(jpg));
  ASSERT_EQ(exif_tool(heic)["IFD0:Orientation"].toInt(), 6);
  const cv::Mat img = load_image_bgr(heic);
  EXPECT_EQ(img.size(), cv::Size(64, 32));
  EXPECT_TRUE(near(corner(img, false, false), RED, 25));
}

TEST_F(PhotoIo, ThumbnailSizesFollowTheBox) {
  struct Case {
    const char* name;
    cv::Size stored;
    int orientation;
    cv::Size box, expected, decoded;
  };
  const Case cases[] = {
      {"6000x4000 at an eighth", {6000, 4000}, 1, {160, 120}, {160, 107}, {750, 500}},
      {"500x400 whole", {500, 400}, 1, {160, 120}, {150, 120}, {500, 400}},
      {"never enlarged", {100, 80}, 1, {160, 120}, {100, 80}, {100, 80}},
      {"portrait by orientation", {4000, 3000}, 6, {160, 120}, {90, 120}, {500, 375}},
      {"half only", {1400, 1000}, 1, {160, 120}, {160, 114}, {700, 500}},
      {"tall box", {1000, 1000}, 1, {50, 300}, {50, 50}, {1000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img(c.stored, CV_8UC3, cv::Scalar(40, 90, 160));
    const auto path = file(std::string(c.name) + ".jpg");
    save_image_bgr(img, path, 80);
    if (c.orientation != 1) {
      checked_run("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(c.orientation) + " " +
                  quoted(path));
    }
    EXPECT_EQ(load_thumbnail_bgr(path, c.box.width, c.box.height).size(), c.expected);
    const std::string bytes = read_bytes(path);
    EXPECT_EQ(codecs::decode(bytes, 2 * std::max(c.box.width, c.box.height)).bgr.size(), c.decoded);
  }
  // Other formats decode whole and follow the same size rule.
  const auto png = fixture(".png", 600, 400);
  EXPECT_EQ(load_thumbnail_bgr(png, 160, 120).size(), cv::Size(160, 107));
  EXPECT_THROW(load_thumbnail_bgr(png, 0, 120), std::invalid_argument);
}

TEST_F(PhotoIo, PlainConversionsDropAlphaAndSpreadGreyAndInk) {
  // A transparent red pixel stays red: alpha is dropped, not composited.
  const auto png = file("alpha.png");
  checked_run("convert -size 8x8 xc:'rgba(255,0,0,0)' " + quoted(png));
  for (const auto& path : {png}) {
    const cv::Mat img = load_image_bgr(path);
    ASSERT_EQ(img.type(), CV_8UC3);
    EXPECT_EQ(img.at<cv::Vec3b>(4, 4), RED);
  }
  const auto tif = file("alpha.tif");
  checked_run("convert -size 8x8 xc:'rgba(255,0,0,0.0)' -alpha on " + quoted(tif));
  EXPECT_EQ(load_image_bgr(tif).at<cv::Vec3b>(4, 4), RED);

  cv::Mat grey_src(32, 32, CV_8UC3, cv::Scalar(100, 100, 100));
  const auto grey = make_jpeg(dir(), grey_src, "grey.jpg", "-grayscale -quality 95");
  const cv::Mat g = load_image_bgr(grey);
  ASSERT_EQ(g.type(), CV_8UC3);
  const cv::Vec3b px = g.at<cv::Vec3b>(16, 16);
  EXPECT_TRUE(px[0] == px[1] && px[1] == px[2]);
  EXPECT_TRUE(near(px, cv::Vec3b(100, 100, 100), 3));

  // A CMYK JPEG (Adobe's inverted form): the ink arithmetic, as ImageMagick converts it.
  const auto cmyk = file("cmyk.jpg");
  checked_run("convert -size 16x16 xc:'rgb(200,40,90)' -colorspace CMYK -quality 100 " + quoted(cmyk));
  EXPECT_TRUE(near(load_image_bgr(cmyk).at<cv::Vec3b>(8, 8), cv::Vec3b(90, 40, 200), 3));
}

TEST_F(PhotoIo, CorruptAndTruncatedFilesRaiseTheReaderError) {
  std::vector<std::pair<std::string, fs::path>> broken;
  for (const std::string ext : {".jpg", ".png", ".webp", ".tif", ".heic"}) {
    const std::string bytes = read_bytes(fixture(ext, 256, 192));
    const auto cut = file("cut" + ext);
    write_bytes(cut, bytes.substr(0, bytes.size() / 2));
    broken.emplace_back("truncated " + ext, cut);
  }
  const auto garbage = file("garbage.jpg");
  write_bytes(garbage, std::string(5000, 'x'));
  broken.emplace_back("no image", garbage);
  const auto empty = file("empty.png");
  write_bytes(empty, "");
  broken.emplace_back("empty", empty);
  broken.emplace_back("missing", file("missing.jpg"));
  broken.emplace_back("folder", dir());
  for (const auto& [name, path] : broken) {
    SCOPED_TRACE(name);
    EXPECT_THROW(load_image_bgr(path), ImageReadError);
    EXPECT_THROW(load_thumbnail_bgr(path, 160, 120), ImageReadError);
    if (name.starts_with("truncated")) continue;  // their headers may still be readable
    EXPECT_TRUE(read_image_metadata(path, true).empty());
    EXPECT_TRUE(read_jpeg_encoding(path).empty());
  }
}

// Headers that claim more than a machine of 8 GB may hold for its photos, or
// metadata chunks more than the file holds or the reader keeps: refused for
// their cause, every photo of a batch held against its share of one budget.
TEST_F(PhotoIo, DeclaredSizesAreHeldAgainstTheMemoryBudget) {
  constexpr unsigned long long GB = 1'000'000'000ULL;
  // The sizes the pixel check saw, before any pixel was decoded.
  std::vector<std::pair<long long, long long>> checked_sizes;
  PixelLimits limits;
  limits.memory_budget = 8 * GB;
  limits.on_check = [&](long long w, long long h) { checked_sizes.emplace_back(w, h); };
  const auto put32 = [](std::string& s, size_t at, uint32_t v) {
    s[at] = char(v >> 24), s[at + 1] = char(v >> 16), s[at + 2] = char(v >> 8), s[at + 3] = char(v);
  };
  const auto chunk = [&](const std::string& type, const std::string& data, std::optional<uint32_t> length = {}) {
    std::string c(4, '\0');
    put32(c, 0, length.value_or(uint32_t(data.size())));
    c += type + data;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 4; i < c.size(); ++i) {
      crc ^= uint8_t(c[i]);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    c += std::string(4, '\0');
    put32(c, c.size() - 4, ~crc);
    return c;
  };
  // An 8 x 8 PNG with a text chunk before its pixels.
  const std::string plain_png = read_bytes(fixture(".png", 8, 8));
  const size_t first_chunk_end = 8 + 25;  // signature and IHDR
  const auto png_with = [&](const std::string& text_chunk) {
    return plain_png.substr(0, first_chunk_end) + text_chunk + plain_png.substr(first_chunk_end);
  };
  // iTXt: keyword, compression flag and method, language, translated keyword, text.
  const std::string xmp_key = std::string("XML:com.adobe.xmp") + '\0';
  const std::string claims_2gb = png_with(chunk("iTXt", xmp_key + std::string(4, '\0') + "<x/>", 0x7FFFFFF0u));
  const QByteArray zeros = qCompress(QByteArray(65 << 20, ' '), 9).mid(4);  // a zlib stream
  const std::string inflates_65mb =
      png_with(chunk("iTXt", xmp_key + std::string("\x01\0\0\0", 4) + std::string(zeros.constData(), size_t(zeros.size()))));
  const std::string small_jpg = read_bytes(fixture(".jpg", 16, 16));
  const auto jpeg_claiming = [&](int width, int height) {
    std::string jpg = small_jpg;
    const size_t sof = jpg.find("\xFF\xC0");
    jpg[sof + 5] = char(height >> 8), jpg[sof + 6] = char(height), jpg[sof + 7] = char(width >> 8), jpg[sof + 8] = char(width);
    // Cut after the scan's header: a size that is opened fails for its missing pixels.
    const size_t sos = jpg.find("\xFF\xDA");
    return jpg.substr(0, sos + 2 + (uint8_t(jpg[sos + 2]) << 8 | uint8_t(jpg[sos + 3])));
  };
  struct Case {
    const char* name;
    std::string bytes;
    int photos_held;  // by running batches
    std::optional<ImageReadError::Reason> reason;  // none: read, without the text
    std::optional<std::pair<long long, long long>> checked;  // the size the budget saw
    const char* says = "";  // in the refusal's text
  };
  const Case cases[] = {
      // Refused before libpng sets the chunk's memory aside.
      {"itxt_2gb.png", claims_2gb, 0, ImageReadError::Reason::damaged, std::nullopt, "chunk iTXt of 2147483632 bytes"},
      // Inflated past what the reader keeps of a chunk: the text is left out.
      {"itxt_65mb.png", inflates_65mb, 0, std::nullopt, std::nullopt},
      {"sof_30000.jpg", jpeg_claiming(30000, 30000), 0, ImageReadError::Reason::too_large, std::pair{30000LL, 30000LL},
       "30000 x 30000"},
      // 1.5 GB of working copies: the only photo held may, one of six may not.
      {"alone.jpg", jpeg_claiming(10000, 10000), 0, ImageReadError::Reason::damaged, std::pair{10000LL, 10000LL}},
      {"one_of_six.jpg", jpeg_claiming(10000, 10000), 6, ImageReadError::Reason::too_large, std::pair{10000LL, 10000LL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(c.name), c.bytes);
    platform::PhotoMemoryShare held(c.photos_held);
    // A PNG's metadata are read by decoding it whole: the facts alone meet the same checks.
    const bool png = std::string(c.name).ends_with(".png");
    for (const bool pixels : {true, false}) {
      if (!pixels && !png) continue;
      checked_sizes.clear();
      try {
        if (pixels) {
          EXPECT_EQ(load_image_bgr(file(c.name), limits).size(), cv::Size(8, 8));
        } else {
          EXPECT_TRUE(codecs::read_facts(c.bytes, limits).png_text_xmp.empty());
        }
        EXPECT_FALSE(c.reason) << "no error";
      } catch (const ImageReadError& e) {
        ASSERT_TRUE(c.reason) << e.what();
        EXPECT_EQ(e.reason(), *c.reason) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
      if (c.checked && pixels) {
        ASSERT_FALSE(checked_sizes.empty());
        EXPECT_EQ(checked_sizes.front(), *c.checked);
      }
    }
  }
  EXPECT_GT(plain_png.size(), first_chunk_end);
  EXPECT_EQ(claims_2gb.size(), plain_png.size() + 12 + xmp_key.size() + 4 + 4);
}

// A file header may claim any size; the reader must refuse before allocating
// what the machine cannot hold, and open whatever it can.
TEST_F(PhotoIo, DeclaredSizesBeyondTheMachineAreRefusedBeforeAllocation) {
  const auto put32 = [](std::string& s, size_t at, uint32_t v) {
    s[at] = char(v >> 24), s[at + 1] = char(v >> 16), s[at + 2] = char(v >> 8), s[at + 3] = char(v);
  };
  // A PNG whose IHDR claims a million pixels a side, with a valid checksum.
  std::string png = read_bytes(fixture(".png", 8, 8));
  put32(png, 16, 1000000);
  put32(png, 20, 1000000);
  uint32_t crc = 0xFFFFFFFFu;  // the chunk checksum over type and data
  for (size_t i = 12; i < 29; ++i) {
    crc ^= uint8_t(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(png, 29, ~crc);
  // JPEG headers without pixel data that claim the largest size, and a panorama beyond 500 megapixels.
  const std::string small_jpg = read_bytes(fixture(".jpg", 16, 16));
  const auto claiming = [&](int width, int height) {
    std::string jpg = small_jpg;
    const size_t sof = jpg.find("\xFF\xC0");
    const size_t sos = jpg.find("\xFF\xDA");
    EXPECT_TRUE(sof != std::string::npos && sos != std::string::npos);
    jpg[sof + 5] = char(height >> 8), jpg[sof + 6] = char(height), jpg[sof + 7] = char(width >> 8), jpg[sof + 8] = char(width);
    return jpg.substr(0, sos + 2 + (uint8_t(jpg[sos + 2]) << 8 | uint8_t(jpg[sos + 3])));
  };
  const unsigned long long memory = platform::photo_memory_share();
  const auto fits = [&](double w, double h) { return w * h * 3 * codecs::PHOTO_PIPELINE_COPIES <= double(memory); };
  struct Case {
    const char* name;
    std::string bytes;
    bool fits;  // else refused as too large, naming the size
    const char* size;
  };
  const Case cases[] = {
      {"huge.png", png, false, "1000000 x 1000000"},
      {"largest.jpg", claiming(65500, 65500), fits(65500, 65500), "65500 x 65500"},
      {"panorama.jpg", claiming(36000, 18000), fits(36000, 18000), "36000 x 18000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(c.name), c.bytes);
    try {
      load_image_bgr(file(c.name));
      ADD_FAILURE() << "no error";
    } catch (const ImageReadError& e) {
      // A size the machine holds is opened; the missing pixel data then fail it.
      EXPECT_EQ(e.reason(), c.fits ? ImageReadError::Reason::damaged : ImageReadError::Reason::too_large) << e.what();
      if (!c.fits) {
        EXPECT_NE(std::string(e.what()).find(c.size), std::string::npos) << e.what();
      }
    }
  }

  // The rule itself, for machines of several sizes.
  constexpr unsigned long long GB = 1'000'000'000ULL;
  struct Limit {
    long long width, height;
    unsigned long long memory;
    std::optional<ImageReadError::Reason> refused;
  };
  const Limit limits[] = {
      {20000, 10001, 4 * GB, std::nullopt},  // 200 megapixels need 3 GB
      {20000, 10001, 2 * GB, ImageReadError::Reason::too_large},
      {40000, 20000, 16 * GB, std::nullopt},  // a stitched 360-degree panorama
      {40000, 20000, 8 * GB, ImageReadError::Reason::too_large},
      {40000, 20000, 0, ImageReadError::Reason::too_large},  // unknown memory counts as a small laptop's
      {65500, 7000, 8 * GB, std::nullopt},
      {1LL << 32, 1, 1ULL << 62, ImageReadError::Reason::too_large},
      {0x7fffffff, 0x7fffffff, 1ULL << 62, ImageReadError::Reason::too_large},
      {0, 10, 8 * GB, ImageReadError::Reason::damaged},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(std::to_string(l.width) + " x " + std::to_string(l.height) + " in " + std::to_string(l.memory));
    try {
      codecs::check_pixel_count(l.width, l.height, l.memory);
      EXPECT_FALSE(l.refused);
    } catch (const ImageReadError& e) {
      ASSERT_TRUE(l.refused) << e.what();
      EXPECT_EQ(e.reason(), *l.refused) << e.what();
      if (e.reason() == ImageReadError::Reason::too_large) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(l.width) + " x " + std::to_string(l.height)), std::string::npos)
            << e.what();
      }
    }
  }
}

// The work a JPEG may make a read do: no more scans than any encoder
// writes, and no grey decoded for a file whose first scan ends before half
// of its rows behind an intact end marker. A file at each limit opens, a
// thumbnail meets the same limits, and a cancel ends the read among its scans.
TEST_F(PhotoIo, AJpegReadDoesBoundedWork) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> refused;  // in the message; none: it opens, flat grey
  };
  const Case cases[] = {
      {"100 scans", flat_jpeg(256, 256, true, 99), std::nullopt},
      {"101 scans", flat_jpeg(256, 256, true, 100), "more than 100 scans"},
      {"20000 scans", flat_jpeg(256, 256, true, 19999), "more than 100 scans"},
      {"all rows", flat_jpeg(800, 800, false), std::nullopt},
      {"50 of 100 rows", flat_jpeg(800, 800, false, 0, 50), std::nullopt},
      {"49 of 100 rows", flat_jpeg(800, 800, false, 0, 49), "the data end after 49 of"},
      {"no row of 750", flat_jpeg(6000, 6000, false, 0, 0), "the data end after 0 of"},
      // Every row there, one flat colour: far more pixels than such a file can describe.
      {"20000 x 20000, flat", flat_jpeg(20000, 20000, false), "20000 x 20000 pixels declared in"},
      {"20000 x 20000, flat, progressive", flat_jpeg(20000, 20000, true, 3), "20000 x 20000 pixels declared in"},
      {"progressive, 10 of 100 rows", flat_jpeg(800, 800, true, 5, 10), "the data end after 10 of"},
      // Later scans that end at once only leave out detail.
      {"progressive, empty later scans", flat_jpeg(800, 800, true, 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = file("c.jpg");
    write_bytes(path, c.bytes);
    for (const bool thumbnail : {false, true}) {
      SCOPED_TRACE(thumbnail ? "thumbnail" : "whole");
      try {
        const cv::Mat img = thumbnail ? load_thumbnail_bgr(path, 160, 120) : load_image_bgr(path);
        EXPECT_FALSE(c.refused) << "opened";
        EXPECT_TRUE(near(img.at<cv::Vec3b>(img.rows - 1, img.cols - 1), cv::Vec3b(128, 128, 128), 1));
      } catch (const ImageReadError& e) {
        ASSERT_TRUE(c.refused) << e.what();
        EXPECT_EQ(e.reason(), ImageReadError::Reason::damaged);
        EXPECT_NE(std::string(e.what()).find(*c.refused), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(PhotoIo, ACancelEndsAReadBetweenItsRowsAndScans) {
  const fs::path jpg = file("scans.jpg");
  write_bytes(jpg, flat_jpeg(256, 256, true, 99));  // 32 rows of blocks in each of 100 scans
  const fs::path png = fixture(".png", 64, 48);
  struct Case {
    const fs::path path;
    int after;  // the answer that gives up
  };
  for (const Case& c : {Case{jpg, 1}, Case{jpg, 200}, Case{png, 1}, Case{png, 20}}) {
    SCOPED_TRACE(c.path.filename().string() + " " + std::to_string(c.after));
    int asked = 0;
    PixelLimits limits;
    limits.cancelled = [&] { return ++asked >= c.after; };
    EXPECT_THROW(load_image_bgr(c.path, limits), ImageReadCancelled);
    EXPECT_EQ(asked, c.after) << "read on after the cancel";
  }
  // Never cancelled: asked at every row, and read whole.
  int asked = 0;
  PixelLimits limits;
  limits.cancelled = [&] { return ++asked < 0; };
  EXPECT_EQ(load_image_bgr(jpg, limits).size(), cv::Size(256, 256));
  EXPECT_GT(asked, 100 * 32);
}

// A PNG's metadata share one budget: what its XMP chunks inflate to is taken
// off it, chunk after chunk, and a text under another keyword is never
// inflated at all. The packet is found in every text chunk type.
TEST_F(PhotoIo, APngsMetadataShareOneBudget) {
  const std::string plain = read_bytes(fixture(".png", 8, 8));
  const std::string key("XML:com.adobe.xmp\0", 18);
  const std::string packet = xmp_packet("<rdf:Description/>");
  const auto stream = [](const std::string& text) {
    const QByteArray z = qCompress(QByteArray::fromStdString(text), 9).mid(4);
    return z.toStdString();
  };
  const auto itxt = [&](const std::string& text, bool compressed) {
    return png_chunk("iTXt", key + std::string(compressed ? "\x01\0\0\0" : "\0\0\0\0", 4) + (compressed ? stream(text) : text));
  };
  std::string bad_checksum = itxt("<bad/>", false);
  bad_checksum.back() ^= 1;
  const std::string forty_mib = inflating_to(40u << 20);
  const std::string cut_forty_mib = forty_mib.substr(0, forty_mib.size() - 16);
  const auto compressed_itxt = [&](const std::string& z) { return png_chunk("iTXt", key + std::string("\x01\0\0\0", 4) + z); };
  struct Case {
    const char* name;
    std::string chunks;
    std::optional<size_t> found;  // the packet's size; none: nothing read
  };
  const Case cases[] = {
      {"iTXt", itxt(packet, false), packet.size()},
      {"compressed iTXt", itxt(packet, true), packet.size()},
      {"zTXt", png_chunk("zTXt", key + std::string(1, '\0') + stream(packet)), packet.size()},
      {"tEXt", png_chunk("tEXt", key + packet), packet.size()},
      {"after a broken checksum", bad_checksum + itxt(packet, false), packet.size()},
      // A comment of 65 MiB is never inflated, so it spends nothing.
      {"after a 65 MiB comment", png_chunk("zTXt", std::string("Comment\0\0", 9) + inflating_to(65u << 20)) + itxt(packet, true),
       packet.size()},
      {"40 MiB", compressed_itxt(forty_mib), size_t(40u << 20)},
      // 40 MiB inflated for a stream that breaks leave 24 for the next packet.
      {"40 MiB after 40 MiB that broke", compressed_itxt(cut_forty_mib) + compressed_itxt(forty_mib), std::nullopt},
      {"65 MiB", compressed_itxt(inflating_to(65u << 20)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = png_with_chunks(plain, c.chunks);
    const codecs::PhotoFacts facts = codecs::read_facts(bytes, {});
    EXPECT_EQ(facts.png_text_xmp.size(), c.found.value_or(0));
    EXPECT_EQ(facts.metadata_lost, !c.found) << "a packet that cannot be had is told from none";
    if (c.found && *c.found == packet.size()) {
      EXPECT_EQ(facts.png_text_xmp, packet);
    }
    write_bytes(file("t.png"), bytes);
    EXPECT_EQ(load_image_bgr(file("t.png")).size(), cv::Size(8, 8));
  }
}

// Only the first page of a TIFF, the first frame of an animation is
// decoded; the loader tells how many there are.
TEST_F(PhotoIo, LoaderCountsPagesAndFrames) {
  const auto red = write_ppm(dir(), quadrants(32, 24), "a.ppm");
  const auto blue = write_ppm(dir(), cv::Mat(12, 16, CV_8UC3, cv::Scalar(255, 0, 0)), "b.ppm");
  checked_run("convert " + quoted(red) + " " + quoted(blue) + " " + quoted(red) + " " + quoted(file("three.tif")));
  // Big-endian, and BigTIFF with its wider directories.
  checked_run("convert " + quoted(red) + " " + quoted(blue) + " " + quoted(red) + " -define tiff:endian=msb " +
              quoted(file("three_msb.tif")));
  checked_run("convert " + quoted(red) + " " + quoted(blue) + " " + quoted(red) + " TIFF64:" +
              quoted(file("three_big.tif")));
  // A second directory that is a reduced-resolution preview is no page.
  checked_run("convert " + quoted(red) + " " + quoted(blue) + " " + quoted(file("preview.tif")));
  checked_run("exiftool -q -overwrite_original -n -IFD1:SubfileType=1 " + quoted(file("preview.tif")));
  for (const char* name : {"a", "c"}) {
    checked_run("convert " + quoted(red) + " " + quoted(file(std::string(name) + ".png")));
  }
  checked_run("convert " + quoted(blue) + " -resize 32x24! " + quoted(file("b.png")));
  checked_run("img2webp -lossless " + quoted(file("a.png")) + " " + quoted(file("b.png")) + " " +
              quoted(file("c.png")) + " -o " + quoted(file("three.webp")));
  const std::pair<fs::path, int> cases[] = {
      {file("three.tif"), 3}, {file("three_msb.tif"), 3}, {file("three_big.tif"), 3},
      {file("preview.tif"), 1}, {file("three.webp"), 3},
      {fixture(".tif", 32, 24), 1}, {fixture(".webp", 32, 24), 1}, {fixture(".jpg", 32, 24), 1},
  };
  for (const auto& [path, pages] : cases) {
    SCOPED_TRACE(path.filename().string());
    const LoadedPhoto loaded = load_photo_bgr(path);
    EXPECT_EQ(loaded.pages, pages);
    ASSERT_EQ(loaded.image.size(), cv::Size(32, 24));
    EXPECT_TRUE(near(loaded.image.at<cv::Vec3b>(2, 2), cv::Vec3b(0, 0, 255), 8));  // the first page's red corner
    EXPECT_EQ(cv::norm(loaded.image, load_image_bgr(path), cv::NORM_INF), 0.0);
  }
}

// djpeg's listing of the tables and the frame's sampling factors: an
// independent view of how a JPEG was encoded.
std::string jpeg_coding(const fs::path& p) {
  std::string out;
  run_command("djpeg -verbose -verbose -outfile /dev/null " + quoted(p), &out);
  std::string kept;
  std::istringstream lines(out);
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Define Quantization Table") != std::string::npos) in_table = true;
    else if (line.find("Define") != std::string::npos || line.find("Start") != std::string::npos) in_table = false;
    if (in_table || line.find("Component") != std::string::npos) kept += line + "\n";
  }
  return kept;
}

TEST_F(PhotoIo, OriginalQualityKeepsTheSourceEncoding) {
  cv::Mat scene(240, 320, CV_8UC3);
  cv::randu(scene, 0, 255);
  cv::GaussianBlur(scene, scene, cv::Size(7, 7), 2);
  struct Case {
    const char* cjpeg;
    std::optional<int> subsampling;
  };
  const Case cases[] = {{"-quality 60 -sample 1x1", 0}, {"-quality 85 -sample 2x1", 1}, {"-quality 95 -sample 2x2", 2},
                        {"-quality 75 -sample 4x1", std::nullopt}, {"-quality 70 -grayscale", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cjpeg);
    const auto src = make_jpeg(dir(), scene, "src.jpg", c.cjpeg);
    const JpegEncoding enc = read_jpeg_encoding(src);
    ASSERT_FALSE(enc.empty());
    EXPECT_TRUE(enc.optimize);
    EXPECT_EQ(enc.subsampling, c.subsampling);
    if (!c.subsampling) continue;
    const auto out = file("OUT.JPG");  // capitals count as the lower-case suffix
    save_image_bgr(load_image_bgr(src), out, 20, MetadataMap{}, enc);
    EXPECT_EQ(jpeg_coding(out), jpeg_coding(src));
    fs::remove(out);
  }
  // Without an encoding the quality applies: the tables are libjpeg's at that quality.
  const auto ref = make_jpeg(dir(), scene, "q80.jpg", "-quality 80");
  save_image_bgr(scene, file("q80-ours.jpeg"), 80, std::nullopt, JpegEncoding{});
  EXPECT_EQ(jpeg_coding(file("q80-ours.jpeg")), jpeg_coding(ref));
}

TEST_F(PhotoIo, EncodingIsEmptyForOtherFormatsAndMultiPictureFiles) {
  for (const std::string ext : {".png", ".webp", ".tif", ".heic"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(read_jpeg_encoding(fixture(ext)).empty());
  }
  // An MPF index of two pictures after the start of image.
  const std::string jpg = read_bytes(fixture(".jpg"));
  const std::string tiff("II*\0\x08\0\0\0\x01\0\x01\xB0\x04\0\x01\0\0\0\x02\0\0\0\0\0\0\0", 26);
  const std::string mpf = "MPF" + std::string(1, '\0') + tiff;
  // The JPEG with extra segments right after its start-of-image marker.
  const auto with_segments = [&](const std::vector<std::pair<int, std::string>>& segments) {
    std::string out = jpg.substr(0, 2);
    for (const auto& [marker, data] : segments) {
      const size_t n = data.size() + 2;
      out.append({char(0xFF), char(marker), char(n >> 8), char(n & 0xFF)});
      out.append(data);
    }
    out.append(jpg, 2);
    return out;
  };
  write_bytes(file("two.jpg"), with_segments({{0xE2, mpf}}));
  EXPECT_TRUE(read_jpeg_encoding(file("two.jpg")).empty());
  EXPECT_EQ(load_image_bgr(file("two.jpg")).size(), cv::Size(64, 48));
  // A gain-map photo carries an MPF index too, and stays a JPEG.
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta><rdf:Description hdrgm:Version=\"1.0\"/></x:xmpmeta>";
  write_bytes(file("gain.jpg"), with_segments({{0xE1, xmp}, {0xE2, mpf}}));
  EXPECT_FALSE(read_jpeg_encoding(file("gain.jpg")).empty());
}

TEST_F(PhotoIo, SavesEveryFormatWithItsMetadata) {
  const cv::Mat img = quadrants(64, 48);
  const fs::path gps_src = make_jpeg(dir(), img, "gps.jpg");
  checked_run("exiftool -q -overwrite_original -GPSLatitude=48.5 -GPSLatitudeRef=N -Make=Vandrell " + quoted(gps_src));
  MetadataMap meta = read_image_metadata(gps_src, true);
  ASSERT_TRUE(meta.contains(META_EXIF));
  meta[META_ICC_PROFILE] = rgb_icc();
  meta[META_XMP] = xmp_packet("<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/test\"/>");
  for (const std::string ext : {".jpg", ".png", ".webp", ".tif", ".tiff"}) {
    SCOPED_TRACE(ext);
    const auto out = file("meta" + ext);
    save_image_bgr(img, out, 90, meta);
    const QJsonObject tags = exif_tool(out);
    EXPECT_EQ(tags["ICC-header:ColorSpaceData"].toString(), "RGB ") << QJsonDocument(tags).toJson().toStdString();
    EXPECT_DOUBLE_EQ(tags["GPS:GPSLatitude"].toDouble(), 48.5);
    EXPECT_EQ(tags["IFD0:Make"].toString(), "Vandrell");
    EXPECT_EQ(tags["XMP-dc:Format"].toString(), "image/test");
    EXPECT_TRUE(near(corner(load_image_bgr(out), true, true), WHITE, 20));
    // And our own reader finds it all again.
    const MetadataMap back = read_image_metadata(out, true);
    ASSERT_TRUE(back.contains(META_ICC_PROFILE) && back.contains(META_XMP) && back.contains(META_EXIF));
    EXPECT_EQ(back.at(META_ICC_PROFILE), meta[META_ICC_PROFILE]);
    EXPECT_NE(back.at(META_XMP).find("image/test"), std::string::npos);
  }
  // The PNG carries its packet as an iTXt chunk under the XMP keyword.
  const std::string png = read_bytes(file("meta.png"));
  EXPECT_NE(png.find(std::string("iTXtXML:com.adobe.xmp\0\0\0\0\0", 26)), std::string::npos);
}

// A name of bytes that are no text (as Linux allows) is written as asked,
// never under the text Qt would make of it: an unrelated file named with the
// two replacement characters stays as it was.
// What a file may make us decode: beyond 40 megapixels, no more than 200
// pixels for each of its bytes. Photos as cameras write them (a few pixels a
// byte) and flat screenshots (below the ceiling) still open; the rule's
// figures, for files of every kind.
TEST_F(PhotoIo, APictureMayDeclareNoMorePixelsThanItsFileCanDescribe) {
  VANDRELL_REQUIRE_SHARED(photo, "testdata/photos/000000000139.jpg");
  cv::Mat big;
  cv::resize(cv::imread(photo.string(), cv::IMREAD_COLOR), big, cv::Size(9000, 6000), 0, 0, cv::INTER_CUBIC);
  cv::imwrite(file("54mp.jpg").string(), big, {cv::IMWRITE_JPEG_QUALITY, 80});
  cv::imwrite(file("54mp.webp").string(), big, {cv::IMWRITE_WEBP_QUALITY, 60});
  for (const cv::Size screen : {cv::Size(3840, 2160), cv::Size(7680, 4320)}) {
    cv::Mat shot(screen, CV_8UC3, cv::Scalar::all(245));
    cv::rectangle(shot, cv::Rect(0, 0, screen.width, 40), cv::Scalar(60, 40, 30), cv::FILLED);
    cv::putText(shot, "Vandrell", cv::Point(100, 400), cv::FONT_HERSHEY_SIMPLEX, 4.0, cv::Scalar::all(0), 6);
    cv::imwrite(file("screen" + std::to_string(screen.width) + ".png").string(), shot);
  }
  // 26, 96, 232 and 290 pixels a byte.
  for (const char* name : {"54mp.jpg", "54mp.webp", "screen3840.png", "screen7680.png"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(load_image_bgr(file(name)).empty());
  }
  EXPECT_EQ(load_image_bgr(photo).cols, 640);

  struct Case {
    long long width, height;
    std::size_t bytes;
    bool refused;
  };
  const Case cases[] = {
      {6324, 6324, 100, false},          // under the ceiling, whatever the file
      {9000, 6000, 270'000, false},      // 54 megapixels at 200 a byte
      {9000, 6000, 269'999, true},
      {20000, 20000, 1'500'000, true},   // one flat colour, every row coded
      {20480, 20480, 430'000, true},     // a grid of 6,400 grids
      {16383, 16383, 94, true},          // one small frame on a vast canvas
      {16320, 12240, 20'000'000, false},  // a 200-megapixel phone photo
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " in " + std::to_string(c.bytes));
    try {
      codecs::check_declared_pixels(c.width, c.height, c.bytes);
      EXPECT_FALSE(c.refused);
    } catch (const ImageReadError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.reason(), ImageReadError::Reason::damaged);
    }
  }
}

TEST_F(PhotoIo, APhotoIsWrittenUnderTheVeryNameAsked) {
  const cv::Mat img = quadrants(64, 48);
  const fs::path replaced = file("\xEF\xBF\xBD\xEF\xBF\xBD.jpg");  // U+FFFD twice, in UTF-8
  write_bytes(replaced, "someone else's file");
  for (const std::string ext : {".jpg", ".png", ".webp", ".tif"}) {
    SCOPED_TRACE(ext);
    const fs::path asked = file("\xff\xfe" + ext);
    save_image_bgr(img, asked, 90, {});
    std::string shown;
    ASSERT_EQ(testing::run_command("identify -format '%w %h' " + quoted(asked), &shown), 0) << shown;
    EXPECT_EQ(shown, "64 48");
  }
  EXPECT_EQ(read_bytes(replaced), "someone else's file");
  // Nothing left beside them but the five files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 5);
}

TEST_F(PhotoIo, MetadataTheWriterRefusesIsDroppedStepByStep) {
  const cv::Mat img = quadrants(32, 32);
  const std::string icc = rgb_icc();
  const std::string gpano = xmp_packet(
      "<rdf:Description rdf:about=\"\" xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\" GPano:ProjectionType=\"equirectangular\"/>");
  // An EXIF block with an empty first directory, and one padded past a segment's size.
  const std::string exif_block = std::string("Exif\0\0", 6) + "II*\0\x08\0\0\0\0\0\0\0\0\0";
  const std::string long_text(70000, 'a');
  const std::string long_xmp = xmp_packet("<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"" + long_text + "\"/>");
  std::string long_exif = exif_block;
  long_exif.resize(70000, '\0');
  struct Case {
    const char* name;
    MetadataMap metadata;
    bool exif, complete_xmp, panorama_xmp;
  };
  const Case cases[] = {
      {"EXIF too long", {{META_ICC_PROFILE, icc}, {META_EXIF, long_exif}, {META_XMP, gpano + "<!--full-->"}, {META_PANORAMA_XMP, gpano}}, false, true, false},
      {"XMP too long", {{META_ICC_PROFILE, icc}, {META_EXIF, exif_block}, {META_XMP, long_xmp}, {META_PANORAMA_XMP, gpano}}, false, false, true},
      {"XMP too long, no panorama", {{META_ICC_PROFILE, icc}, {META_EXIF, exif_block}, {META_XMP, long_xmp}}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = file(std::string(c.name) + ".jpg");
    save_image_bgr(img, out, 90, c.metadata);
    const std::string bytes = read_bytes(out);
    EXPECT_NE(bytes.find("acsp"), std::string::npos) << "ICC profile kept";
    EXPECT_EQ(bytes.find(std::string("Exif\0\0", 6)) != std::string::npos, c.exif);
    EXPECT_EQ(bytes.find("<!--full-->") != std::string::npos, c.complete_xmp);
    EXPECT_EQ(bytes.find("equirectangular") != std::string::npos, c.complete_xmp || c.panorama_xmp);
  }
}

TEST_F(PhotoIo, FailedSavesLeaveNoFileAndNeverTouchTheSource) {
  const cv::Mat img = quadrants(32, 32);
  const MetadataMap meta{{META_ICC_PROFILE, rgb_icc()}};
  EXPECT_THROW(save_image_bgr(img, file("no/such/folder/x.jpg"), 90, meta), ImageWriteError);
  EXPECT_FALSE(fs::exists(file("no")));
  EXPECT_THROW(save_image_bgr(img, file("x.bmp"), 90), ImageWriteError);
  EXPECT_THROW(save_image_bgr(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)), file("x.png")), ImageWriteError);
  EXPECT_THROW(save_image_bgr(cv::Mat(), file("x.png")), ImageWriteError);
  EXPECT_THROW(save_image_bgr(cv::Mat(70000, 1, CV_8UC3, cv::Scalar(0)), file("tall.jpg")), ImageWriteError);
  for (const char* name : {"x.bmp", "x.png", "tall.jpg"}) EXPECT_FALSE(fs::exists(file(name))) << name;

  // The source itself, under its own and under another spelling of its path.
  const auto src = fixture(".png");
  const std::string before = read_bytes(src);
  for (const fs::path& target : {src, dir() / "." / "q.png", dir() / ".." / dir().filename() / "q.png"}) {
    SCOPED_TRACE(target.string());
    EXPECT_THROW(save_image_bgr(quadrants(8, 8), target, 95, std::nullopt, std::nullopt, src), ImageWriteError);
  }
  fs::create_hard_link(src, file("link.png"));
  EXPECT_THROW(save_image_bgr(quadrants(8, 8), file("link.png"), 95, std::nullopt, std::nullopt, src), ImageWriteError);
  EXPECT_EQ(read_bytes(src), before);
  // Anything else is written, and only complete files appear.
  save_image_bgr(quadrants(8, 8), file("other.png"), 95, std::nullopt, std::nullopt, src);
  EXPECT_EQ(load_image_bgr(file("other.png")).size(), cv::Size(8, 8));
  for (const auto& entry : fs::directory_iterator(dir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace vandrell
