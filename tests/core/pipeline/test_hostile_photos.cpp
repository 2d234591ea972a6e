// Photos made to make the program work without end: a progressive JPEG of
// thousands of empty scans, a header claiming 20000 x 20000 over a few
// kilobytes, PNG text chunks that inflate to gigabytes, a name too long for
// the folder. Each goes through the window's batch export under a watchdog,
// judged by its time, its message, what it leaves and what it does to its
// source; a cancel and the system's stop end a long read in its middle.

#include "photo/photo_codecs.h"
#include "pipeline/batch_export.h"
#include "platform/memory_budget.h"
#include "services/i18n.h"
#include "services/settings.h"
#include "support/photo_fixtures.h"
#include "support/scoped_globals.h"
#include "support/test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything in a folder, hidden entries (a staging folder) included.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// What one batch of one file did.
struct BatchRun {
  BatchOutcome outcome;
  std::vector<QString> failures;
  std::vector<QString> written;
  double seconds = 0;
};

// The batch on a thread of its own, as the window's export worker runs it.
// Past `limit` it is cancelled and the test fails; a run that does not end
// even then ends the test program, rather than hanging it.
BatchRun run_watched(const BatchExport& batch, std::chrono::milliseconds limit, std::atomic<bool>& cancel) {
  BatchRun run;
  BatchEvents events;
  events.failed = [&](int, const QString& message) { run.failures.push_back(message); };
  events.done = [&](int, const ExportedFile& file) { run.written.push_back(file.target); };
  const auto start = Clock::now();
  auto finished = std::async(std::launch::async, [&] { run.outcome = run_batch_export(batch, events, cancel); });
  if (finished.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << limit.count() << " ms; cancelled";
    cancel = true;
    if (finished.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "the batch did not answer its cancel within 30 s\n");
      std::_Exit(1);
    }
  }
  finished.get();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// A batch that detects nothing: only the reading and writing are judged.
BatchExport batch_of(const fs::path& source, const fs::path& out) {
  BatchExport batch;
  batch.paths = {QString::fromStdString(source.string())};
  batch.export_dir = QString::fromStdString(out.string());
  batch.settings.anonymize_person = false;
  batch.settings.anonymize_vehicle = false;
  batch.settings.anonymize_bike = false;
  batch.photo_lanes = {1, 1};
  batch.photo_lanes_fixed = true;
  return batch;
}

const char* const DAMAGED = "Diese Datei konnte nicht verarbeitet werden. Die Datei ist beschädigt oder unvollständig.";

// 30 text chunks, each `head` (type and the text's fields) and a stream
// inflating to `size` bytes: 60 MiB each give 1.8 GB inflated, 1.8 MB on disk.
std::string thirty_text_chunks(const std::string& head, size_t size) {
  const std::string stream = testing::inflating_to(size);
  std::string chunks;
  for (int i = 0; i < 30; ++i) chunks += testing::png_chunk(head.substr(0, 4), head.substr(4) + stream);
  return chunks;
}

// A TIFF of `pages` one-pixel pages whose directories all carry a private
// tag pointing at one shared 4 MiB value.
std::string pages_sharing_a_value(int pages) {
  using testing::le16;
  using testing::le32;
  constexpr uint32_t VALUE = 4u << 20;
  constexpr uint32_t PIXEL = 8 + VALUE;
  constexpr uint32_t FIRST = PIXEL + 2;
  constexpr uint16_t ENTRIES = 10;
  constexpr uint32_t DIRECTORY = 2 + 12 * ENTRIES + 4;
  std::string out = std::string("II*\0", 4) + le32(FIRST) + std::string(VALUE, 'v') + std::string("\x80\0", 2);
  const auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    return le16(tag) + le16(type) + le32(count) + le32(value);
  };
  for (int p = 0; p < pages; ++p) {
    const uint32_t next = p + 1 == pages ? 0 : FIRST + uint32_t(p + 1) * DIRECTORY;
    out += le16(ENTRIES) + entry(256, 3, 1, 1) + entry(257, 3, 1, 1) + entry(258, 3, 1, 8) + entry(259, 3, 1, 1) +
           entry(262, 3, 1, 1) + entry(273, 4, 1, PIXEL) + entry(277, 3, 1, 1) + entry(278, 3, 1, 1) +
           entry(279, 4, 1, 1) + entry(65000, 7, VALUE, 8) + le32(next);
  }
  return out;
}

