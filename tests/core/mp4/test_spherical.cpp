/*
 * Checks how the spherical marking of a video is found, neutralised, written and copied from one
 * file to another. The marking has two forms: V1 is an XML text in a uuid box directly in the
 * video track, V2 is a set of boxes inside the sample entry. Hand-built movies drive the reader,
 * the neutral form and the writer, and written files are read back and compared byte for byte. The
 * writer appends an extended movie box and retypes the old one to free, so the tests expect the
 * rest of the file unchanged. The last fixture repeats the copy on real clips and lets ffprobe and
 * ffmpeg judge the result.
 */
#include "mp4/spherical.h"

#include "support/media_fixtures.h"
#include "support/mp4_fixtures.h"
#include "support/scoped_globals.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>

namespace fs = std::filesystem;
using vandrell::Bytes;
using vandrell::Spherical;
namespace detail = vandrell::detail;
using namespace vandrell::testing::mp4_fixtures;
using vandrell::testing::quoted;

namespace {

// --- The marking's boxes, written by hand ---

std::string st3d(char mode = 0) { return full("st3d", std::string(1, mode)); }

// The payloads are all zeros, which stands for a projection without rotation or cropping. The
// total is 8 + 24 + 28 = 60 bytes.
std::string proj() {
  return box("proj", full("prhd", std::string(12, '\0')) + full("equi", std::string(16, '\0')));
}

// The source name is stored with a closing zero byte, so the box takes 8 + 4 + length + 1 bytes.
std::string svhd(const std::string& source) { return full("svhd", source + std::string(1, '\0')); }

std::string sv3d(const std::string& source = "Camera Stitcher 2.1") {
  return box("sv3d", svhd(source) + proj());
}

// A uuid box counts as V1 when its payload starts with these 16 bytes; uuid boxes with another
// identifier, or too short to hold one, are passed over.
const std::string UUID = "\xff\xcc\x82\x63\xf8\x55\x4a\x93\x88\x14\x58\x7a\x02\x52\x1f\xdd";
// The neutral form is compared with boxes built from this text, so the rebuilt XML must repeat it
// exactly, line breaks included.
const std::string HEAD =
    "<?xml version=\"1.0\"?><rdf:SphericalVideo\n"
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n"
    "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">";
const std::string TAIL = "</rdf:SphericalVideo>";

std::string el(const std::string& name, const std::string& text) {
  return "<GSpherical:" + name + ">" + text + "</GSpherical:" + name + ">";
}

std::string v1(const std::string& elements) { return box("uuid", UUID + HEAD + elements + TAIL); }

// Holds two values that tell where a recording came from: the software name, which the neutral
// form replaces, and the timestamp, which it drops. The other three elements survive unchanged.
const std::string CAMERA_XML = el("Spherical", "true") + el("Stitched", "true") +
                               el("StitchingSoftware", "Camera Stitcher 2.1") +
                               el("ProjectionType", "equirectangular") + el("Timestamp", "1700000000");

// The position of the first top-level box of a kind.
std::size_t top_pos(const std::string& file, const std::string& kind) {
  std::size_t pos = 0;
  while (pos + 8 <= file.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + pos);
    // The first byte is widened before the shift because shifting it by 24 as an int could reach
    // the sign bit.
    const std::size_t size = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    // The kind is compared before the size is judged, so a box stored with size 0 or 1 can still
    // be found; the walk just cannot continue behind it.
    if (file.compare(pos + 4, 4, kind) == 0) return pos;
    if (size < 8) break;
    pos += size;
  }
  return std::string::npos;
}

// --- The video track ---

