/*
 * Tries an encoder by having FFmpeg encode a few black frames to its null output, and keeps the
 * successes in one process-wide set behind a mutex. encoder_works looks its key up first, probes
 * without the lock and takes the lock again to record a success, so a failure leaves no trace.
 */
#include "encode/encoder_probe.h"
#include "encode/encoder_probe_detail.h"

#include "encode/encode_args.h"
#include "media/child_process.h"

#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

namespace vandrell::detail {
namespace {

// Black frames a probe encodes.
constexpr int PROBE_FRAMES = 2;

struct ProbeCache {
  std::mutex mutex;
  // Only encoders that worked: a probe can fail for a passing reason (a
  // machine under load, a graphics card busy elsewhere), and is tried again.
  std::set<std::tuple<std::string, std::string, int, int, std::vector<std::string>>> working;
};

ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

}  // namespace

bool encoder_works(const std::string& ffmpeg, const std::string& name, const std::vector<std::string>& encoder_args,
                   int width, int height, std::chrono::milliseconds timeout, const PictureFormat& format) {
  const std::vector<std::string> picture = picture_args(name, format, width, height);
  const auto key = std::make_tuple(ffmpeg, name, width, height, picture);
  ProbeCache& cache = probe_cache();
  {
    // Held for the lookup alone, as a probe can last as long as the timeout. Two threads may then
    // probe the same key at once; the set simply keeps one entry.
    std::lock_guard lock(cache.mutex);
    if (cache.working.count(key) > 0) return true;
  }
  bool works = false;
  // Widened before multiplying, since the product of two ints can overflow. At the limit of 2^28
  // pixels the input is already 1.5 GiB.
  if (width > 0 && height > 0 && static_cast<long long>(width) * height <= (1LL << 28)) {
    const std::string input(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 * PROBE_FRAMES, '\0');
    std::vector<std::string> args = {"-c:v", name};
    args.insert(args.end(), encoder_args.begin(), encoder_args.end());
    try {
      const ChildResult r =
          run_child(ffmpeg_args(ffmpeg, args, 30.0, width, height, {"-f", "null", "-"}, picture), input, false, timeout);
      works = r.exit_code && *r.exit_code == 0;
    } catch (const std::system_error&) {
      works = false;
    }
  }
  if (works) {
    std::lock_guard lock(cache.mutex);
    cache.working.insert(key);
  }
  return works;
}

void clear_probe_cache() {
  std::lock_guard lock(probe_cache().mutex);
  probe_cache().working.clear();
}

}  // namespace vandrell::detail