// How a HEIF grid's tiles are coded.
enum class Tiles {
  one,     // one coded tile, named for every cell
  shared,  // an item for every cell, all pointing at the same coded data
  own,     // an item and its own data for every cell, as cameras write them
};

// A HEIF of rows x columns grey 256 x 256 tiles: heif-enc codes one tile,
// whose coding is put together into a grid image of its own boxes.
std::string heif_grid(const fs::path& dir, int rows, int columns, Tiles tiles) {
  const auto png = dir / "tile.png";
  cv::imwrite(png.string(), cv::Mat(256, 256, CV_8UC3, cv::Scalar(128, 128, 128)));
  const auto coded = dir / "tile.heic";
  testing::checked_run("heif-enc -q 50 -o " + testing::quoted(coded) + " " + testing::quoted(png));
  const std::string tile_file = testing::read_bytes(coded);
  const auto be = [](uint64_t v, int size) {
    std::string out(size_t(size), '\0');
    for (int i = 0; i < size; ++i) out[size_t(i)] = char(v >> (8 * (size - 1 - i)));
    return out;
  };
  const auto box = [&](const char* type, const std::string& payload) { return be(payload.size() + 8, 4) + type + payload; };
  const auto full_box = [&](const char* type, uint32_t version_flags, const std::string& payload) {
    return box(type, be(version_flags, 4) + payload);
  };
  // The first box of `type` within [from, to) of the coded tile's file, whole.
  const auto find = [&](const char* type, size_t from, size_t to) {
    for (size_t at = from; at + 8 <= to;) {
      const size_t size = size_t(uint8_t(tile_file[at])) << 24 | size_t(uint8_t(tile_file[at + 1])) << 16 |
                          size_t(uint8_t(tile_file[at + 2])) << 8 | size_t(uint8_t(tile_file[at + 3]));
      if (size < 8) break;
      if (tile_file.compare(at + 4, 4, type) == 0) return std::make_pair(at, size);
      at += size;
    }
    ADD_FAILURE() << "no " << type << " box in heif-enc's file";
    return std::make_pair(size_t(0), size_t(8));
  };
  const auto meta = find("meta", 0, tile_file.size());
  const auto iprp = find("iprp", meta.first + 12, meta.first + meta.second);
  const auto ipco = find("ipco", iprp.first + 8, iprp.first + iprp.second);
  const auto hvcc = find("hvcC", ipco.first + 8, ipco.first + ipco.second);
  const auto mdat = find("mdat", 0, tile_file.size());
  const std::string hvcc_box = tile_file.substr(hvcc.first, hvcc.second);
  const std::string coding = tile_file.substr(mdat.first + 8, mdat.second - 8);

  const int cells = rows * columns;
  std::vector<int> named;  // the item of each cell; the grid is item 1
  for (int c = 0; c < cells; ++c) named.push_back(tiles == Tiles::one ? 2 : 2 + c);
  const int items = tiles == Tiles::one ? 1 : cells;
  const std::string grid = be(0, 2) + be(uint64_t(rows - 1), 1) + be(uint64_t(columns - 1), 1) +
                           be(uint64_t(columns) * 256, 2) + be(uint64_t(rows) * 256, 2);
  std::string entries = full_box("infe", 0x02000000, be(1, 2) + be(0, 2) + "grid" + std::string(1, '\0'));
  std::string references = be(1, 2) + be(uint64_t(cells), 2);
  for (const int item : named) references += be(uint64_t(item), 2);
  std::string associations = be(1, 2) + be(1, 1) + be(3, 1);
  for (int i = 0; i < items; ++i) {
    entries += full_box("infe", 0x02000001, be(uint64_t(2 + i), 2) + be(0, 2) + "hvc1" + std::string(1, '\0'));
    associations += be(uint64_t(2 + i), 2) + be(2, 1) + be(0x81, 1) + be(2, 1);
  }
  const std::string properties = box("ipco", hvcc_box + full_box("ispe", 0, be(256, 4) + be(256, 4)) +
                                                 full_box("ispe", 0, be(uint64_t(columns) * 256, 4) +
                                                                         be(uint64_t(rows) * 256, 4)));
  const std::string data = grid + (tiles == Tiles::own ? [&] {
    std::string all;
    for (int i = 0; i < items; ++i) all += coding;
    return all;
  }() : coding);
  const std::string ftyp = tile_file.substr(0, find("ftyp", 0, tile_file.size()).second);
  const auto meta_box = [&](uint64_t base) {
    std::string locations = be(0x44, 1) + be(0, 1) + be(uint64_t(1 + items), 2) + be(1, 2) + be(0, 2) + be(1, 2) +
                            be(base, 4) + be(grid.size(), 4);
    for (int i = 0; i < items; ++i) {
      const uint64_t at = base + grid.size() + (tiles == Tiles::own ? uint64_t(i) * coding.size() : 0);
      locations += be(uint64_t(2 + i), 2) + be(0, 2) + be(1, 2) + be(at, 4) + be(coding.size(), 4);
    }
    return full_box("meta", 0,
                    full_box("hdlr", 0, be(0, 4) + "pict" + std::string(13, '\0')) + full_box("pitm", 0, be(1, 2)) +
                        full_box("iloc", 0, locations) + full_box("iinf", 0, be(uint64_t(1 + items), 2) + entries) +
                        full_box("iref", 0, box("dimg", references)) +
                        box("iprp", properties + full_box("ipma", 0, be(uint64_t(1 + items), 4) + associations)));
  };
  const size_t base = ftyp.size() + meta_box(0).size() + 8;
  return ftyp + meta_box(base) + box("mdat", data);
}