TEST(SphericalBoxReader, FindsTheFirstVideoTrack) {
  const std::string no_mdia = box("trak", full("tkhd", std::string(80, '\0')));
  const std::string no_hdlr = box("trak", box("mdia", full("mdhd", std::string(20, '\0'))));
  const std::string no_stsd =
      box("trak", box("mdia", hdlr("vide") + box("minf", box("stbl", full("stco", u32(0))))));
  const std::string empty_stsd =
      box("trak", box("mdia", hdlr("vide") + box("minf", stbl_with("", 0))));
  // The own fields of a video sample entry take 78 bytes, and child boxes start behind them. One
  // byte less must be rejected, while exactly 78 is a valid entry without children.
  const std::string short_entry =
      box("trak", box("mdia", hdlr("vide") + box("minf", stbl_with(entry("", 77), 1))));
  const std::string bare_entry =
      box("trak", box("mdia", hdlr("vide") + box("minf", stbl_with(entry("", 78), 1))));
  struct Case {
    std::string name;
    std::string tracks;
    int video_index;  // which trak box of moov is taken, -1: none
  };
  // Tracks that cannot be identified as video are skipped, but the first video track settles the
  // matter: if its sample entry is missing, the search does not go on to a later, complete track.
  const std::vector<Case> cases = {
      {"video only", track("vide"), 0},
      {"audio track first", track("soun") + track("vide"), 1},
      {"track without media box", no_mdia + track("vide"), 1},
      {"media box without handler", no_hdlr + track("vide"), 1},
      {"first video track without stsd", no_stsd + track("vide"), -1},
      {"no sample entry", empty_stsd, -1},
      {"sample entry shorter than its fields", short_entry, -1},
      {"sample entry of exactly its fields", bare_entry, 0},
      {"no video track", track("soun"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = bytes(moov(c.tracks));
    const auto chain = detail::video_chain(data);
    ASSERT_EQ(chain.has_value(), c.video_index >= 0);
    if (!chain) continue;
    // The chain runs from the outermost box to the sample entry, each box lying inside the one
    // before it. The writer's test relies on the same order when it works out which boxes grow.
    const std::vector<std::string> kinds = {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1"};
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kind_of((*chain)[i]), kinds[i]);
    const detail::Mp4Box m = detail::boxes(data, 0, data.size()).front();
    std::vector<detail::Mp4Box> traks;
    for (const auto& b : detail::boxes(data, m.body(), m.end()))
      if (b.is("trak")) traks.push_back(b);
    // The kinds alone do not tell one trak from another, so the position shows that the right one
    // was taken.
    EXPECT_EQ((*chain)[1].pos, traks[static_cast<std::size_t>(c.video_index)].pos);
  }
}

// --- Reading the marking ---

TEST(SphericalRead, FindsTheMarkingOfTheVideoTrack) {
  QTemporaryDir dir;
  const fs::path path = dir.filePath("in.mp4").toStdString();
  const std::string marked = v1(CAMERA_XML);
  const std::string marked64 = box64("uuid", UUID + HEAD + CAMERA_XML + TAIL);
  const std::string other_uuid = box("uuid", std::string(16, 'x') + "other");
  struct Case {
    std::string name;
    std::string tracks;
    std::optional<std::string> v1;
    std::vector<std::string> v2;
    bool found = true;
    bool error = false;
  };
  // V1 is returned as the whole box with the header it had, and V2 boxes keep their file order,
  // including repeated ones. Of two V1 boxes the first counts. A marking elsewhere, such as in the
  // media box or on the second video track, is not found. Broken sizes behind a valid marking
  // still fail the read, because the whole level is parsed before anything is picked.
  const std::vector<Case> cases = {
      {"V2 only", track("vide", avcc() + st3d() + sv3d()), std::nullopt, {st3d(), sv3d()}},
      {"V1 only", track("vide", avcc(), marked), marked, {}},
      {"both, V1 with a 64-bit header", track("vide", avcc() + st3d() + sv3d(), marked64), marked64,
       {st3d(), sv3d()}},
      {"other uuid ahead", track("vide", avcc(), other_uuid + box("uuid", "short") + marked), marked, {}},
      {"first of two V1 boxes", track("vide", avcc(), marked + v1(el("Spherical", "no"))), marked, {}},
      {"sv3d ahead of st3d, two st3d",
       track("vide", sv3d() + avcc() + st3d(1) + st3d(2)),
       std::nullopt,
       {sv3d(), st3d(1), st3d(2)}},
      {"audio track first", track("soun", avcc() + st3d()) + track("vide", st3d(3)), std::nullopt, {st3d(3)}},
      {"V1 beside the track", track("vide") + marked, std::nullopt, {}, false},
      {"V1 inside the media box", track("vide", avcc(), "", marked), std::nullopt, {}, false},
      {"marking on the second video track only", track("vide") + track("vide", st3d(), marked),
       std::nullopt, {}, false},
      {"plain video", track("vide") + track("soun"), std::nullopt, {}, false},
      {"broken box in the track behind V1", track("vide", avcc(), marked + u32(99) + "free"),
       std::nullopt, {}, false, true},
      {"broken child of the sample entry", track("vide", st3d() + u32(3) + "free"), std::nullopt, {},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, mp4(moov(c.tracks)));
    if (c.error) {
      try {
        vandrell::read_spherical(path);
        ADD_FAILURE() << "no error";
      } catch (const vandrell::BoxFormatError& e) {
        EXPECT_EQ(std::string(e.what()), SIZE_ERROR);
      }
      continue;
    }
    const auto found = vandrell::read_spherical(path);
    ASSERT_EQ(found.has_value(), c.found);
    if (!found) continue;
    EXPECT_EQ(found->v1.has_value(), c.v1.has_value());
    if (found->v1 && c.v1) { EXPECT_EQ(text(*found->v1), *c.v1); }
    ASSERT_EQ(found->v2.size(), c.v2.size());
    for (std::size_t i = 0; i < c.v2.size(); ++i) EXPECT_EQ(text(found->v2[i]), c.v2[i]);
  }
}

// --- The neutral form ---

TEST(SphericalNeutral, KeepsOnlyTheListedV1Values) {
  struct Case {
    std::string name;
    std::string xml;                      // between the head and the tail of the V1 box
    std::optional<std::string> expected;  // the kept elements, nullopt: no V1 box
  };
  // The neutral form carries this element whether or not the input named any software. It stands
  // behind Spherical and Stitched and ahead of the other kept elements, so the output has a fixed
  // order that does not follow the input.
  const std::string ss = el("StitchingSoftware", "Vandrell");
  // Without a Spherical element there is no output; its text does not matter, even empty. Closing
  // tags must match by name, but their prefix may differ. In the UTF-8 case a lone \xc3 becomes
  // one replacement character. \xf0\x80\x80 becomes three, since \x80 cannot follow \xf0 and each
  // byte stands alone, while the truncated \xe2\x82 is a valid beginning and becomes one. The
  // literals are split before "c" because it would otherwise join the hex escape.
  const std::vector<Case> cases = {
      {"camera values",
       el("Spherical", "true") + el("ProjectionType", "equirectangular") +
           el("StitchingSoftware", "Insta360 Studio") + el("Timestamp", "1700000000"),
       el("Spherical", "true") + ss + el("ProjectionType", "equirectangular")},
      {"stitching software added",
       el("ProjectionType", "equirectangular") + el("Stitched", "true") + el("Spherical", "true"),
       el("Spherical", "true") + el("Stitched", "true") + ss + el("ProjectionType", "equirectangular")},
      {"not spherical", el("ProjectionType", "equirectangular") + el("Stitched", "true"), std::nullopt},
      {"empty Spherical counts", el("Spherical", ""), el("Spherical", "") + ss},
      {"names are case-sensitive", el("spherical", "true"), std::nullopt},
      {"blanks kept", el("Spherical", " true\n ") + el("SourceCount", "\t2"),
       el("Spherical", " true\n ") + ss + el("SourceCount", "\t2")},
      {"any prefix or none",
       "<Spherical>true</Spherical><a.b-c:StereoMode>mono</x:StereoMode>"
       "<g\xc5\x9b:SourceCount>2</g\xc5\x9b:SourceCount>",
       el("Spherical", "true") + ss + el("StereoMode", "mono") + el("SourceCount", "2")},
      {"attributes, self-closing and unknown names dropped",
       el("Spherical", "true") + "<GSpherical:Stitched a=\"1\">true</GSpherical:Stitched>" +
           "<GSpherical:StereoMode/>" + el("Camera", "X1") + el("InitialViewRollDegrees", "5"),
       el("Spherical", "true") + ss + el("InitialViewRollDegrees", "5")},
      {"entities written as they stood", el("Spherical", "a&amp;b"), el("Spherical", "a&amp;b") + ss},
      {"later value wins", el("Spherical", "true") + el("SourceCount", "1") + el("SourceCount", "6"),
       el("Spherical", "true") + ss + el("SourceCount", "6")},
      {"mismatched closing name", "<GSpherical:Spherical>true</GSpherical:Stitched>", std::nullopt},
      {"invalid UTF-8 replaced per maximal subpart",
       el("Spherical", "a\xc3(b\xf0\x80\x80" "c\xe2\x82"),
       el("Spherical", "a\xef\xbf\xbd(b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd") + ss},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = detail::neutral_v1(bytes(v1(c.xml)));
    ASSERT_EQ(out.has_value(), c.expected.has_value());
    // Comparing whole boxes also checks the rebuilt size field, the identifier and the surrounding
    // XML.
    if (out) { EXPECT_EQ(text(*out), v1(*c.expected)); }
  }

  // A 64-bit header in the original: the XML is still found, the rebuilt box has 32 bits.
  const auto out = detail::neutral_v1(bytes(box64("uuid", UUID + HEAD + CAMERA_XML + TAIL)));
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), v1(el("Spherical", "true") + el("Stitched", "true") + ss +
                           el("ProjectionType", "equirectangular")));
}

