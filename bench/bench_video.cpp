// The video pipeline against plain FFmpeg on the same bytes: writer
// throughput, the whole frame loop with a null engine, the peak memory of a
// 4K pass (the queue bound), scrubbing a variable-rate clip against the
// same clip at a constant rate, and the cost of turning deep pictures to BGR
// accurately.

#include "bench_support.h"

#include "decode/frame_reader.h"
#include "decode/frame_times.h"
#include "decode/video_open.h"
#include "encode/video_encoder.h"
#include "media/ffmpeg.h"
#include "media/media_input.h"
#include "pipeline/frame_loop.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/video_preview.h"
#include "pipeline/video_processor.h"

#include <QTemporaryDir>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The plain FFmpeg commands in writer_throughput() and frame_loop() spell out the same preset and
// crf. Change them together, or the ratios compare different encodes.
const std::vector<std::string> X264 = {"-preset", "veryfast", "-crf", "23"};

// Finds nothing and is always ready, so a pass through the pipeline costs everything but
// detection. A delay makes each detect() call sleep, which imitates a slow detector without using
// the processor.
class NullEngine : public DetectionEngine {
 public:
  explicit NullEngine(std::chrono::milliseconds delay = {}) : delay_(delay) {}
  std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter&) const override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    return {};
  }
  bool is_ready() const override { return true; }

 private:
  std::chrono::milliseconds delay_;
};

using bench::seconds_since;

// A failed command is printed but does not end the bench, so look for such a line on stderr before
// trusting the figures after it.
int run(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return rc;
}

// Peak resident memory in KiB since the last reset.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The line reads like "VmHWM:   123456 kB": six characters are skipped, and atol passes over
    // the blanks and stops at the unit. Without such a line the result is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
// Reads the resident size of this moment, in the same unit as peak_kib(), so the two can be
// subtracted.
long current_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
// On Linux, writing 5 here sets the peak back to the current resident size. The temporary stream
// is closed at the end of the statement, so the reset has taken place when the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Source content: the street video when it is there, else a test pattern.
std::string source_filter(const fs::path& street) {
  // The result is the input half of an ffmpeg command. Callers add the frame count and scaling
  // after it, so both sources end up with the same size.
  return fs::exists(street) ? "-i '" + street.string() + "'" : "-f lavfi -i testsrc2=size=768x576:rate=10";
}

// Frame times of a source whose rate varies: 30 fps, every seventh step twice as long.
std::vector<double> varying_times(int frames) {
  std::vector<double> times;
  double t = 0.0;
  for (int i = 0; i < frames; ++i) {
    times.push_back(t);
    // The long step follows frames 3, 10, 17 and so on: frame 3 is at 3/30 s, frame 4 at 5/30 s
    // and frame 5 at 6/30 s.
    t += (i % 7 == 3 ? 2.0 : 1.0) / 30.0;
  }
  return times;
}

