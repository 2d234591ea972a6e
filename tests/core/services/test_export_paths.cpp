#include "services/export_paths.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_path.h"

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::read;
using testing::touch;

class ExportPathTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path().toStdString(); }
  QTemporaryDir tmp_;
};

TEST_F(ExportPathTest, NamesFollowStemSuffixCounterAndExtension) {
  const fs::path d = dir();
  struct Case {
    const char* source;
    const char* suffix;
    std::vector<const char*> taken;  // entries made in the folder first
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"IMG_0042.HEIC", "_anonymisiert", {}, "IMG_0042_anonymisiert.jpg"},
      {"x.heif", "_a", {}, "x_a.jpg"},
      {"Urlaub.MOV", "_anonymisiert", {}, "Urlaub_anonymisiert.MOV"},
      {"a.jpg", "_anonymisiert", {"a_anonymisiert.jpg"}, "a_anonymisiert_2.jpg"},
      {"a.jpg", "_anonymisiert", {"a_anonymisiert.jpg", "a_anonymisiert_2.jpg"}, "a_anonymisiert_3.jpg"},
      {"archiv.tar.gz", "_s", {}, "archiv.tar_s.gz"},
      {"README", "_s", {"README_s"}, "README_s_2"},
      {"v.mp4", "", {}, "v.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    QTemporaryDir target;
    const fs::path t = target.path().toStdString();
    for (const char* name : c.taken) touch(t / name);
    EXPECT_EQ(default_export_path(d / c.source, t, c.suffix), t / c.expected);
  }
  // After _9 comes _10.
  QTemporaryDir target;
  const fs::path t = target.path().toStdString();
  touch(t / "b_s.png");
  for (int i = 2; i <= 9; ++i) touch(t / ("b_s_" + std::to_string(i) + ".png"));
  EXPECT_EQ(default_export_path(d / "b.png", t, "_s"), t / "b_s_10.png");
  EXPECT_EQ(default_export_path(d / "b.png", t, "_s").filename(), "b_s_10.png");
}

TEST_F(ExportPathTest, AnyEntryTakesTheNameAndTheSourceIsNeverTheTarget) {
  const fs::path d = dir();
  touch(d / "a.jpg");
  // Empty suffix beside the source: the source holds the name itself.
  EXPECT_EQ(default_export_path(d / "a.jpg", std::nullopt), d / "a_anonymisiert.jpg");
  EXPECT_EQ(default_export_path(d / "a.jpg", fs::path(), ""), d / "a_2.jpg");
  fs::create_directory(d / "f_anonymisiert.mp4");
  EXPECT_EQ(default_export_path(d / "f.mp4", d), d / "f_anonymisiert_2.mp4");
  // A dangling link is taken too: writing there would create its target.
  fs::create_symlink(d / "nowhere" / "elsewhere.mp4", d / "g_anonymisiert.mp4");
  EXPECT_EQ(default_export_path(d / "g.mp4", d), d / "g_anonymisiert_2.mp4");
}

TEST_F(ExportPathTest, MoveIntoPlaceNeverReplacesNorFollowsALink) {
  const fs::path d = dir();
  touch(d / "done.mp4", "new");
  move_into_place(d / "done.mp4", d / "out.mp4");
  EXPECT_EQ(read(d / "out.mp4"), "new");
  EXPECT_FALSE(fs::exists(d / "done.mp4"));

  struct Case {
    const char* name;
    bool link;
  };
  for (const Case c : {Case{"existing.mp4", false}, Case{"dangling.mp4", true}}) {
    SCOPED_TRACE(c.name);
    touch(d / "done.mp4", "new");
    if (c.link) {
      fs::create_symlink(d / "victim.txt", d / c.name);
    } else {
      touch(d / c.name, "old");
    }
    try {
      move_into_place(d / "done.mp4", d / c.name);
      ADD_FAILURE() << "replaced";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read(d / "done.mp4"), "new");
    EXPECT_FALSE(fs::exists(d / "victim.txt"));
    if (!c.link) {
      EXPECT_EQ(read(d / c.name), "old");
    }
  }

  // publish_export takes the next free name.
  touch(d / "clip_anonymisiert.mp4", "old");
  EXPECT_EQ(publish_export(d / "done.mp4", d / "clip.mp4", d, "_anonymisiert"), d / "clip_anonymisiert_2.mp4");
  EXPECT_EQ(read(d / "clip_anonymisiert_2.mp4"), "new");
  EXPECT_EQ(read(d / "clip_anonymisiert.mp4"), "old");
}

}  // namespace
}  // namespace vandrell