TEST(SphericalNeutral, NamesTheApplicationInV2) {
  const std::string own = svhd("Vandrell");
  // 8 bytes of header, 4 of version and flags, 8 letters and the closing zero.
  ASSERT_EQ(own.size(), 21u);
  const std::string proj_box = proj();
  EXPECT_EQ(text(detail::neutral_v2(bytes(st3d(2)))), st3d(2));
  const Bytes camera = detail::neutral_v2(bytes(sv3d("Camera Stitcher 2.1")));
  EXPECT_EQ(text(camera), box("sv3d", own + proj_box));
  EXPECT_EQ(camera.size(), 8 + 21 + proj_box.size());
  // Each svhd is replaced where it stands, so the order of the children stays and the sv3d size is
  // worked out anew.
  EXPECT_EQ(text(detail::neutral_v2(bytes(box("sv3d", svhd("A") + proj_box + svhd("B"))))),
            box("sv3d", own + proj_box + own));
  // Unlike the software element of V1, a missing svhd is not added.
  EXPECT_EQ(text(detail::neutral_v2(bytes(box("sv3d", proj_box)))), box("sv3d", proj_box));

  Spherical record;
  record.v1 = bytes(v1(el("ProjectionType", "equirectangular")));  // not spherical: dropped
  // The order is sv3d before st3d on purpose: neutralising must keep it, and st3d comes through
  // unchanged.
  record.v2 = {bytes(sv3d()), bytes(st3d())};
  const Spherical neutral = detail::neutral(record);
  EXPECT_FALSE(neutral.v1);
  ASSERT_EQ(neutral.v2.size(), 2u);
  EXPECT_EQ(text(neutral.v2[0]), box("sv3d", own + proj_box));
  EXPECT_EQ(text(neutral.v2[1]), st3d());
}