// Prepares raw frames once per size, then times three ways through FfmpegWriter and two plain
// FFmpeg encodes of the same bytes. Each figure is the best of three.
void writer_throughput(const fs::path& dir, const std::string& ffmpeg, const std::string& source) {
  std::printf("\n== Writer throughput (libx264 %s, %s)\n", "veryfast crf 23", "120 frames");
  std::printf("| size | FfmpegWriter | timed frames | ratio | timed, padded rows | ratio | plain ffmpeg from a file "
              "| ratio | ffmpeg fed by cat | ratio |\n"
              "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    const int frames = 120;
    const fs::path raw = dir / "frames.bgr";
    // Raw bgr24 has neither header nor padding, so a 1280 x 720 frame is exactly 2,764,800 bytes
    // and the file can be read back frame by frame.
    run("ffmpeg -v error -y " + source + " -frames:v " + std::to_string(frames) + " -vf scale=" + std::to_string(w) +
        ":" + std::to_string(h) + " -f rawvideo -pix_fmt bgr24 '" + raw.string() + "'");
    std::vector<cv::Mat> images;
    {
      // All frames are held in memory before the clock starts, so reading the file is not charged
      // to the writer.
      std::ifstream in(raw, std::ios::binary);
      for (int i = 0; i < frames; ++i) {
        // Each frame needs a matrix of its own, since copies of a cv::Mat share their pixels; one
        // reused matrix would leave 120 views of the last frame. A fresh matrix has no gaps
        // between rows, so one read fills it.
        cv::Mat m(h, w, CV_8UC3);
        in.read(reinterpret_cast<char*>(m.data), static_cast<std::streamsize>(m.total() * 3));
        images.push_back(m);
      }
    }
    // The same pictures in rows padded as the decoder pads them.
    std::vector<cv::Mat> padded;
    for (const cv::Mat& m : images) {
      // The view keeps the row step of the wider matrix: at 1280 pixels a row has 3840 bytes of
      // picture but starts 3936 bytes after the one before. Each view also keeps its wide buffer
      // alive after the loop variable is gone.
      cv::Mat wide(h, w + 32, CV_8UC3);
      m.copyTo(wide(cv::Rect(0, 0, w, h)));
      padded.push_back(wide(cv::Rect(0, 0, w, h)));
    }
    const std::vector<double> times = varying_times(frames);
    // The clock covers construction, all writes and close(), to match the FFmpeg runs, which are
    // timed from process start to exit. An empty list of times is the untimed case.
    auto write_all = [&](const std::vector<cv::Mat>& pictures, const std::vector<double>& frame_times) {
      const auto start = Clock::now();
      detail::FfmpegWriter writer(ffmpeg, "libx264", X264, dir / "ours.mp4", 30.0, w, h, {}, frame_times);
      for (const cv::Mat& m : pictures) writer.write(m);
      writer.close();
      return seconds_since(start);
    };
    // Starting values far above any real run, so that the first round always replaces them.
    double ours = 1e9, timed = 1e9, timed_padded = 1e9, plain = 1e9, piped = 1e9;
    // Ends inside an open single quote: whoever uses it appends the output path and the closing
    // quote.
    const std::string encode = " -an -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p '";
    // Ends after "-i ", to be followed by a quoted file or by "-" for standard input.
    const std::string input = "-hide_banner -loglevel error -y -f rawvideo -pix_fmt bgr24 -s " + std::to_string(w) +
                              "x" + std::to_string(h) + " -framerate 30/1 -i ";
    // All five ways take their turn in each round, so a slow spell of the machine does not fall on
    // one of them alone.
    for (int rep = 0; rep < 3; ++rep) {
      ours = std::min(ours, write_all(images, {}));
      timed = std::min(timed, write_all(images, times));
      timed_padded = std::min(timed_padded, write_all(padded, times));
      auto start = Clock::now();
      run("'" + ffmpeg + "' " + input + "'" + raw.string() + "'" + encode + (dir / "plain.mp4").string() + "'");
      plain = std::min(plain, seconds_since(start));
      start = Clock::now();
      // Here FFmpeg also has to take its frames through a pipe, which the run from a file spares
      // it. The shell reports the status of the last command in the pipe, FFmpeg's.
      run("cat '" + raw.string() + "' | '" + ffmpeg + "' " + input + "-" + encode + (dir / "piped.mp4").string() + "'");
      piped = std::min(piped, seconds_since(start));
    }
    // The ratios divide seconds, not frame rates, so above 1 means slower. The first two set the
    // timed variants against the untimed writer, the last two set the untimed writer against
    // FFmpeg. With ours at 2.0 s and plain at 1.6 s, the row shows 60 fps, 75 fps and 1.25.
    std::printf("| %dx%d | %.1f fps | %.1f fps | %.2f | %.1f fps | %.2f | %.1f fps | %.2f | %.1f fps | %.2f |\n", w, h,
                frames / ours, frames / timed, timed / ours, frames / timed_padded, timed_padded / ours,
                frames / plain, ours / plain, frames / piped, ours / piped);
    // The 1920 x 1080 frames alone take about 746 MB, so each raw file goes as soon as its size is
    // done.
    fs::remove(raw);
  }
}

