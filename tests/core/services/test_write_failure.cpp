#include "detect/detection_engine.h"
#include "services/i18n.h"
#include "support/test_support.h"
#include "video/video_processor.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder nobody may write into: a read-only mount for root, whom file
// modes do not stop, else a folder without write bits.
struct ReadOnlyFolder {
  explicit ReadOnlyFolder(const fs::path& at) : path(at) {
    fs::create_directories(at);
    if (::geteuid() == 0) {
      mounted = testing::run_command("mount -t tmpfs -o ro,size=64k tmpfs '" + at.string() + "' 2>/dev/null") == 0;
      usable = mounted;
    } else {
      usable = ::chmod(at.c_str(), 0555) == 0;
    }
  }
  ~ReadOnlyFolder() {
    if (mounted) testing::run_command("umount '" + path.string() + "'");
    ::chmod(path.c_str(), 0755);
  }
  fs::path path;
  bool mounted = false;
  bool usable = false;
};

TEST(WriteFailure, AVideoIntoAReadOnlyFolderSaysSoInBothLanguages) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  std::string out;
  ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.4 -c:v libx264 "
                                 "-pix_fmt yuv420p '" + (d / "clip.mp4").string() + "'", &out), 0) << out;
  const std::string before = bytes_of(d / "clip.mp4");
  ReadOnlyFolder folder(d / "locked");
  if (!folder.usable) GTEST_SKIP() << "no read-only folder can be made here";
  for (const auto& [language, expected] :
       {std::pair<const char*, const char*>{"de", "Das Video konnte nicht fertiggestellt werden. Keine Schreibberechtigung."},
        {"en", "The video could not be finalized. No permission to write."}}) {
    SCOPED_TRACE(language);
    set_language(language);
    try {
      process_video(d / "clip.mp4", folder.path / "clip_anonymisiert.mp4", std::make_shared<NullEngine>(),
                    Settings{});
      ADD_FAILURE() << "reported as done";
    } catch (const VideoProcessingError& e) {
      EXPECT_STREQ(e.what(), expected);
    }
  }
  set_language("de");
  EXPECT_TRUE(fs::is_empty(folder.path));
  EXPECT_EQ(bytes_of(d / "clip.mp4"), before);
}

}  // namespace
}  // namespace vandrell
