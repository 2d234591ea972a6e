// The packet index read in process by FFmpeg's demuxer library against the
// FFmpeg pass it replaces (a stream copy listing every packet), on the same
// clips, in one run.

#include "bench_support.h"

#include "media/media_index.h"
#include "media/media_input.h"

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

// Returns the raw status of std::system, 0 for success. On Linux that is the wait status, not the
// exit code: a command that exits with 1 shows as 256.
int run(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return rc;
}

void compare(const std::string& name, const fs::path& clip) {
  size_t packets = 0;
  const bench::Timing index = bench::measure([&] { packets = index_media(clip)->packets.size(); }, 9, 1);
  // V:0 takes the first video stream that is not a cover picture, and -c copy spares the decoding.
  // framecrc writes a line per packet to stderr, which is discarded so that no terminal output is
  // timed.
  const std::string old_pass = "ffmpeg -nostdin -hide_banner -nostats -v info -i 'file:" + clip.string() +
                               "' -map 0:V:0 -c copy -flush_packets 1 -f framecrc pipe:2 2>/dev/null";
  const bench::Timing ffmpeg = bench::measure([&] { run(old_pass); }, 9, 1);
  std::printf("| %s | %zu | %.2f ms | %.1f ms | %.1fx |\n", name.c_str(), packets, index.median_ms, ffmpeg.median_ms,
              ffmpeg.median_ms / index.median_ms);
}

}  // namespace
}  // namespace vandrell

int main() {
  vandrell::quiet_media_libraries();
  using namespace vandrell;
  QTemporaryDir tmp;
  const fs::path dir = tmp.path().toStdString();
  std::printf("| clip | packets | index_media | FFmpeg listing | ratio |\n|---|---|---|---|---|\n");
  const fs::path street = bench::shared_dir() / "testdata/videos/vtest.avi";
  if (fs::exists(street)) compare("vtest.avi (768 x 576, MPEG-4 in AVI)", street);
  const fs::path hd = dir / "hd.mp4";
  // 120 s at 25 frames a second make 3000 video frames, with a keyframe at least every 50.
  if (run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=120 -f lavfi -i sine=duration=120 "
          "-c:v libx264 -preset ultrafast -g 50 -c:a aac '" + hd.string() + "'") == 0) {
    compare("2 min 1280 x 720 H.264 + AAC in MP4", hd);
  }
  const fs::path ts = dir / "hd.ts";
  // Copied without encoding again, so the streams stay and the container changes. If hd.mp4 was
  // not made, this command fails too and its row is left out.
  if (run("ffmpeg -v error -y -i '" + hd.string() + "' -c copy '" + ts.string() + "'") == 0) {
    compare("the same in MPEG-TS", ts);
  }
  return 0;
}