// Sends one clip through decoding, render_frames() and the writer, and compares that with FFmpeg
// transcoding the same clip at the same settings.
void frame_loop(const fs::path& dir, const std::string& ffmpeg, const std::string& source) {
  const int frames = 300;
  const fs::path clip = dir / "clip.mp4";
  run("ffmpeg -v error -y " + source + " -frames:v " + std::to_string(frames) +
      " -vf scale=1280:720 -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p '" + clip.string() + "'");
  double ours = 1e9, plain = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    // Opening the clip and the writer is inside the clock, because the FFmpeg run below pays for
    // its own start as well.
    auto start = Clock::now();
    OpenedVideo v = open_video(clip);
    WriterOptions options;
    options.encoders = {{"libx264", X264}};
    auto writer = open_writer(dir / "loop.mp4", 30.0, v.width, v.height, options);
    // The capture and the writer are moved into the call and cannot be used again, which is why
    // each round opens both anew.
    const auto n = render_frames(std::move(v.capture), v.orientation(), v.width, v.height, std::move(writer),
                                  std::make_shared<NullEngine>(), Settings{}, nullptr, frames, nullptr, nullptr,
                                  std::nullopt);
    ours = std::min(ours, seconds_since(start));
    // An empty result also compares unequal to the frame count and is printed as -1.
    if (n != frames) std::fprintf(stderr, "frame loop wrote %lld frames\n", n ? *n : -1);
    start = Clock::now();
    run("'" + ffmpeg + "' -hide_banner -loglevel error -y -i '" + clip.string() +
        "' -an -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p '" + (dir / "transcode.mp4").string() + "'");
    plain = std::min(plain, seconds_since(start));
  }
  std::printf("\n== Frame loop, null engine, 1280x720, %d frames (best of 3)\n", frames);
  std::printf("| frame loop | plain ffmpeg transcode | ratio |\n|---|---|---|\n");
  std::printf("| %.2f s (%.1f fps) | %.2f s (%.1f fps) | %.2f |\n", ours, frames / ours, plain, frames / plain,
              ours / plain);
}

// The reader that places every frame (times looked at, each frame held back
// until the read after it) against plain reads of the same clip, in
// alternating rounds of one process.
void frame_reader(const fs::path& dir, const std::string& source) {
  const int frames = 300;
  const fs::path clip = dir / "reader.mp4";
  run("ffmpeg -v error -y " + source + " -frames:v " + std::to_string(frames) +
      " -vf scale=1920:1080 -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p '" + clip.string() + "'");
  std::vector<double> plain, placed;
  // Each block opens the clip for itself, since reading uses up the capture. Both ways run in
  // every round, so drift in the machine's speed touches both.
  for (int round = 0; round < 5; ++round) {
    {
      OpenedVideo v = open_video(clip);
      const auto start = Clock::now();
      int n = 0;
      // The picture is emptied after each read, so no read is handed the buffer of the one before.
      for (cv::Mat f; v.capture->read(f); f = cv::Mat()) ++n;
      plain.push_back(seconds_since(start));
      if (n != frames) std::fprintf(stderr, "plain reads gave %d frames\n", n);
    }
    {
      OpenedVideo v = open_video(clip);
      // Collecting the frame times happens before the clock starts; the figure is the cost of
      // placing frames, not of preparing the list.
      const FrameTimes times = read_frame_times(clip, *v.capture);
      const auto start = Clock::now();
      // The reader is given the capture and the address of the times, so both are declared before
      // it and outlive it.
      FrameReader reader(*v.capture, &times);
      int n = 0;
      while (reader.next()) ++n;
      placed.push_back(seconds_since(start));
      if (n != frames) std::fprintf(stderr, "the reader gave %d frames\n", n);
    }
  }
  std::sort(plain.begin(), plain.end());
  std::sort(placed.begin(), placed.end());
  const double a = plain[plain.size() / 2];
  const double b = placed[placed.size() / 2];
  // The ratio is time over time: 1.050 would mean that placing frames makes reading 5% slower.
  std::printf("\n== Reading 1920x1080, %d frames (median of 5 alternating rounds)\n", frames);
  std::printf("| plain reads | FrameReader | ratio |\n|---|---|---|\n");
  std::printf("| %.1f fps | %.1f fps | %.3f |\n", frames / a, frames / b, b / a);
}