// --- Writing ---


Spherical marking_of(bool with_v1, bool with_v2) {
  Spherical s;
  if (with_v1) s.v1 = bytes(v1(CAMERA_XML));
  // This is the order in which the boxes end up in the sample entry. Reading returns file order,
  // so the comparison after writing depends on it.
  if (with_v2) s.v2 = {bytes(st3d()), bytes(sv3d())};
  return s;
}

TEST(SphericalWrite, AppendsTheExtendedMovieBox) {
  QTemporaryDir dir;
  const fs::path path = dir.filePath("out.mp4").toStdString();
  // Second element: the video track with a 64-bit size field.
  const std::string video = track("vide");
  // Drops the 8-byte header and wraps the same payload in a 16-byte one.
  const std::string video64 = box64("trak", video.substr(8));
  for (const bool wide : {false, true}) {
    for (const auto& [with_v1, with_v2] : {std::pair{false, true}, {true, false}, {true, true}}) {
      SCOPED_TRACE(std::string(wide ? "64-bit trak" : "32-bit trak") + (with_v1 ? " V1" : "") +
                   (with_v2 ? " V2" : ""));
      // The audio track comes first, so the writer has to pass over it to reach the video track.
      const std::string before = mp4(moov(track("soun") + (wide ? video64 : video)));
      write_all(path, before);
      const Spherical marking = marking_of(with_v1, with_v2);
      ASSERT_TRUE(vandrell::write_spherical(path, marking));

      const std::string after = read_all(path);
      const std::size_t old_moov = top_pos(before, "moov");
      const std::size_t v1_len = marking.v1 ? marking.v1->size() : 0;
      std::size_t v2_len = 0;
      for (const auto& b : marking.v2) v2_len += b.size();
      // The movie box is the last box of the fixture file, so everything from its start to the end
      // of the file is its old size. The new one adds the marking and is appended whole.
      const std::size_t new_moov_size = before.size() - old_moov + v1_len + v2_len;
      ASSERT_EQ(after.size(), before.size() + new_moov_size);
      std::string expected_prefix = before;
      // The type follows the 4-byte size. Changing just these letters turns the old movie box into
      // skippable space without moving any byte, so the chunk offsets into the media data stay
      // valid.
      expected_prefix.replace(old_moov + 4, 4, "free");
      EXPECT_EQ(after.substr(0, before.size()), expected_prefix);

      const auto read = vandrell::read_spherical(path);
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, marking);

      // Each box of the chain grew by what was put into it.
      const Bytes old_data = bytes(before.substr(old_moov));
      const Bytes new_data = bytes(after.substr(before.size()));
      const auto old_chain = detail::video_chain(old_data);
      const auto new_chain = detail::video_chain(new_data);
      ASSERT_TRUE(old_chain && new_chain);
      for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(kind_of((*old_chain)[i]));
        // V1 is put directly into the track, so it enlarges just moov and trak; V2 goes into the
        // sample entry and enlarges all seven. With both, V2 is 13 + 100 = 113 bytes, so mdia
        // grows by 113 and trak by 113 plus the V1 box.
        const std::size_t grown = (i < 2 ? v1_len : 0) + v2_len;
        EXPECT_EQ((*new_chain)[i].size, (*old_chain)[i].size + grown);
        EXPECT_EQ((*new_chain)[i].header, (*old_chain)[i].header);
      }
    }
  }
}

