/*
 * Checks how the ffmpeg executable is found through PATH, which folders count as bundle roots, and
 * how a file name becomes an argument ffmpeg reads as a file.
 */
#include "media/ffmpeg.h"

#include "services/app_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tool_path.h"

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using FfmpegLookupTest = testing::ToolPathTest;

TEST_F(FfmpegLookupTest, OnlyAbsolutePathEntriesAndRegularExecutables) {
  const fs::path d = dir();
  make_tool(d / "cwd" / "ffmpeg", 0755);
  make_tool(d / "cwd" / "rel" / "ffmpeg", 0755);
  make_tool(d / "plain" / "ffmpeg", 0644);              // not executable
  fs::create_directories(d / "folder" / "ffmpeg");      // a folder of that name
  make_tool(d / "good" / "ffmpeg", 0755);
  make_tool(d / "later" / "ffmpeg", 0755);
  // From here the empty, "." and "rel" entries would each reach a real executable if they were
  // resolved against the working folder.
  fs::current_path(d / "cwd");
  const std::string rejected = ":.:rel::" + (d / "plain").string() + ":" + (d / "folder").string();
  setenv("PATH", rejected.c_str(), 1);
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
  // The rejected entries stay in front, so the search must pass over them, and "good" wins over
  // "later" by order alone.
  setenv("PATH", (rejected + ":" + (d / "good").string() + ":" + (d / "later").string()).c_str(), 1);
  EXPECT_EQ(find_ffmpeg(), (d / "good" / "ffmpeg").string());
  unsetenv("PATH");
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
}

TEST(FfmpegLookup, BundleRootsComeFirstAndIncludeThePackageFolder) {
  const auto roots = detail::bundle_roots();
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], install_root());
  EXPECT_EQ(roots[2].filename(), "_internal");
  EXPECT_EQ(roots[2].parent_path(), roots[1]);
}

TEST(FfmpegFileArg, ANameThatLooksLikeAnOptionOrAProtocolStaysAFileName) {
  for (const char* name : {"-y.mp4", "concat:a.mp4", "pipe:1"}) {
    SCOPED_TRACE(name);
    // With the prefix and the absolute path, "-y.mp4" no longer begins with a dash and "pipe:1" no
    // longer begins with its protocol.
    EXPECT_EQ(detail::ffmpeg_file_arg(name), "file:" + (fs::current_path() / name).string());
  }
}

TEST(FFmpegNotFound, CarriesNoText) {
  const FFmpegNotFoundError e;
  // An empty string is required; a null pointer would fail here too.
  EXPECT_STREQ(e.what(), "");
}

}  // namespace
}  // namespace vandrell