// Scrubbing as the window does it (reduced frames, a fresh preview each
// round): four positions, two near the end and two in the middle, on a
// 720p clip with every 30th frame dropped against the same clip at a
// constant rate, in alternating rounds of one process.
void scrubbing(const fs::path& dir, int seconds) {
  // Ends with a blank so that further options or the quoted output path can follow directly.
  const std::string pattern = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=" +
                              std::to_string(seconds) + " -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p ";
  const fs::path cfr = dir / "scrub_cfr.mp4";
  const fs::path vfr = dir / "scrub_vfr.mp4";
  run(pattern + "'" + cfr.string() + "'");
  // Drops frames 29, 59, 89 and so on: of the 7200 frames in 240 s, 240 go and 6960 stay. The
  // variable frame rate mode keeps the gaps instead of filling them with repeated frames. The
  // backslashes keep the filter parser from taking the commas inside the expression as separators
  // between filters.
  run(pattern + "-vf \"select='not(eq(mod(n\\,30)\\,29))'\" -fps_mode vfr '" + vfr.string() + "'");
  std::vector<double> constant, variable;
  long long frames[2] = {0, 0};
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 2; ++k) {
      // Building the preview is not timed, and a new one each time keeps anything held from an
      // earlier round out of the figure.
      VideoPreview preview(k == 0 ? cfr : vfr);
      const long long n = preview.frame_count;
      frames[k] = n;
      // With 7200 frames these are 7180, 3600, 7125 and 3555, so the walk jumps back, ahead and
      // back again. The clip needs at least 90 frames, or the last position would be negative.
      const long long positions[] = {n - 20, n / 2, n - 75, n / 2 - 45};
      const auto start = Clock::now();
      for (const long long p : positions) {
        if (!preview.frame_at_index(p)) std::fprintf(stderr, "frame %lld unreadable\n", p);
      }
      (k == 0 ? constant : variable).push_back(seconds_since(start));
    }
  }
  std::sort(constant.begin(), constant.end());
  std::sort(variable.begin(), variable.end());
  const double a = constant[constant.size() / 2];
  const double b = variable[variable.size() / 2];
  std::printf("\n== Scrubbing 1280x720, %d s, 4 positions (median of 3 alternating rounds)\n", seconds);
  std::printf("| constant rate (%lld frames) | every 30th frame dropped (%lld frames) | ratio |\n|---|---|---|\n",
              frames[0], frames[1]);
  std::printf("| %.3f s | %.3f s | %.2f |\n", a, b, b / a);
}