// The width the written photo's own header states.
int stated_width(const fs::path& photo) {
  const QJsonObject tags = testing::exif_tool(photo);
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    if (it.key().endsWith(":ImageWidth")) return it.value().toInt();
  }
  return 0;
}

class HostilePhotos : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    fs::create_directory(out());
  }
  fs::path d() const { return dir_.path().toStdString(); }
  fs::path out() const { return d() / "out"; }
  // A small real photo, made by cjpeg.
  std::string small_jpeg() { return testing::read_bytes(testing::make_jpeg(d(), testing::quadrants(64, 48), "q.jpg")); }
  std::string small_png() {
    cv::imwrite((d() / "q.png").string(), testing::quadrants(8, 8));
    return testing::read_bytes(d() / "q.png");
  }

 private:
  QTemporaryDir dir_;
};

// Each hostile photo ends fast: refused with the damaged-photo message, or
// exported without what it hid, or refused for its name before any work.
// A refused photo leaves nothing in the export folder; no source is changed.
TEST_F(HostilePhotos, EndFastWithTheirMessageAndLeaveNothing) {
  const testing::ScopedLanguage language("de");
  const std::string long_stem(244, 'n');  // with "_anonymisiert.jpg", 261 bytes: more than a name may have
  struct Case {
    std::string name;
    std::string bytes;
    std::string failure;  // empty: exported
    std::chrono::milliseconds within;
    int width = 8;  // of an export
  };
  const Case cases[] = {
      // 20,000 scans without data over a 2048 x 2048 picture: 11 s before the limit.
      {"scans_20000.jpg", testing::flat_jpeg(2048, 2048, true, 20000), DAMAGED, 5000ms},
      // A few kilobytes of data claiming 10000 x 10000 (of a batch's photos, one
      // the memory holds), with an intact end marker: before, a grey photo was exported.
      {"sof_10000.jpg", testing::flat_jpeg(10000, 10000, false, 0, 16), DAMAGED, 3000ms},
      // 30 comments of 60 MiB each: never inflated, the photo exported (27 s before).
      {"ztxt_30.png", testing::png_with_chunks(small_png(), thirty_text_chunks(std::string("zTXtComment\0\0", 13), 60u << 20)),
       "", 5000ms},
      // 30 XMP packets of 65 MiB: the first spends the budget, the others are not read.
      {"itxt_xmp_30.png",
       testing::png_with_chunks(small_png(),
                                thirty_text_chunks(std::string("iTXtXML:com.adobe.xmp\0\x01\0\0\0", 26), 65u << 20)),
       "", 5000ms},
      // 311 KB whose EXIF values, copied per entry and directory, took 4 GB and 9 s (51 s to list).
      {"exif_amplified.png",
       testing::png_with_chunks(small_png(), testing::png_chunk("eXIf", testing::amplifying_exif(4093, 256u << 10))),
       "", 5000ms},
      // 20,000 pages, each directory pointing at one 4 MiB value: their count took minutes.
      {"pages_20000.tif", pages_sharing_a_value(20000), "", 5000ms, 1},
      // A grid of 80 x 80 cells (20480 x 20480) of one 256 x 256 tile, 13 KB:
      // 2.2 s and 1.3 GB before libheif gave up; as 6,400 items sharing the
      // tile's data, 13 s and 2.5 GB, and a grey photo exported.
      {"grid_one_tile.heic", heif_grid(d(), 80, 80, Tiles::one), DAMAGED, 3000ms},
      {"grid_shared_data.heic", heif_grid(d(), 80, 80, Tiles::shared), DAMAGED, 3000ms},
      {long_stem + ".jpg", small_jpeg(),
       "Das Foto konnte nicht gespeichert werden. Der Dateiname „" + long_stem + "_anonymisiert.jpg“ ist zu lang.",
       5000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const fs::path source = d() / c.name;
    testing::write_bytes(source, c.bytes);
    std::atomic<bool> cancel{false};
    const BatchRun run = run_watched(batch_of(source, out()), 60s, cancel);
    EXPECT_LT(run.seconds * 1000, double(c.within.count())) << "took " << run.seconds << " s";
    EXPECT_FALSE(run.outcome.cancelled);
    if (c.failure.empty()) {
      EXPECT_TRUE(run.failures.empty()) << run.failures.front().toStdString();
      EXPECT_EQ(run.written.size(), 1u);
      for (const QString& written : run.written) {
        EXPECT_EQ(stated_width(written.toStdString()), c.width);
        fs::remove(written.toStdString());
      }
    } else {
      std::vector<std::string> said;
      for (const QString& failure : run.failures) said.push_back(failure.toStdString());
      EXPECT_EQ(said, std::vector<std::string>{c.failure});
      EXPECT_TRUE(run.written.empty()) << "exported";
    }
    EXPECT_EQ(entries(out()), std::set<std::string>{}) << "left in the export folder";
    for (const auto& left : entries(out())) fs::remove_all(out() / left);
    EXPECT_EQ(testing::read_bytes(source), c.bytes) << "the source was changed";
  }
}

// A batch on many lanes holds the photos read ahead and in detection as they
// are, and only the one being written with all its working copies: a photo
// whose copies take a sixth of the memory is opened on seven lanes as on one
// (refused here only because its data end), and the photos beside it export.
TEST_F(HostilePhotos, ManyLanesOpenThePhotosOneLaneOpens) {
  const testing::ScopedLanguage language("de");
  const double budget = double(platform::memory_budget_bytes());
  const int side = static_cast<int>(std::sqrt(budget / (5.5 * 3.0 * double(codecs::PHOTO_PIPELINE_COPIES))));
  ASSERT_LE(side, 65535) << "more memory than a JPEG's size can claim";
  const fs::path large = d() / "large.jpg";
  testing::write_bytes(large, testing::flat_jpeg(side, side, false, 0, 16));
  const std::string small = small_jpeg();
  for (const int lanes : {1, 3, 7}) {
    SCOPED_TRACE(std::to_string(lanes) + " lanes");
    BatchExport batch = batch_of(large, out());
    for (int i = 0; i < 6; ++i) {
      const fs::path beside = d() / ("small_" + std::to_string(i) + ".jpg");
      testing::write_bytes(beside, small);
      batch.paths << QString::fromStdString(beside.string());
    }
    batch.photo_lanes = {lanes, 1};
    std::atomic<bool> cancel{false};
    const BatchRun run = run_watched(batch, 60s, cancel);
    std::vector<std::string> said;
    for (const QString& failure : run.failures) said.push_back(failure.toStdString());
    EXPECT_EQ(said, std::vector<std::string>{DAMAGED}) << side << " x " << side;
    EXPECT_EQ(run.written.size(), 6u);
    for (const auto& left : entries(out())) fs::remove_all(out() / left);
  }
}

// The same photos as a user's run of the probe, the one photo it holds
// taking the whole of the memory's share: 20000 x 20000 in a few kilobytes
// is refused for what the file cannot describe, 6000 x 6000 the moment its
// data end.
TEST_F(HostilePhotos, TheProbeRefusesThemFast) {
  const fs::path probe = testing::build_dir() / "vandrell-probe";
  if (!fs::exists(probe)) GTEST_SKIP() << "needs the probe at " << probe;
  std::ofstream(d() / "none.json") << "[]";
  Settings settings;
  settings.language = "en";
  const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", d().string());
  ASSERT_TRUE(settings.save());
  const std::string long_stem(252, 'n');  // with ".jpg", 256 bytes
  struct Case {
    std::string name;
    std::string bytes;
    std::string target;
    std::string says;  // on the error stream
  };
  const Case cases[] = {
      {"sof_20000.jpg", testing::flat_jpeg(20000, 20000, false, 0, 16), "a.jpg", "20000 x 20000 pixels declared in"},
      {"sof_6000.jpg", testing::flat_jpeg(6000, 6000, false, 0, 16), "d.jpg", "JPEG: the data end after 16 of"},
      {"scans_20000.jpg", testing::flat_jpeg(2048, 2048, true, 20000), "b.jpg", "JPEG: more than 100 scans"},
      {"grid_shared_data.heic", heif_grid(d(), 80, 80, Tiles::shared), "c.jpg", "HEIF: a grid repeats its tiles"},
      {"short.jpg", small_jpeg(), long_stem + ".jpg",
       "The photo could not be saved. The file name “" + long_stem + ".jpg” is too long."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = d() / c.name;
    testing::write_bytes(source, c.bytes);
    QProcess p;
    const auto start = Clock::now();
    p.start(QString::fromStdString(probe.string()),
            {"anonymise", "--detections", QString::fromStdString((d() / "none.json").string()),
             QString::fromStdString(source.string()), QString::fromStdString((out() / c.target).string())});
    const bool finished = p.waitForFinished(60000);  // the watchdog
    if (!finished) p.kill();
    ASSERT_TRUE(finished);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, 4.0);
    EXPECT_EQ(p.exitCode(), 1);
    const std::string said = p.readAllStandardError().toStdString();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(entries(out()), std::set<std::string>{});
    EXPECT_EQ(testing::read_bytes(source), c.bytes);
    for (const auto& left : entries(out())) fs::remove_all(out() / left);
  }
}

// Photos as cameras write them still go through, also in the same batch as
// a hostile one.
TEST_F(HostilePhotos, RealPhotosStillExport) {
  VANDRELL_REQUIRE_SHARED(photo, "testdata/photos/000000000139.jpg");
  const fs::path bomb = d() / "bomb.jpg";
  testing::write_bytes(bomb, testing::flat_jpeg(1024, 1024, true, 5000));
  BatchExport batch = batch_of(photo, out());
  batch.paths.prepend(QString::fromStdString(bomb.string()));
  std::atomic<bool> cancel{false};
  const BatchRun run = run_watched(batch, 60s, cancel);
  EXPECT_EQ(run.outcome.failed, 1);
  ASSERT_EQ(run.written.size(), 1u);
  EXPECT_EQ(entries(out()), std::set<std::string>{"000000000139_anonymisiert.jpg"});
  const QJsonObject seen = testing::exif_tool(run.written.front().toStdString());
  EXPECT_EQ(seen.value("File:FileType").toString(), "JPEG");
  EXPECT_GT(seen.value("File:ImageWidth").toInt(), 0);
}

// A HEIF grid whose tiles each have their own data is put together whole.
TEST_F(HostilePhotos, AHeifGridOfItsOwnTilesExports) {
  const fs::path source = d() / "grid.heic";
  testing::write_bytes(source, heif_grid(d(), 2, 3, Tiles::own));
  std::atomic<bool> cancel{false};
  const BatchRun run = run_watched(batch_of(source, out()), 60s, cancel);
  ASSERT_EQ(run.written.size(), 1u) << (run.failures.empty() ? "" : run.failures.front().toStdString());
  const QJsonObject seen = testing::exif_tool(run.written.front().toStdString());
  EXPECT_EQ(seen.value("File:ImageWidth").toInt(), 768);
  EXPECT_EQ(seen.value("File:ImageHeight").toInt(), 512);
}

// A read that takes seconds for a photo that is none too large (6000 x
// 6000, 100 scans, within the limits) ends within a second of the cancel,
// as a cancel: nothing written, nothing failed.
TEST_F(HostilePhotos, ACancelEndsALongReadInItsMiddle) {
  const fs::path source = d() / "slow.jpg";
  testing::write_bytes(source, testing::flat_jpeg(6000, 6000, true, 99));
  std::atomic<bool> cancel{false};
  // Cancelled once the read is well under way: its first scan has taken the
  // coefficients' memory (some 70 MB), and its 99 scans without data follow.
  const long long before = testing::resident_bytes(::getpid());
  Clock::time_point cancelled_at{};
  std::thread canceller([&] {
    const auto until = Clock::now() + 60s;
    while (testing::resident_bytes(::getpid()) < before + (50LL << 20) && Clock::now() < until) std::this_thread::sleep_for(5ms);
    cancelled_at = Clock::now();
    cancel = true;
  });
  const BatchRun run = run_watched(batch_of(source, out()), 60s, cancel);
  canceller.join();
  const double answered = std::chrono::duration<double>(Clock::now() - cancelled_at).count();
  EXPECT_LT(answered, 1.0) << "the cancel was answered after " << answered << " s";
  EXPECT_TRUE(run.outcome.cancelled);
  EXPECT_TRUE(run.failures.empty()) << run.failures.front().toStdString();
  EXPECT_TRUE(run.written.empty());
  EXPECT_EQ(entries(out()), std::set<std::string>{});
}

// A photo within the limits that costs far more than its bytes: a few
// kilobytes of flat grey can claim 6000 x 6000, dozens of network passes over
// its tiles. A
// cancel during them is answered before the next pass, as a cancel: nothing
// written, nothing failed.
TEST_F(HostilePhotos, ACancelEndsTheTilesOfAHugePhoto) {
  // Each pass takes 50 ms; the cancel comes with the third.
  class SlowEngine : public DetectionEngine {
   public:
    explicit SlowEngine(std::atomic<bool>& cancel) : cancel_(cancel) {}
    std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter&) const override {
      if (++passes == 3) {
        cancelled_at = Clock::now();
        cancel_ = true;
      }
      std::this_thread::sleep_for(50ms);
      return {};
    }
    bool is_ready() const override { return true; }
    mutable std::atomic<int> passes{0};
    mutable Clock::time_point cancelled_at{};

   private:
    std::atomic<bool>& cancel_;
  };
  const fs::path source = d() / "huge.jpg";
  testing::write_bytes(source, testing::flat_jpeg(6000, 6000, false));
  std::atomic<bool> cancel{false};
  const auto engine = std::make_shared<SlowEngine>(cancel);
  BatchExport batch = batch_of(source, out());
  batch.settings.anonymize_person = true;
  batch.engine = engine;
  const BatchRun run = run_watched(batch, 60s, cancel);
  const double answered = std::chrono::duration<double>(Clock::now() - engine->cancelled_at).count();
  EXPECT_LT(answered, 1.0) << "the cancel was answered after " << answered << " s";
  EXPECT_EQ(engine->passes, 3);
  EXPECT_TRUE(run.outcome.cancelled);
  EXPECT_TRUE(run.failures.empty()) << run.failures.front().toStdString();
  EXPECT_TRUE(run.written.empty());
  EXPECT_EQ(entries(out()), std::set<std::string>{});
}

