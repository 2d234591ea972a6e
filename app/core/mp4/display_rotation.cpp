#include "mp4/display_rotation.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vandrell {

using detail::Mp4Box;

namespace detail {

std::optional<DisplayOrientation> tkhd_orientation(std::span<const std::uint8_t> data, const Mp4Box& tkhd) {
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
  // Scaled or sheared: no player's plain turn.
  if (ua == 2 || ub == 2 || uc == 2 || ud == 2) return std::nullopt;
  return matrix_orientation(ua, ub, uc, ud);
}

}  // namespace detail

std::optional<DisplayOrientation> matrix_orientation(double a, double b, double c, double d) {
  const double row0 = std::hypot(a, c);
  const double row1 = std::hypot(b, d);
  if (!(row0 > 0.0) || !(row1 > 0.0) || !std::isfinite(row0) || !std::isfinite(row1)) return std::nullopt;
  // The angle of the stored x axis on screen, y pointing down: clockwise.
  double degrees = std::atan2(b / row1, a / row0) * 180.0 / std::numbers::pi;
  degrees = std::fmod(std::fmod(degrees, 360.0) + 360.0, 360.0);
  const long quarter = std::lround(degrees / 90.0);
  if (std::abs(degrees - 90.0 * static_cast<double>(quarter)) > 1.0) return std::nullopt;
  // As FFmpeg's player turns and flips: at 90 and 270 the sign of c tells a
  // transposition from a turn, at 0 and 180 the signs of a and d a flip of
  // either axis; a flip of both is half a turn.
  switch (quarter % 4) {
    case 1:
      return c > 0 ? DisplayOrientation{270, true} : DisplayOrientation{90, false};
    case 2: {
      const bool hflip = a < 0;
      const bool vflip = d < 0;
      if (hflip && vflip) return DisplayOrientation{180, false};
      if (hflip) return DisplayOrientation{0, true};
      if (vflip) return DisplayOrientation{180, true};
      return DisplayOrientation{0, false};
    }
    case 3:
      return c < 0 ? DisplayOrientation{90, true} : DisplayOrientation{270, false};
    default:
      return d < 0 ? DisplayOrientation{180, true} : DisplayOrientation{0, false};
  }
}

std::optional<DisplayOrientation> read_display_orientation(const std::filesystem::path& path) {
  try {
    const auto moov = detail::read_moov(path);
    if (!moov) return std::nullopt;
    const Bytes& data = moov->data;
    const std::vector<Mp4Box> level = detail::boxes(data, 0, data.size());
    if (level.empty()) return std::nullopt;
    const auto track = detail::first_video_track(data, level.front());
    if (!track) return std::nullopt;
    const auto tkhd = detail::child(data, track->first, "tkhd");
    return tkhd ? detail::tkhd_orientation(data, *tkhd) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vandrell