// Stepping through the last 20 frames of a long group of pictures as the
// window's arrow keys do (VideoPreview::frame_at_index, reduced frames): a
// 1080p H.264 clip with a key frame every 300 frames, forward from frame 280
// to 299 and back from 299 to 280, each from a fresh preview standing on
// the first frame of its walk, in alternating rounds of one process.
void stepping(const fs::path& dir) {
  const fs::path clip = dir / "long_gop.mp4";
  // 12 s at 30 fps are 360 frames with key frames at 0 and 300, so frames 280 to 299 close the
  // first group. Scene cut detection is off because it could add key frames and shorten the way to
  // them.
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=12 -c:v libx264 -preset veryfast "
      "-g 300 -keyint_min 300 -sc_threshold 0 -pix_fmt yuv420p '" + clip.string() + "'");
  std::vector<double> forward, backward, first_back, jump;
  size_t kept = 0;
  for (int round = 0; round < 3; ++round) {
    for (const bool back : {false, true}) {
      VideoPreview preview(clip);
      const long long from = back ? 299 : 280;
      const auto jumped = Clock::now();
      // The jump to the start of the walk is kept out of the step timing. It is recorded on its
      // own for the backward walk, which starts at frame 299.
      if (!preview.frame_at_index(from)) std::fprintf(stderr, "frame %lld unreadable\n", from);
      if (back) jump.push_back(seconds_since(jumped));
      // Read before the first step, while the preview has only made the jump.
      if (back && round == 0) kept = preview.kept_frames();
      const auto start = Clock::now();
      // Nineteen steps lead from 280 to 299, or from 299 down to 280.
      for (int k = 1; k < 20; ++k) {
        const long long index = back ? from - k : from + k;
        if (!preview.frame_at_index(index)) std::fprintf(stderr, "frame %lld unreadable\n", index);
        // Uses the clock of the whole walk, which at k == 1 has seen just this one step. The
        // backward total therefore includes it.
        if (back && k == 1) first_back.push_back(seconds_since(start));
      }
      (back ? backward : forward).push_back(seconds_since(start));
    }
  }
  // Dragging across the group: each position lies behind the last one or
  // far ahead of it, and outside the frames decoded on the way to it, so
  // each is reached from the key frame.
  std::vector<double> drag;
  for (int round = 0; round < 3; ++round) {
    VideoPreview preview(clip);
    const long long positions[] = {299, 150, 290, 60, 280, 100, 295, 30, 285, 120};
    const auto start = Clock::now();
    for (const long long p : positions) {
      if (!preview.frame_at_index(p)) std::fprintf(stderr, "frame %lld unreadable\n", p);
    }
    // Stores the mean of the ten positions, so the printed median is already seconds per position.
    drag.push_back(seconds_since(start) / std::size(positions));
  }
  // Takes its vector by value: the sorting leaves the caller's list alone. The list must not be
  // empty.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double f = median(forward);
  const double b = median(backward);
  std::printf("\n== Stepping through frames 280-299 of a 1080p clip with a key frame every 300 (median of 3 rounds)\n");
  std::printf("| the jump to frame 299 | 19 steps forward | 19 steps back | of them the first step back | back / forward "
              "|\n|---|---|---|---|---|\n");
  std::printf("| %.3f s | %.3f s | %.3f s | %.3f s | %.2f |\n", median(jump), f, b, median(first_back), b / f);
  std::printf("Frames kept undecoded on the way to frame 299: %zu\n", kept);
  std::printf("Dragging across the group, 10 positions each reached from the key frame: %.3f s a position\n",
              median(drag));
}

