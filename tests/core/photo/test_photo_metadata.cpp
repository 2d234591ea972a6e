/*
 * Checks which metadata of a photo survive into an exported copy: colour profile, EXIF, XMP and
 * panorama values. The first tests feed hand-written strings to the XMP rewriting functions and to
 * the choice of metadata forms per file suffix. The later ones build real image files in a
 * temporary directory, read them into a MetadataMap, save a new image with that map and inspect
 * the result through exiftool, a reader independent of the code under test. They run the commands
 * exiftool, convert, webpmux and heif-enc, so these must be installed. Before a test expects
 * something to be gone from the export, it usually first shows that the source had it.
 */
#include "photo/exif_block.h"
#include "photo/photo_io.h"
#include "photo/photo_metadata.h"

#include "support/photo_fixtures.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTemporaryDir>

namespace vandrell {
namespace {

using namespace vandrell::testing;
using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr const char* GPANO_DECL = "xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\"";

// The rebuilt packet, written out by hand from the format.
std::string expected_panorama(const std::vector<std::pair<std::string, std::string>>& values) {
  // The tests compare whole strings, so the byte order mark, the indentation and the missing
  // newline at the end are part of what is expected. Any change to the layout written by
  // panorama_xmp needs the same change here.
  std::string s =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\"";
  // The prefix is GPano whatever the source called it, and the values come in the order of the
  // list, so a test also fixes their order.
  for (const auto& [name, value] : values) s += "\n    GPano:" + name + "=\"" + value + "\"";
  s += "/>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
  return s;
}

// Attributes go in as given, so the caller chooses the quotes and declares the prefixes. An empty
// body gives a self-closing element; anything else gives an opening and a closing tag, which lets
// one helper write both forms in which XMP may hold a property.
std::string description(const std::string& attributes, const std::string& body = "") {
  if (body.empty()) return "<rdf:Description rdf:about=\"\" " + attributes + "/>";
  return "<rdf:Description rdf:about=\"\" " + attributes + ">" + body + "</rdf:Description>";
}

// Returns the EXIF entry without its leading header, ready for exif::inspect, or an empty string
// when the map has no such entry. An entry shorter than the header would make substr throw, so a
// malformed value ends the test instead of passing unnoticed.
std::string exif_of(const MetadataMap& m) {
  const auto it = m.find(META_EXIF);
  return it == m.end() ? std::string() : it->second.substr(exif::EXIF_HEADER.size());
}

TEST(PanoramaXmp, RebuildsTheGPanoValuesIntoAPacketOfTheirOwn) {
  struct Case {
    const char* name;
    std::string packet;
    // Without a value, the function must refuse the packet as a whole. With one, the list names
    // the surviving properties in the order of the output.
    std::optional<std::vector<std::pair<std::string, std::string>>> expected;
  };
  const std::string decl = GPANO_DECL;
  // In the case of bad values, A falls for its space, B for its 65 characters, D for its angle
  // bracket and E for being empty, while C with exactly 64 characters stays. In the case of
  // competing values, the heading is given as 1.5, 90 and 7, and 1.5 wins. A packet whose
  // projection type is missing or dropped yields nothing, even when another value such as X is
  // good.
  const Case cases[] = {
      {"attributes, private dropped",
       xmp_packet(description(decl + " GPano:ProjectionType=\"equirectangular\" GPano:FullPanoWidthPixels=\"4000\" "
                                     "GPano:StitchingSoftware=\"Stitcher\"")),
       {{{"ProjectionType", "equirectangular"}, {"FullPanoWidthPixels", "4000"}}}},
      {"elements, stripped",
       xmp_packet(description(decl, "<GPano:ProjectionType>\n  equirectangular\n</GPano:ProjectionType>"
                                    "<GPano:CroppedAreaLeftPixels>12</GPano:CroppedAreaLeftPixels>")),
       {{{"ProjectionType", "equirectangular"}, {"CroppedAreaLeftPixels", "12"}}}},
      {"other prefix, single quotes",
       xmp_packet(description("xmlns:pano = 'http://ns.google.com/photos/1.0/panorama/' pano:ProjectionType='cylindrical'")),
       {{{"ProjectionType", "cylindrical"}}}},
      {"attribute beats element, first wins",
       xmp_packet(description(decl + " GPano:ProjectionType=\"equirectangular\" GPano:PoseHeadingDegrees=\"1.5\"",
                              "<GPano:PoseHeadingDegrees>90</GPano:PoseHeadingDegrees>") +
                  description("GPano:PoseHeadingDegrees=\"7\"")),
       {{{"ProjectionType", "equirectangular"}, {"PoseHeadingDegrees", "1.5"}}}},
      {"bad values dropped, 64 characters kept",
       xmp_packet(description(decl + " GPano:ProjectionType=\"equirectangular\" GPano:A=\"two words\" GPano:B=\"" +
                              std::string(65, 'x') + "\" GPano:C=\"" + std::string(64, 'y') + "\" GPano:D=\"a<b\" GPano:E=\"\"")),
       {{{"ProjectionType", "equirectangular"}, {"C", std::string(64, 'y')}}}},
      {"letters of any script", xmp_packet(description(decl + " GPano:ProjectionType=\"équirectangulär\"")),
       {{{"ProjectionType", "équirectangulär"}}}},
      {"only projection type dropped", xmp_packet(description(decl + " GPano:ProjectionType=\"equi rectangular\" GPano:X=\"1\"")),
       std::nullopt},
      {"no projection type", xmp_packet(description(decl + " GPano:FullPanoWidthPixels=\"4000\"")), std::nullopt},
      {"no namespace declaration", xmp_packet(description("GPano:ProjectionType=\"equirectangular\"")), std::nullopt},
      {"names are case-sensitive", xmp_packet(description(decl + " GPano:projectiontype=\"equirectangular\"")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = panorama_xmp(c.packet);
    if (!c.expected) {
      // The streamed dereference is evaluated only when the expectation fails, which is just when
      // there is a packet to show.
      EXPECT_FALSE(got) << *got;
      continue;
    }
    // A fatal assertion, because the next line dereferences the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected_panorama(*c.expected));
  }
}

TEST(CaptureXmp, SetsTheOrientationUprightAndRemovesThumbnails) {
  const std::string keep = "<dc:format>image/jpeg</dc:format>";
  // Two prefixes, tiff and t2, are bound to the same namespace, one used on an attribute and one
  // on an element. Both must be found, so a search for the literal prefix would not pass. The
  // thumbnail sits between two ordinary properties, which shows that the removal starts and stops
  // at the right tags.
  const std::string packet = xmp_packet(
      description("xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"6\"") +
      description("xmlns:t2='http://ns.adobe.com/tiff/1.0/'", "<t2:Orientation>8</t2:Orientation>") +
      description("xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:xmpGImg=\"http://ns.adobe.com/xap/1.0/g/img/\" "
                  "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"",
                  keep + "<xmp:Thumbnails><rdf:Alt><rdf:li rdf:parseType='Resource'><xmpGImg:image>QUJD\n</xmpGImg:image>"
                         "</rdf:li></rdf:Alt></xmp:Thumbnails><xmp:CreatorTool>cam</xmp:CreatorTool>"));
  const std::string out = detail::capture_xmp(packet);
  // The orientation is rewritten to 1 in place rather than removed, and the source's own prefix
  // stays.
  EXPECT_NE(out.find("tiff:Orientation=\"1\""), std::string::npos);
  EXPECT_NE(out.find("<t2:Orientation>1</t2:Orientation>"), std::string::npos);
  EXPECT_EQ(out.find("Thumbnails"), std::string::npos);
  EXPECT_EQ(out.find("QUJD"), std::string::npos);
  EXPECT_NE(out.find(keep), std::string::npos);
  EXPECT_NE(out.find("<xmp:CreatorTool>cam</xmp:CreatorTool>"), std::string::npos);
  // A packet without either is left byte for byte, invalid UTF-8 included.
  const std::string plain = xmp_packet(description("xmlns:dc=\"http://purl.org/dc/elements/1.1/\"", keep + "\xFF\xFE"));
  EXPECT_EQ(detail::capture_xmp(plain), plain);
}

TEST(MetadataSaveArgs, GivesEachTargetItsForms) {
  // The EXIF value needs the string literal suffix, since a plain C string would end at the first
  // zero byte after Exif. The byte FF in the XMP value is not valid UTF-8 and tells targets that
  // take raw bytes from the one that needs text.
  const MetadataMap all{{META_ICC_PROFILE, "ICC"}, {META_EXIF, "Exif\0\0II"s}, {META_XMP, "<x>\xFF</x>"}, {META_PANORAMA_XMP, "PANO"}};
  struct Case {
    const char* suffix;
    // Filled by position: profile, EXIF, then three forms of the XMP packet, of which a target
    // uses one at most. The third place serves JPEG and WebP, the fourth PNG and the fifth TIFF.
    detail::SaveItems expected;
  };
  // For PNG the packet becomes text, so the invalid byte FF turns into the replacement character,
  // the bytes EF BF BD. The other targets get the packet byte for byte, and BMP gets no metadata.
  const Case cases[] = {
      {".jpg", {"ICC", "Exif\0\0II"s, "<x>\xFF</x>", "", ""}},
      {".jpeg", {"ICC", "Exif\0\0II"s, "<x>\xFF</x>", "", ""}},
      {".webp", {"ICC", "Exif\0\0II"s, "<x>\xFF</x>", "", ""}},
      {".png", {"ICC", "Exif\0\0II"s, "", "<x>\xEF\xBF\xBD</x>", ""}},
      {".tif", {"ICC", "Exif\0\0II"s, "", "", "<x>\xFF</x>"}},
      {".tiff", {"ICC", "Exif\0\0II"s, "", "", "<x>\xFF</x>"}},
      {".bmp", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(detail::metadata_save_args(c.suffix, all), c.expected);
  }
  // The panorama packet is never read here; empty values add nothing.
  EXPECT_TRUE(detail::metadata_save_args(".jpg", {{META_PANORAMA_XMP, "PANO"}, {META_EXIF, ""}}).empty());
}

// GoogleTest builds a new fixture for each test, so each has its own directory and names such as
// export.jpg can recur without tests meeting one another's files.
class ImageMetadata : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so no test goes on to write files
  // without a valid directory.
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  fs::path file(const std::string& name) const { return fs::path(tmp.path().toStdString()) / name; }
  fs::path dir() const { return fs::path(tmp.path().toStdString()); }

  // The arguments go into a shell command as they are, so a caller must quote whatever the shell
  // would interpret, above all the less-than sign of exiftool's "take the value from this file"
  // form. The option overwrite_original keeps exiftool from leaving a backup beside the file.
  fs::path jpeg(const std::string& name, const std::string& exiftool_args = "") {
    const auto p = make_jpeg(dir(), quadrants(64, 48), name);
    if (!exiftool_args.empty()) checked_run("exiftool -q -overwrite_original " + exiftool_args + " " + quoted(p));
    return p;
  }
  fs::path write_file(const std::string& name, const std::string& bytes) {
    write_bytes(file(name), bytes);
    return file(name);
  }

  // Owns the directory and deletes it with its contents when the fixture is destroyed, so paths
  // from file() are good only within the test.
  QTemporaryDir tmp;
};

// EXIF stores coordinates without a sign and the hemisphere in separate tags, hence the two Ref
// values. The latitude 48.5 is compared as a number further down.
constexpr const char* GPS = "-GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=11.25 -GPSLongitudeRef=E";

// An RGB profile travels with or without capture data, while EXIF comes only with it. Profiles for
// CMYK or grey pixels are left out in both modes.
TEST_F(ImageMetadata, ColourProfileAndCaptureDataTravelByTheRules) {
  const auto p3 = write_file("p3.icc", rgb_icc());
  const auto cmyk_icc = write_file("cmyk.icc", make_icc("CMYK", "prtr"));
  const auto grey_icc = write_file("grey.icc", make_icc("GRAY"));

  const auto plain = jpeg("plain.jpg");
  const auto p3_gps = jpeg("p3.jpg", std::string(GPS) + " \"-ICC_Profile<=" + p3.string() + "\"");
  const auto cmyk = file("cmyk.jpg");
  // The pixels are really CMYK before the CMYK profile is attached, so profile and file agree. The
  // profile is thus not left out for contradicting its own file.
  checked_run("convert " + quoted(write_ppm(dir(), quadrants(16, 16))) + " -colorspace CMYK " + quoted(cmyk));
  checked_run("exiftool -q -overwrite_original \"-ICC_Profile<=" + cmyk_icc.string() + "\" " + quoted(cmyk));
  const auto grey = make_jpeg(dir(), quadrants(16, 16), "grey.jpg", "-grayscale");
  checked_run("exiftool -q -overwrite_original \"-ICC_Profile<=" + grey_icc.string() + "\" " + quoted(grey));

  for (const bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    EXPECT_TRUE(read_image_metadata(plain, capture).empty());
    const MetadataMap m = read_image_metadata(p3_gps, capture);
    EXPECT_EQ(m.at(META_ICC_PROFILE), rgb_icc());
    EXPECT_EQ(m.contains(META_EXIF), capture);
    // The size rules out further entries: the profile alone, or the profile and EXIF when capture
    // data are wanted.
    EXPECT_EQ(m.size(), capture ? 2u : 1u);
    EXPECT_TRUE(read_image_metadata(cmyk, capture).empty());
    EXPECT_TRUE(read_image_metadata(grey, capture).empty());
    EXPECT_TRUE(read_image_metadata(file("missing.jpg"), capture).empty());
  }
}

// A file whose metadata cannot be read says so, where one without metadata
// carries nothing: a GIF under a photo's name, a profile or XMP packet that
// inflates beyond what is read, a file that is gone.
TEST_F(ImageMetadata, MetadataThatCannotBeReadIsToldFromNone) {
  checked_run("convert " + quoted(write_ppm(dir(), quadrants(8, 8))) + " -strip " + quoted(file("made.png")));
  const std::string png = read_bytes(file("made.png"));
  const fs::path gif = file("animation.jpg");
  // convert picks its encoder by the file extension, so the GIF is written under its own extension
  // first and then renamed. Writing straight to a .jpg name would give a real JPEG.
  checked_run("convert -size 8x8 xc:red " + quoted(file("a.gif")) + " && mv " + quoted(file("a.gif")) + " " + quoted(gif));
  // The explicit length keeps the zero byte that ends a PNG keyword: 17 characters and the
  // terminator make 18. In the zTXt chunk below, one more zero byte for the compression method
  // follows before the compressed data. The iCCP chunk starts likewise with a name, its terminator
  // and the method, five bytes in all.
  const std::string key("XML:com.adobe.xmp\0", 18);
  const struct {
    const char* name;
    fs::path path;
    bool readable;
  } cases[] = {
      {"a PNG without metadata", write_file("plain.png", png), true},
      {"a GIF named .jpg", gif, false},
      {"a profile of 65 MiB", write_file("icc.png", png_with_chunks(png, png_chunk("iCCP", std::string("icc\0\0", 5) + inflating_to(65u << 20)))), false},
      {"an XMP packet of 65 MiB", write_file("xmp.png", png_with_chunks(png, png_chunk("zTXt", key + std::string(1, '\0') + inflating_to(65u << 20)))), false},
      {"a file that is gone", file("missing.png"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool capture : {false, true}) {
      // The two readers differ only in how they report failure here: this one returns no map,
      // while read_image_metadata below returns an empty one, which looks the same as a photo
      // without metadata.
      const std::optional<MetadataMap> m = try_read_image_metadata(c.path, capture);
      EXPECT_EQ(m.has_value(), c.readable);
      if (m) {
        EXPECT_TRUE(m->empty());
      }
      EXPECT_TRUE(read_image_metadata(c.path, capture).empty());
    }
  }
}

// Orientation 6 makes the loader turn the pixels by a quarter, so panorama sizes and offsets
// stated for the stored pixels would no longer fit the exported ones. For such a photo the rebuilt
// packet must be absent in both modes.
TEST_F(ImageMetadata, PanoramaValuesTravelOnlyForAnUprightPhoto) {
  const std::string packet = xmp_packet(description(
      std::string(GPANO_DECL) + " GPano:ProjectionType=\"equirectangular\" GPano:FullPanoWidthPixels=\"4000\" "
                                "GPano:StitchingSoftware=\"Stitcher\""));
  const auto xmp_file = write_file("pano.xmp", packet);
  const std::string inject = "\"-XMP<=" + xmp_file.string() + "\"";
  const auto upright = jpeg("up.jpg", inject);
  // With -n exiftool takes the orientation as the raw number 6 and not as its printed description.
  const auto turned = jpeg("turned.jpg", inject + " -n -Orientation=6");
  const std::string rebuilt = expected_panorama({{"ProjectionType", "equirectangular"}, {"FullPanoWidthPixels", "4000"}});

  // Without capture data the rebuilt packet itself takes the XMP entry. With them the original
  // packet holds that entry and the rebuilt one stands beside it under its own key, so both can be
  // told apart later.
  EXPECT_EQ(read_image_metadata(upright, false), (MetadataMap{{META_XMP, rebuilt}}));
  const MetadataMap up_capture = read_image_metadata(upright, true);
  EXPECT_EQ(up_capture.at(META_XMP), packet);
  EXPECT_EQ(up_capture.at(META_PANORAMA_XMP), rebuilt);

  EXPECT_TRUE(read_image_metadata(turned, false).empty());
  const MetadataMap turned_capture = read_image_metadata(turned, true);
  EXPECT_EQ(turned_capture.at(META_XMP), packet);
  EXPECT_FALSE(turned_capture.contains(META_PANORAMA_XMP));

  // The export of the upright photo carries exactly the rebuilt packet.
  const auto out = file("export.jpg");
  save_image_bgr(load_image_bgr(upright), out, 90, read_image_metadata(upright, false));
  const QJsonObject tags = exif_tool(out);
  EXPECT_EQ(tags["XMP-GPano:ProjectionType"].toString(), "equirectangular");
  EXPECT_EQ(tags["XMP-GPano:FullPanoWidthPixels"].toInt(), 4000);
  EXPECT_FALSE(tags.contains("XMP-GPano:StitchingSoftware"));
}

TEST_F(ImageMetadata, CaptureDataLeaveOrientationAndPreviewsBehind) {
  const auto thumb = make_jpeg(dir(), quadrants(16, 16), "thumb.jpg");
  // exiftool would add resolution tags; this block holds the orientation alone.
  const std::string orientation_block("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 32);
  // The block above is 32 bytes: a header of 6, then a little-endian TIFF structure of 26 with a
  // single directory entry, tag 0x0112 with the value 6.
  const std::string plain = read_bytes(jpeg("plain.jpg"));
  std::string spliced = plain.substr(0, 2);
  // The length field of an APP1 segment counts its own two bytes but not the marker, so it is 32 +
  // 2 = 34 here. The high byte is fixed at zero, which holds only while the block has at most 253
  // bytes.
  spliced.append({char(0xFF), char(0xE1), 0, char(orientation_block.size() + 2)});
  spliced.append(orientation_block);
  // Appends the rest of the JPEG from offset 2 on, behind the start-of-image marker copied above.
  spliced.append(plain, 2);
  const auto only_orientation = write_file("orient.jpg", spliced);
  // The stored picture is 64 by 48, so a loaded size of 48 by 64 proves that the loader found and
  // applied the spliced orientation.
  ASSERT_EQ(load_image_bgr(only_orientation).size(), cv::Size(48, 64));
  // The orientation is set in EXIF and in XMP, and a preview is placed in each as well, because
  // the export has to deal with both places separately.
  const auto full = jpeg("full.jpg", std::string(GPS) + " -Make=Cam -Model=One -DateTimeOriginal=\"2021:02:03 04:05:06\" -n "
                                     "-Orientation=6 -XMP-tiff:Orientation=6 \"-ThumbnailImage<=" + thumb.string() +
                                     "\" -XMP-xmp:ThumbnailImage=QUJD -XMP-xmp:ThumbnailFormat=JPEG -XMP-dc:Title=Kept");

  const MetadataMap o = read_image_metadata(only_orientation, true);
  ASSERT_TRUE(o.contains(META_EXIF));
  const auto o_summary = exif::inspect(exif_of(o));
  ASSERT_TRUE(o_summary);
  // The EXIF entry is still there after its one tag has been taken out: an empty directory
  // remains, not a missing block.
  EXPECT_EQ(o_summary->ifd0_tags, 0);

  const MetadataMap m = read_image_metadata(full, true);
  const auto out = file("export.jpg");
  save_image_bgr(load_image_bgr(full), out, 90, m);
  const QJsonObject before = exif_tool(full), after = exif_tool(out);
  for (const char* kept : {"IFD0:Make", "IFD0:Model", "ExifIFD:DateTimeOriginal", "GPS:GPSLatitude", "GPS:GPSLongitude",
                           "GPS:GPSLatitudeRef", "XMP-dc:Title"}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(after[kept], before[kept]);
  }
  for (const char* gone : {"IFD0:Orientation", "IFD1:ThumbnailImage", "IFD1:ThumbnailLength", "XMP-xmp:ThumbnailImage",
                           "XMP-xmp:ThumbnailFormat"}) {
    SCOPED_TRACE(gone);
    // Without this check a tag that exiftool failed to write would pass as one that was removed.
    EXPECT_TRUE(before.contains(gone));
    EXPECT_FALSE(after.contains(gone));
  }
  // The XMP orientation stays, but upright: a reader of XMP must not turn the photo again.
  EXPECT_EQ(after["XMP-tiff:Orientation"].toInt(), 1);
  // The export is upright as stored.
  EXPECT_EQ(load_image_bgr(out).size(), cv::Size(48, 64));
}

TEST_F(ImageMetadata, EveryFormatGivesItsMetadata) {
  const auto icc_path = write_file("p3.icc", rgb_icc());
  const std::string icc_arg = "\"-ICC_Profile<=" + icc_path.string() + "\"";
  const std::string capture_args = std::string(GPS) + " -Make=Cam -XMP-dc:Title=Here " + icc_arg;

  // PNG: the XMP packet in an iTXt chunk, EXIF in eXIf.
  const auto png = file("x.png");
  checked_run("convert " + quoted(write_ppm(dir(), quadrants(32, 32))) + " " + quoted(png));
  checked_run("exiftool -q -overwrite_original " + capture_args + " " + quoted(png));
  // WebP: its ICCP, EXIF and XMP chunks set by webpmux.
  const auto webp_plain = file("plain.webp");
  checked_run("convert " + quoted(write_ppm(dir(), quadrants(32, 32))) + " " + quoted(webp_plain));
  const auto donor = jpeg("donor.jpg", capture_args);
  // Extracts the donor's EXIF as one binary block, which webpmux then puts into the WebP file.
  checked_run("exiftool -q -b -exif " + quoted(donor) + " > " + quoted(file("exif.bin")));
  write_file("xmp.xmp", xmp_packet(description("xmlns:dc=\"http://purl.org/dc/elements/1.1/\"", "<dc:title>Here</dc:title>")));
  const auto webp = file("x.webp");
  // Each webpmux call sets one chunk and writes a new file, so the three calls form a chain from
  // plain.webp through a.webp and b.webp to x.webp.
  checked_run("webpmux -set icc " + quoted(icc_path) + " " + quoted(webp_plain) + " -o " + quoted(file("a.webp")));
  checked_run("webpmux -set exif " + quoted(file("exif.bin")) + " " + quoted(file("a.webp")) + " -o " +
              quoted(file("b.webp")));
  checked_run("webpmux -set xmp " + quoted(file("xmp.xmp")) + " " + quoted(file("b.webp")) + " -o " + quoted(webp));
  // TIFF: the capture tags in the file's own directory.
  const auto tif = file("x.tif");
  checked_run("convert " + quoted(write_ppm(dir(), quadrants(32, 32))) + " " + quoted(tif));
  checked_run("exiftool -q -overwrite_original " + capture_args + " " + quoted(tif));
  // HEIC: heif-enc carries the JPEG's profile, EXIF and XMP over.
  const auto heic = file("x.heic");
  checked_run("heif-enc -q 80 -o " + quoted(heic) + " " + quoted(donor));

  for (const auto& path : {png, webp, tif, heic}) {
    SCOPED_TRACE(path.filename().string());
    const MetadataMap without = read_image_metadata(path, false);
    // The whole map is compared, so without capture data nothing but the profile may come out,
    // although each file also holds EXIF and XMP.
    EXPECT_EQ(without, (MetadataMap{{META_ICC_PROFILE, rgb_icc()}}));
    const MetadataMap with = read_image_metadata(path, true);
    EXPECT_EQ(with.at(META_ICC_PROFILE), rgb_icc());
    ASSERT_TRUE(with.contains(META_XMP));
    // Only the title is looked for, since these packets were written by different tools and their
    // exact text is not the point.
    EXPECT_NE(with.at(META_XMP).find("Here"), std::string::npos);
    // Saved as JPEG, the capture data read back through exiftool.
    const auto out = file(path.filename().string() + ".jpg");
    save_image_bgr(load_image_bgr(path), out, 90, with);
    const QJsonObject tags = exif_tool(out);
    EXPECT_DOUBLE_EQ(tags["GPS:GPSLatitude"].toDouble(), 48.5);
    EXPECT_EQ(tags["IFD0:Make"].toString(), "Cam");
    EXPECT_EQ(tags["XMP-dc:Title"].toString(), "Here");
    // A TIFF's own image-structure tags describe its pixels, not the capture.
    for (const char* structural : {"IFD0:StripOffsets", "IFD0:ImageWidth", "IFD0:BitsPerSample", "IFD0:PhotometricInterpretation"})
      EXPECT_FALSE(tags.contains(structural)) << structural;
  }
}

// base64 of a JPEG starts so: the file's own bytes never contain it.
constexpr const char* EMBEDDED_JPEG_MARK = "/9j/";

// The mark above follows from the first three bytes of a JPEG, FF D8 FF. Cut into groups of six
// bits they are 63, 61, 35 and 63, which base64 writes as /9j/.
std::string base64_of(const std::string& bytes) {
  return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

// Most significant byte first, as the extended XMP segments need it: 60000 gives 00 00 EA 60.
std::string big_endian32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// One APP1 segment holding `payload`.
std::string app1(const std::string& payload) {
  // The length has 16 bits and includes its own two bytes, so a payload may have at most 65533
  // bytes. A longer one would get a wrong length without any error, so callers must split it
  // first.
  return "\xFF\xE1"s + char((payload.size() + 2) >> 8) + char((payload.size() + 2) & 0xFF) + payload;
}

// The segments placed right behind the JPEG's start-of-image marker.
std::string with_segments(const std::string& jpeg, const std::string& segments) {
  // Expects a string that begins with the two-byte start-of-image marker; a shorter one would make
  // substr throw.
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

TEST_F(ImageMetadata, NoEmbeddedPictureOfTheSourceTravels) {
  const auto picture = make_jpeg(dir(), quadrants(16, 16), "picture.jpg");
  const std::string b64 = base64_of(read_bytes(picture));
  // Holds the closing quote but not the opening one, which each case writes before the tag name,
  // so that the whole assignment is one shell argument.
  const std::string from_file = "<=" + picture.string() + "\"";
  const std::string kept_args = " -XMP-dc:Title=Kept -XMP-GImage:ImageMimeType=image/jpeg -XMP-GDepth:Format=RangeInverse";
  // Attributes under other prefixes, as some phones write them.
  const std::string attributes = xmp_packet(description(
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:gi=\"http://ns.google.com/photos/1.0/image/\" "
      "xmlns:dm='http://ns.google.com/photos/1.0/depthmap/' gi:Mime=\"image/jpeg\" gi:Data=\"" + b64 +
          "\" dm:Format='RangeInverse' dm:Data='" + b64 + "' dm:Confidence=\"" + b64 + "\"",
      "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Kept</rdf:li></rdf:Alt></dc:title>"));
  struct Case {
    const char* name;
    std::string exiftool_args;  // or, when empty, `packet` written as the source's XMP
    std::string packet;
    std::vector<const char*> gone;
    // A case that names no targets is exported as JPEG only. The one with all the pictures
    // together lists four formats and so covers the other containers.
    std::vector<std::string> targets = {".jpg"};
  };
  const Case cases[] = {
      {"GImage:Data", "\"-XMP-GImage:ImageData" + from_file + kept_args, "", {"XMP-GImage:ImageData"}},
      {"GDepth:Data", "\"-XMP-GDepth:DepthImage" + from_file + kept_args, "", {"XMP-GDepth:DepthImage"}},
      {"GDepth:Confidence", "\"-XMP-GDepth:Confidence" + from_file + kept_args, "", {"XMP-GDepth:Confidence"}},
      {"LImage:RightAlbedo", "\"-XMP-LImage:RightAlbedo" + from_file + kept_args, "", {"XMP-LImage:RightAlbedo"}},
      {"all of them", "\"-XMP-GImage:ImageData" + from_file + " \"-XMP-GDepth:DepthImage" + from_file +
                          " \"-XMP-GDepth:Confidence" + from_file + " \"-XMP-LImage:RightAlbedo" + from_file + kept_args,
       "", {"XMP-GImage:ImageData", "XMP-GDepth:DepthImage", "XMP-GDepth:Confidence", "XMP-LImage:RightAlbedo"},
       {".jpg", ".png", ".tif", ".webp"}},
      {"attributes, other prefixes", "", attributes,
       {"XMP-GImage:ImageData", "XMP-GDepth:DepthImage", "XMP-GDepth:Confidence"}},
  };
  const cv::Mat pixels = quadrants(64, 48);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path source;
    if (!c.exiftool_args.empty()) {
      source = jpeg("source.jpg", c.exiftool_args);
    } else {
      source = file("source.jpg");
      // The packet is written with its pictures still in it, as the check on the source below
      // confirms. Removing them is therefore the work of read_image_metadata, and a map filled by
      // other means is not filtered on saving.
      save_image_bgr(pixels, source, 90, MetadataMap{{META_XMP, c.packet}});
    }
    const QJsonObject before = exif_tool(source);
    // Each picture must be readable in the source first, or its absence from the export would
    // prove nothing.
    for (const char* tag : c.gone) ASSERT_TRUE(before.contains(tag)) << tag;
    const MetadataMap metadata = read_image_metadata(source, true);
    for (const std::string& ext : c.targets) {
      SCOPED_TRACE(ext);
      const auto out = file("export" + ext);
      save_image_bgr(load_image_bgr(source), out, 90, metadata);
      const QJsonObject after = exif_tool(out);
      for (const char* tag : c.gone) EXPECT_FALSE(after.contains(tag)) << tag;
      // The rest of the packet travels.
      EXPECT_EQ(after["XMP-dc:Title"].toString(), "Kept");
      EXPECT_EQ(after["XMP-GImage:ImageMimeType"].toString(), "image/jpeg");
      EXPECT_EQ(after["XMP-GDepth:Format"].toString(), "RangeInverse");
      // Looks at the raw bytes too, since a base64 picture left behind in a damaged or unlisted
      // property would not show up among the tags.
      EXPECT_EQ(read_bytes(out).find(EMBEDDED_JPEG_MARK), std::string::npos);
    }
  }
}

// EXIF tags that can carry a picture of the unchanged photo leave with the
// kept metadata in every format: an XMP packet in the first directory (tag
// 700) holding a thumbnail, and Photoshop's layer data (tag 37724) holding
// the picture itself. The capture data beside them travel.
TEST_F(ImageMetadata, NoPictureTravelsInTheExifTags) {
  const auto picture = make_jpeg(dir(), quadrants(16, 16), "picture.jpg");
  const std::string picture_bytes = read_bytes(picture);
  const std::string packet = xmp_packet(description(
      "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:xmpGImg='http://ns.adobe.com/xap/1.0/g/img/'",
      "<xmp:Thumbnails><rdf:Alt><rdf:li rdf:parseType='Resource'><xmpGImg:format>JPEG</xmpGImg:format>"
      "<xmpGImg:image>" + base64_of(picture_bytes) + "</xmpGImg:image></rdf:li></rdf:Alt></xmp:Thumbnails>"));
  const fs::path notes = write_file("notes.xmp", packet);
  // exiftool calls tag 700 ApplicationNotes and tag 37724 ImageSourceData. The make and the
  // position are written beside them, to show that the block is thinned out and not dropped as a
  // whole.
  const std::string carriers = "\"-IFD0:ApplicationNotes<=" + notes.string() + "\" \"-IFD0:ImageSourceData<=" +
                               picture.string() + "\" -IFD0:Make=Cam " + GPS;
  for (const std::string ext : {".jpg", ".png", ".webp"}) {
    SCOPED_TRACE(ext);
    const fs::path source = file("source" + ext);
    // Saved without metadata first, so what the source carries comes from the exiftool call that
    // follows.
    save_image_bgr(quadrants(64, 48), source, 90, {});
    checked_run("exiftool -q -q -overwrite_original " + carriers + " " + quoted(source));
    ASSERT_TRUE(exif_tool(source).contains("XMP-xmp:ThumbnailImage"));
    // The layer data hold the picture's bytes unencoded, so a plain search finds them. The same
    // search on the export shows that they are really gone from the file and not merely unlisted.
    ASSERT_NE(read_bytes(source).find(picture_bytes), std::string::npos) << "no layer data in the source";

    const fs::path out = file("export" + ext);
    save_image_bgr(load_image_bgr(source), out, 90, read_image_metadata(source, true));
    const QJsonObject after = exif_tool(out);
    EXPECT_FALSE(after.contains("XMP-xmp:ThumbnailImage"));
    EXPECT_EQ(read_bytes(out).find(picture_bytes), std::string::npos) << "the layer data travelled";
    EXPECT_EQ(after["IFD0:Make"].toString(), "Cam");
    EXPECT_TRUE(after.contains("GPS:GPSLatitude"));
  }
}

TEST_F(ImageMetadata, ExtendedXmpNeitherTravelsNorStaysReferenced) {
  constexpr const char* EXTENSION_SIGNATURE = "http://ns.adobe.com/xmp/extension/";
  // A noisy picture too large for the main packet: exiftool moves it into the extension.
  cv::Mat noise(260, 260, CV_8UC3);
  // Random pixels hardly compress, which keeps the JPEG large, and base64 adds another third. With
  // a smooth picture the data might fit the main packet and no extension would be made.
  cv::randu(noise, 0, 255);
  const auto large = make_jpeg(dir(), noise, "large.jpg", "-quality 95");
  const auto by_tool = jpeg("by_tool.jpg", "\"-XMP-GImage:ImageData<=" + large.string() +
                                               "\" -XMP-GImage:ImageMimeType=image/jpeg -XMP-dc:Title=Kept");

  // Written by hand as phones do: the reference as an attribute, the extension in two segments.
  const std::string b64 = base64_of(read_bytes(large));
  const std::string extension = xmp_packet(
      description("xmlns:GDepth=\"http://ns.google.com/photos/1.0/depthmap/\"", "<GDepth:Data>" + b64 + "</GDepth:Data>"));
  // The MD5 digest of the whole extension in 32 upper-case hex digits. It stands in the main
  // packet and in each extension segment, and a reader uses it to match the two, so it must be
  // computed after the extension is final.
  const std::string guid =
      QCryptographicHash::hash(QByteArray::fromStdString(extension), QCryptographicHash::Md5).toHex().toUpper().toStdString();
  const std::string main_packet = xmp_packet(description(
      "xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:GImage=\"http://ns.google.com/photos/1.0/image/\" xmpNote:HasExtendedXMP=\"" + guid +
          "\" GImage:Mime=\"image/jpeg\"",
      "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Kept</rdf:li></rdf:Alt></dc:title>"));
  std::string segments = app1("http://ns.adobe.com/xap/1.0/\0"s + main_packet);
  // Leaves room for the segment's own fields: 35 bytes of signature with its terminator, 32 of
  // digest and 8 for size and offset make 75. With the two length bytes a full segment counts
  // 60077, below the limit of 65535.
  const size_t chunk = 60000;
  // Each segment repeats the full size of the extension and gives the offset of its own part, from
  // which a reader puts the parts together. The last substr is cut at the end of the string.
  for (size_t offset = 0; offset < extension.size(); offset += chunk)
    segments += app1(std::string(EXTENSION_SIGNATURE) + '\0' + guid + big_endian32(uint32_t(extension.size())) +
                     big_endian32(uint32_t(offset)) + extension.substr(offset, chunk));
  const auto by_hand = write_file("by_hand.jpg", with_segments(read_bytes(jpeg("plain.jpg")), segments));

  const std::pair<fs::path, const char*> sources[] = {{by_tool, "XMP-GImage:ImageData"}, {by_hand, "XMP-GDepth:DepthImage"}};
  for (const auto& [source, embedded] : sources) {
    SCOPED_TRACE(source.filename().string());
    const QJsonObject before = exif_tool(source);
    // Confirms that the source really uses an extension; a picture kept in the main packet would
    // leave this test checking something else.
    ASSERT_TRUE(before.contains("XMP-xmpNote:HasExtendedXMP"));
    ASSERT_TRUE(before.contains(embedded));
    const auto out = file("export.jpg");
    save_image_bgr(load_image_bgr(source), out, 90, read_image_metadata(source, true));
    const QJsonObject after = exif_tool(out);
    // The reference has to go together with the extension, or the export would point to segments
    // it does not contain.
    EXPECT_FALSE(after.contains("XMP-xmpNote:HasExtendedXMP"));
    EXPECT_FALSE(after.contains(embedded));
    EXPECT_EQ(after["XMP-dc:Title"].toString(), "Kept");
    // The type is a property of the main packet and stays, although the picture it describes is
    // gone.
    EXPECT_EQ(after["XMP-GImage:ImageMimeType"].toString(), "image/jpeg");
    const std::string bytes = read_bytes(out);
    // Searches the file itself, because an extension segment that no packet refers to could go
    // unreported by exiftool.
    EXPECT_EQ(bytes.find(EXTENSION_SIGNATURE), std::string::npos);
    EXPECT_EQ(bytes.find(EMBEDDED_JPEG_MARK), std::string::npos);
  }
}

}  // namespace
}  // namespace vandrell