TEST(SphericalWrite, LeavesUnsuitableFilesUntouched) {
  QTemporaryDir dir;
  const fs::path path = dir.filePath("out.mp4").toStdString();
  const std::string movie = moov(track("vide"));
  // Swaps the stored size for 0, meaning the box runs to the end of the file.
  const std::string size0_movie = u32(0) + movie.substr(4);
  struct Case {
    std::string name;
    std::string file;
    // True means the file carries a marking after the call, not that something was written.
    bool result;
  };
  // An existing marking is accepted as it is: a lone st3d is not completed with V1 or sv3d, and
  // the stray tail does not matter as nothing gets written. The other files have no clean place to
  // append: a box of size 0 would swallow whatever follows it, and stray bytes would be read as
  // the start of the next header. The same holds inside the sample entry and the track.
  const std::vector<Case> cases = {
      {"marked already", mp4(moov(track("vide", avcc() + st3d()))), true},
      {"marked already, stray tail", mp4(moov(track("vide", avcc() + st3d()))) + "ab", true},
      {"movie box stored with size 0", ftyp() + box("mdat", "x") + size0_movie, false},
      {"last box stored with size 0", ftyp() + movie + u32(0) + "mdat" + "frames", false},
      {"stray bytes behind the last box", mp4(movie) + "abc", false},
      {"no video track", mp4(moov(track("soun"))), false},
      {"two movie boxes", mp4(movie) + movie, false},
      {"size-0 last child in the sample entry",
       mp4(moov(track("vide", avcc() + u32(0) + "pasp" + u32(1) + u32(1)))), false},
      {"stray bytes in the video track",
       mp4(moov(box("trak", track("vide").substr(8) + "ab"))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, c.file);
    EXPECT_EQ(vandrell::write_spherical(path, marking_of(true, true)), c.result);
    EXPECT_EQ(read_all(path), c.file);
  }
}

TEST(SphericalWrite, RefusesALinkInPlaceOfTheExport) {
  QTemporaryDir dir;
  const fs::path target = dir.filePath("elsewhere.mp4").toStdString();
  const fs::path link = dir.filePath("out.mp4").toStdString();
  const fs::path source = dir.filePath("in.mp4").toStdString();
  const std::string plain = mp4(moov(track("vide")));
  write_all(target, plain);
  // The source is marked, so the copy has something to write and its result depends on the link.
  write_all(source, mp4(moov(track("vide", avcc() + st3d()))));
  fs::create_symlink(target, link);
  // The writer reports the link by throwing, whereas the copy turns the same failure into false.
  // Reading the target by its own path shows that neither wrote through the link.
  EXPECT_THROW(vandrell::write_spherical(link, marking_of(false, true)), vandrell::BoxFileError);
  EXPECT_FALSE(vandrell::copy_spherical(source, link, true));
  EXPECT_EQ(read_all(target), plain);
}

TEST(SphericalWrite, CutsBackAPartialMovieBox) {
  QTemporaryDir dir;
  const fs::path path = dir.filePath("out.mp4").toStdString();
  const std::string before = mp4(moov(track("vide")));
  write_all(path, before);

  // A file size limit just past the old end makes the append fail half-way.
  bool failed = false;
  {
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit returns an error that the writer can handle.
    const vandrell::testing::ScopedSignalHandler no_signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Set up before the limit is lowered, so that an early return from an assertion restores it
    // too. It is destroyed before the signal handler above, which means the limit is lifted while
    // the signal is still ignored.
    const vandrell::testing::AtScopeEnd restore([&saved] { setrlimit(RLIMIT_FSIZE, &saved); });
    rlimit limited = saved;
    // Ten bytes leave room for the header of the new movie box and a little more, but not for its
    // contents. Only the soft limit is lowered, because an ordinary process may not raise its hard
    // limit again.
    limited.rlim_cur = before.size() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    try {
      vandrell::write_spherical(path, marking_of(true, true));
    } catch (const vandrell::BoxFileError&) {
      failed = true;
    }
  }

  EXPECT_TRUE(failed);
  // Equality covers both steps of the write: the appended bytes are gone and the old box is still
  // called moov.
  EXPECT_EQ(read_all(path), before);
}

// --- Copying ---

TEST(SphericalCopy, CopiesOnlyBetweenMp4Files) {
  QTemporaryDir dir;
  const std::string marked = mp4(moov(track("vide", avcc() + st3d() + sv3d(), v1(CAMERA_XML))));
  const std::string plain = mp4(moov(track("vide")));
  const std::string unspherical = mp4(moov(track("vide", avcc(), v1(el("ProjectionType", "x")))));
  struct Case {
    std::string name;
    std::string source_name;
    std::optional<std::string> source;  // nullopt: no such file
    std::string output_name;
    bool keep;
    bool result;
  };
  // The AVI and MKV cases hold valid MP4 data, so the suffix alone decides. A V1 box without
  // Spherical is copied when kept, but its neutral form is empty and leaves nothing to write.
  // Unreadable sources give false and no exception.
  const std::vector<Case> cases = {
      {"AVI source", "in.avi", marked, "out.mp4", true, false},
      {"MKV export", "in.mp4", marked, "out.mkv", true, false},
      {"no suffix", "in", marked, "out.mp4", true, false},
      {"upper-case suffixes", "IN.MP4", marked, "OUT.MOV", false, true},
      {"MOV", "in.mov", marked, "out.mov", true, true},
      {"source without marking", "in.mp4", plain, "out.mp4", true, false},
      {"V1 without Spherical, neutralised", "in.mp4", unspherical, "out.mp4", false, false},
      {"V1 without Spherical, kept", "in.mp4", unspherical, "out.mp4", true, true},
      {"missing source", "in.mp4", std::nullopt, "out.mp4", true, false},
      {"cut-off source", "in.mp4", marked + u32(500) + "mdat", "out.mp4", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps a source from an earlier case from standing in for one
    // that should be missing.
    QTemporaryDir run;
    const fs::path source = run.filePath(QString::fromStdString(c.source_name)).toStdString();
    const fs::path output = run.filePath(QString::fromStdString(c.output_name)).toStdString();
    if (c.source) write_all(source, *c.source);
    write_all(output, plain);
    EXPECT_EQ(vandrell::copy_spherical(source, output, c.keep), c.result);
    if (!c.result) { EXPECT_EQ(read_all(output), plain); }
  }
  EXPECT_FALSE(vandrell::copy_spherical(dir.filePath("a.mp4").toStdString(),
                                        dir.filePath("b.mp4").toStdString()));
}

// Clips made with FFmpeg; the source gets its marking from insert_marking
// below, and ffprobe judges the export.
class SphericalClip : public ::testing::Test {
protected:
  void SetUp() override {
    if (vandrell::testing::run_command("ffmpeg -version") != 0) GTEST_SKIP() << "needs ffmpeg";
    ASSERT_TRUE(dir.isValid());
    clip = dir.filePath("clip.mp4").toStdString();
    exported = dir.filePath("export.mp4").toStdString();
    std::string log;
    ASSERT_TRUE(vandrell::testing::make_clip(
        clip, {.height = 32, .rate = 10, .seconds = 1, .options = "-pix_fmt yuv420p"}, &log))
        << log;
    // Encoding the clip again gives an export with the same picture and no marking, as after a
    // cut.
    ASSERT_EQ(vandrell::testing::run_command(
                  "ffmpeg -v error -y -i " + quoted(clip) + " -c:v libx264 -crf 30 " + quoted(exported),
                  &log), 0) << log;
  }

  // Test-only: puts V2 boxes behind the sample entry's children and a V1
  // box behind the video track's, in a file whose movie box is the last box
  // (FFmpeg's layout), so the movie box can grow in place.
  static void insert_marking(const fs::path& path, const std::string& v1_box, const std::string& v2_boxes) {
    std::string file = read_all(path);
    auto size_at = [&](std::size_t pos) {
      const auto* p = reinterpret_cast<const unsigned char*>(file.data() + pos);
      return (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    };
    // Walks the children of a box whose own fields take skip bytes behind the 8-byte header. The
    // wanted kind has to be present.
    auto child = [&](std::size_t parent, std::size_t skip, const std::string& kind) {
      std::size_t pos = parent + 8 + skip;
      while (file.compare(pos + 4, 4, kind) != 0) pos += size_at(pos);
      return pos;
    };
    const std::size_t moov = top_pos(file, "moov");
    // Growing in place works because nothing follows the movie box: the media data lies ahead of
    // it and keeps its offsets. A failed assertion leaves just this helper, not the calling test.
    ASSERT_EQ(moov + size_at(moov), file.size());
    const std::size_t trak = child(moov, 0, "trak");  // the clip has only its video track
    // The sample entry starts 16 bytes into stsd, behind 8 bytes of header, 4 of version and flags
    // and 4 for the entry count.
    const std::size_t mdia = child(trak, 0, "mdia"), minf = child(mdia, 0, "minf"),
                      stbl = child(minf, 0, "stbl"), stsd = child(stbl, 0, "stsd"), sample = stsd + 16;
    auto grow = [&](std::size_t pos, std::size_t by) { file.replace(pos, 4, u32(size_at(pos) + by)); };
    // Both insertion points are read before any size grows. V2 is inserted first and pushes the
    // track's end back, so its length is added here: a track at 1000 with 500 bytes and 113 bytes
    // of V2 takes V1 at 1613.
    const std::size_t trak_end = trak + size_at(trak) + v2_boxes.size();
    const std::size_t sample_end = sample + size_at(sample);
    for (std::size_t b : {mdia, minf, stbl, stsd, sample}) grow(b, v2_boxes.size());
    for (std::size_t b : {moov, trak}) grow(b, v2_boxes.size() + v1_box.size());
    // V2 has to go in before V1, since trak_end already counts the shift this causes.
    file.insert(sample_end, v2_boxes);
    file.insert(trak_end, v1_box);
    write_all(path, file);
  }

  std::string ffprobe_streams(const fs::path& path) {
    std::string out;
    // EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
    EXPECT_EQ(vandrell::testing::run_command("ffprobe -v error -show_streams -of json " + quoted(path), &out), 0);
    return out;
  }

  QTemporaryDir dir;
  fs::path clip, exported;
};

TEST_F(SphericalClip, ExportReadsAsEquirectangular) {
  const std::string before = read_all(exported);
  // The export must start without a mapping, or the later checks would pass without any copying.
  ASSERT_EQ(ffprobe_streams(exported).find("Spherical Mapping"), std::string::npos);
  struct Case {
    std::string name;
    bool with_v1, with_v2, keep;
  };
  const std::vector<Case> cases = {
      {"V1 and V2, kept", true, true, true},     {"V1 and V2, neutral", true, true, false},
      {"V1 only, kept", true, false, true},      {"V1 only, neutral", true, false, false},
      {"V2 only, neutral", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir.filePath("source.mp4").toStdString();
    const fs::path output = dir.filePath("output.mp4").toStdString();
    // The same two names serve each case, so both files are overwritten to remove the marking of
    // the previous one.
    fs::copy_file(clip, source, fs::copy_options::overwrite_existing);
    fs::copy_file(exported, output, fs::copy_options::overwrite_existing);
    insert_marking(source, c.with_v1 ? v1(CAMERA_XML) : "", c.with_v2 ? st3d() + sv3d() : "");
    // Shows that ffprobe understands the hand-made marking before the copy is judged by the same
    // means.
    ASSERT_NE(ffprobe_streams(source).find("equirectangular"), std::string::npos);

    ASSERT_TRUE(vandrell::copy_spherical(source, output, c.keep));

    const std::string probe = ffprobe_streams(output);
    EXPECT_NE(probe.find("\"side_data_type\": \"Spherical Mapping\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("\"projection\": \"equirectangular\""), std::string::npos) << probe;
    std::string decode;
    // Decoding the whole file without a message shows that the sample tables in the appended movie
    // box still lead to the right media data.
    EXPECT_EQ(vandrell::testing::run_command("ffmpeg -v error -i " + quoted(output) + " -f null -", &decode), 0);
    EXPECT_EQ(decode, "");

    // Only the type of the old movie box changed; the new one follows it.
    const std::string after = read_all(output);
    const std::size_t old_moov = top_pos(before, "moov");
    std::string expected_prefix = before;
    expected_prefix.replace(old_moov + 4, 4, "free");
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), expected_prefix);
    EXPECT_EQ(after.compare(before.size() + 4, 4, "moov"), 0);

    const auto written = vandrell::read_spherical(output);
    const auto original = vandrell::read_spherical(source);
    ASSERT_TRUE(written && original);
    // The source is read back and neutralised here as well, so the written marking is compared
    // with the full expected value and not just with what ffprobe reports.
    EXPECT_EQ(*written, c.keep ? *original : detail::neutral(*original));
    // Just the appended movie box is searched, as the marking was written there.
    const std::string tail = after.substr(before.size());
    EXPECT_EQ(tail.find("Camera Stitcher") == std::string::npos, !c.keep);
    // The timestamp exists in V1 alone, so it is also absent when the source had V2 only.
    EXPECT_EQ(tail.find("Timestamp") == std::string::npos, !c.keep || !c.with_v1);
  }
}

}  // namespace