// Turning decoded 1080p pictures to BGR (VideoSource::picture, the only
// conversion of a decoded frame), 8-bit and deep sources: for deep ones
// swscale's fast path they had before (a level or two low), swscale with
// accurate rounding and full chroma interpolation, and the planes rounded to
// 8 bits first (what the program does), in alternating rounds of one
// process; and FFmpeg's BGR-to-YUV conversion of the writer's child with its
// scaler flags against FFmpeg's default ones.
void picture_conversion(const fs::path& dir, const std::string& ffmpeg) {
  const int frames = 60;
  struct Clip {
    const char* name;
    const char* coding;
  };
  // The 8-bit clip is the reference for the deep ones, which vary bit depth, codec and chroma
  // layout. All are made from the same test pattern at the fastest preset, as only the decoded
  // pictures matter here.
  const std::vector<Clip> clips = {
      {"8-bit H.264 4:2:0", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p"},
      {"10-bit H.264 4:2:0", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le"},
      {"10-bit HEVC 4:2:0", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p10le"},
      {"12-bit HEVC 4:2:0", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p12le"},
      {"10-bit H.264 4:2:2", "-c:v libx264 -preset ultrafast -pix_fmt yuv422p10le"},
  };
  // The order fixes the table: k indexes this list, spent and median alike, and both ratios divide
  // by entry 0, the fast path.
  const DeepConversion ways[] = {DeepConversion::fast, DeepConversion::accurate, DeepConversion::rounded_to_8_bits};
  std::printf("\n== Turning 1920x1080 pictures to BGR, %d frames (median of 5 alternating rounds, ms per frame)\n",
              frames);
  std::printf("| source | swscale fast (before) | swscale accurate, full chroma | ratio | rounded to 8 bits (after) "
              "| ratio |\n|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < clips.size(); ++i) {
    const fs::path clip = dir / ("deep" + std::to_string(i) + ".mkv");
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " + std::to_string(frames) + " " +
        clips[i].coding + " '" + clip.string() + "'");
    std::vector<double> spent[3];
    for (int round = 0; round < 5; ++round) {
      for (size_t k = 0; k < 3; ++k) {
        OpenedVideo v = open_video(clip);
        // Chosen before the first decode, so the whole clip is converted in the same way.
        v.capture->convert_deep_pictures(ways[k]);
        double seconds = 0.0;
        int n = 0;
        // decode() and picture() are separate calls, so the clock can cover the conversion alone.
        // A result that is neither a frame nor the end is passed over and the loop asks again.
        for (;;) {
          const VideoSource::Read r = v.capture->decode();
          if (r == VideoSource::Read::end) break;
          if (r != VideoSource::Read::frame) continue;
          const auto start = Clock::now();
          const cv::Mat picture = v.capture->picture();
          seconds += seconds_since(start);
          // An empty picture is not counted, so a failed conversion shows up in the frame check
          // below.
          if (!picture.empty()) ++n;
        }
        if (n != frames) std::fprintf(stderr, "%s: %d frames\n", clips[i].name, n);
        // Milliseconds per converted picture; the lower bound of 1 avoids a division by zero when
        // a clip gives none.
        spent[k].push_back(seconds * 1000.0 / std::max(1, n));
      }
    }
    double median[3];
    for (size_t k = 0; k < 3; ++k) {
      std::sort(spent[k].begin(), spent[k].end());
      median[k] = spent[k][spent[k].size() / 2];
    }
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n", clips[i].name, median[0], median[1],
                median[1] / median[0], median[2], median[2] / median[0]);
  }

  // The writer's child: BGR in, YUV 4:2:0 out, nothing encoded.
  const fs::path raw = dir / "convert.bgr";
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 120 -f rawvideo -pix_fmt bgr24 '" +
      raw.string() + "'");
  // Ends with a blank after the input and its options. Scaler flags can go between this and
  // to_yuv, where FFmpeg takes them as options of the output.
  const std::string convert = "'" + ffmpeg + "' -hide_banner -loglevel error -y -f rawvideo -pix_fmt bgr24 -s "
                              "1920x1080 -framerate 30/1 -i '" + raw.string() + "' -an ";
  // The null output discards the frames, so the time is that of reading, converting and starting
  // the process. Both runs share this filter, and only the scaler flags differ.
  const std::string to_yuv = " -vf scale=in_range=full:out_color_matrix=bt709:out_range=limited -pix_fmt yuv420p "
                             "-f null -";
  std::vector<double> plain, flagged;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    run(convert + to_yuv);
    // Milliseconds per frame over the 120 frames: a run of 0.6 s gives 5 ms.
    plain.push_back(seconds_since(start) * 1000.0 / 120);
    start = Clock::now();
    run(convert + "-sws_flags area+accurate_rnd" + to_yuv);
    flagged.push_back(seconds_since(start) * 1000.0 / 120);
  }
  fs::remove(raw);
  std::sort(plain.begin(), plain.end());
  std::sort(flagged.begin(), flagged.end());
  const double a = plain[plain.size() / 2];
  const double b = flagged[flagged.size() / 2];
  std::printf("\n== FFmpeg turning 1920x1080 BGR to YUV 4:2:0, 120 frames, nothing encoded (median of 5, ms per "
              "frame, reading the raw frames included)\n");
  std::printf("| default flags (before) | accurate rounding (after) | ratio | difference |\n|---|---|---|---|\n");
  // The last column is the added cost in milliseconds per frame, with its sign; a negative value
  // means that the flagged run was faster.
  std::printf("| %.2f | %.2f | %.2f | %+.2f |\n", a, b, b / a, b - a);
}