// The system's stop during that read, sent to the probe as a logout would:
// answered within a second as a stop (128 + the signal, "cancelled"), with
// nothing written.
TEST_F(HostilePhotos, TheStopSignalEndsALongReadAsAStop) {
  const fs::path probe = testing::build_dir() / "vandrell-probe";
  if (!fs::exists(probe)) GTEST_SKIP() << "needs the probe at " << probe;
  const fs::path source = d() / "slow.jpg";
  const std::string bytes = testing::flat_jpeg(6000, 6000, true, 99);
  testing::write_bytes(source, bytes);
  std::ofstream(d() / "none.json") << "[]";
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    QProcess p;
    p.start(QString::fromStdString(probe.string()),
            {"anonymise", "--detections", QString::fromStdString((d() / "none.json").string()),
             QString::fromStdString(source.string()), QString::fromStdString((out() / "slow.jpg").string())});
    ASSERT_TRUE(p.waitForStarted());
    // Well into the read: its first scan has taken the coefficients' memory
    // (some 90 MB), and the 99 scans without data are being gone through.
    const auto until = Clock::now() + 60s;
    while (p.state() == QProcess::Running && testing::resident_bytes(p.processId()) < (100LL << 20) && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(p.state(), QProcess::Running) << "over before the stop: " << p.readAllStandardError().toStdString();
    const auto sent = Clock::now();
    ::kill(static_cast<pid_t>(p.processId()), signal);
    ASSERT_TRUE(p.waitForFinished(30000));
    const double answered = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_LT(answered, 1.0) << "answered " << answered << " s after the stop";
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 128 + signal) << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.readAllStandardOutput().toStdString(), "cancelled\n");
    EXPECT_EQ(entries(out()), std::set<std::string>{});
    EXPECT_EQ(testing::read_bytes(source), bytes);
  }
}

}  // namespace
}  // namespace vandrell
