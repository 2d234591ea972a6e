#include "mp4/display_rotation.h"

#include <cstdint>
#include <vector>

namespace vandrell {

using detail::Mp4Box;

namespace detail {

std::optional<int> tkhd_rotation(std::span<const std::uint8_t> data, const Mp4Box& tkhd) {
  if (tkhd.size < tkhd.header + 4) return std::nullopt;
  const std::uint8_t version = data[tkhd.body()];
  // Behind version and flags: times, track id, reserved and duration (wider
  // in version 1), then reserved, layer, group, volume, reserved.
  const std::uint64_t matrix_at = tkhd.body() + 4 + (version == 1 ? 32 : 20) + 16;
  if (matrix_at + 36 > tkhd.end()) return std::nullopt;
  auto at = [&](int i) { return static_cast<std::int32_t>(get32(data.data() + matrix_at + 4 * i)); };
  // {a, b, u, c, d, v, x, y, w}: a point (x, y) is shown at (a x + c y, b x + d y),
  // y pointing down, so (a, b) is where the stored x axis points on screen.
  const std::int32_t a = at(0), b = at(1), c = at(3), d = at(4);
  auto unit = [](std::int32_t v) { return v == 0x10000 ? 1 : v == -0x10000 ? -1 : v == 0 ? 0 : 2; };
  const int ua = unit(a), ub = unit(b), uc = unit(c), ud = unit(d);
  if (ua == 2 || ub == 2 || uc == 2 || ud == 2) return std::nullopt;
  if (ua != 0 && ub == 0 && uc == 0 && ud == ua) return ua == 1 ? 0 : 180;
  if (ua == 0 && ub != 0 && uc == -ub && ud == 0) return ub == 1 ? 90 : 270;
  return std::nullopt;  // mirrored or sheared
}

}  // namespace detail

std::optional<int> read_display_rotation(const std::filesystem::path& path) {
  try {
    const auto moov = detail::read_moov(path);
    if (!moov) return std::nullopt;
    const Bytes& data = moov->data;
    const std::vector<Mp4Box> level = detail::boxes(data, 0, data.size());
    if (level.empty()) return std::nullopt;
    const auto track = detail::first_video_track(data, level.front());
    if (!track) return std::nullopt;
    const auto tkhd = detail::child(data, track->first, "tkhd");
    return tkhd ? detail::tkhd_rotation(data, *tkhd) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vandrell