// Runs the frame loop on a 4K clip and reports how far resident memory rises above its level just
// before the loop, also expressed in frames to compare with the queue capacity.
void peak_memory_4k(const fs::path& dir) {
  const int frames = 40;
  const fs::path clip = dir / "uhd.mp4";
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=30 -frames:v " + std::to_string(frames) +
      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + clip.string() + "'");
  // One BGR frame is 3840 x 2160 x 3 = 24,883,200 bytes, about 23.7 MiB.
  const double frame_mib = 3840.0 * 2160 * 3 / (1024 * 1024);
  const size_t capacity = detail::queue_capacity(3840, 2160);
  std::printf("\n== Peak memory, 3840x2160, %d frames, queues of %zu frames (%.1f MiB each frame)\n", frames,
              capacity, frame_mib);
  std::printf("| case | peak above start | in frames |\n|---|---|---|\n");
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool x264;
  };
  // The two cases put the bottleneck at opposite ends. Sleeping 150 ms per detection lets decoding
  // run ahead, so frames wait before the detector; without the sleep they wait for the encoder.
  for (const Case c : {Case{"slow detector (decoded queue fills), x264 writer", std::chrono::milliseconds(150), true},
                       Case{"no detector wait, x264 writer (finished queue fills)", std::chrono::milliseconds(0),
                            true}}) {
    OpenedVideo v = open_video(clip);
    WriterOptions options;
    // The medium preset is slower than the veryfast one used elsewhere, which helps the encoder
    // fall behind.
    options.encoders = {{"libx264", {"-preset", "medium"}}};
    auto writer = open_writer(dir / "uhd_out.mp4", 30.0, v.width, v.height, options);
    // The order matters: clip and writer are open already, so their memory belongs to the starting
    // level, and the peak is reset before that level is read. Without the reset the figure could
    // be a peak from an earlier part of the bench.
    reset_peak();
    const long start = current_kib();
    render_frames(std::move(v.capture), v.orientation(), v.width, v.height, std::move(writer),
                   std::make_shared<NullEngine>(c.delay), Settings{}, nullptr, frames, nullptr, nullptr,
                   std::nullopt);
    // Both readings are in KiB, so this is MiB. A rise of 237 MiB would print as 10.0 frames.
    // Memory of child processes is not in it, since the status file describes this process alone.
    const double above = (peak_kib() - start) / 1024.0;
    std::printf("| %s | %.0f MiB | %.1f |\n", c.name, above, above / frame_mib);
  }
}

}  // namespace
}  // namespace vandrell

// `bench_video scrubbing` runs the scrubbing figures alone, `bench_video writer`
// the writer's throughput alone, `bench_video conversion` the pictures turned
// to BGR and back alone.
int main(int argc, char** argv) {
  vandrell::quiet_media_libraries();
  using namespace vandrell;
  // The folder and all clips in it are deleted when main returns, so this object has to live as
  // long as dir is used.
  QTemporaryDir tmp;
  const fs::path dir = tmp.path().toStdString();
  // This part and stepping are handled before the search below because they need no FFmpeg path;
  // they make their clips with the ffmpeg command found by the shell.
  if (argc > 1 && std::string(argv[1]) == "scrubbing") {
    scrubbing(dir, 240);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "stepping") {
    stepping(dir);
    return 0;
  }
  // The path found here is used for the writer and the timed FFmpeg runs, while test clips are
  // made with the shell's ffmpeg command. The two can be different programs.
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) {
    std::fprintf(stderr, "no ffmpeg\n");
    return 1;
  }
  const std::string source = source_filter(bench::shared_dir() / "testdata/videos/vtest.avi");
  if (argc > 1 && std::string(argv[1]) == "writer") {
    writer_throughput(dir, *ffmpeg, source);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "conversion") {
    picture_conversion(dir, *ffmpeg);
    return 0;
  }
  // An argument that matches none of the names also ends up here and runs every part. Each part
  // makes its own clips, so none depends on an earlier one.
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  writer_throughput(dir, *ffmpeg, source);
  frame_loop(dir, *ffmpeg, source);
  frame_reader(dir, source);
  scrubbing(dir, 240);
  stepping(dir);
  picture_conversion(dir, *ffmpeg);
  peak_memory_4k(dir);
  return 0;
}
