/*
 * Builds track header boxes by hand and checks which turn and mirroring are read from their
 * matrix. tkhd packs four matrix terms and an offset into one box; the table test parses that box
 * again and hands it to tkhd_orientation. A scaled matrix, or a box that ends before its matrix,
 * must give no orientation.
 */
#include "mp4/display_rotation.h"

#include "support/mp4_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using vandrell::Bytes;
namespace detail = vandrell::detail;
using namespace vandrell::testing::mp4_fixtures;

namespace {

// A track header whose matrix is {a, b, 0, c, d, 0, tx, ty, 1} in 16.16 (the
// last in 2.30), in the layout of `version`.
std::string tkhd(int version, double a, double b, double c, double d, double tx = 0, double ty = 0) {
  // The value goes through a signed integer because converting a negative double straight to
  // unsigned is undefined. -1.0 becomes -65536 and is stored as 0xFFFF0000.
  auto fixed = [](double v) { return u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 65536.0))); };
  const std::string times = version == 1 ? std::string(32, '\0') : std::string(20, '\0');
  const std::string matrix = fixed(a) + fixed(b) + u32(0) + fixed(c) + fixed(d) + u32(0) + fixed(tx) + fixed(ty) +
                             u32(0x40000000);
  return box("tkhd", std::string(1, static_cast<char>(version)) + std::string(3, '\0') + times +
                         std::string(16, '\0') + matrix + u32(64 << 16) + u32(48 << 16));
}

using vandrell::DisplayOrientation;

// Every quarter turn, mirrored or not, as FFmpeg's player shows it.
TEST(DisplayRotation, QuarterTurnsOfTheTrackHeaderMatrix) {
  struct Case {
    std::string name;
    std::string header;
    std::optional<DisplayOrientation> shown;
  };
  // With x' = a*x + c*y + tx, the portrait case maps the point (0, 48) to x = -48 + 48 = 0, so its
  // offset keeps the turned picture in view. The version 1 case has no offset and still reads as
  // 90. The cut-short payload of 40 bytes (4 + 20 + 16) ends where a version 0 matrix would begin.
  const std::vector<Case> cases = {
      {"identity", tkhd(0, 1, 0, 0, 1), DisplayOrientation{0, false}},
      {"phone portrait, moved back into view", tkhd(0, 0, 1, -1, 0, 48, 0), DisplayOrientation{90, false}},
      {"upside down", tkhd(0, -1, 0, 0, -1, 64, 48), DisplayOrientation{180, false}},
      {"quarter turn back", tkhd(0, 0, -1, 1, 0, 0, 64), DisplayOrientation{270, false}},
      {"version 1 layout", tkhd(1, 0, 1, -1, 0), DisplayOrientation{90, false}},
      {"mirrored left to right (a front camera)", tkhd(0, -1, 0, 0, 1, 64, 0), DisplayOrientation{0, true}},
      {"mirrored top to bottom", tkhd(0, 1, 0, 0, -1, 0, 48), DisplayOrientation{180, true}},
      {"transposed", tkhd(0, 0, 1, 1, 0), DisplayOrientation{270, true}},
      {"turned and mirrored", tkhd(0, 0, -1, -1, 0, 48, 64), DisplayOrientation{90, true}},
      {"scaled", tkhd(0, 2, 0, 0, 2), std::nullopt},
      {"cut short", box("tkhd", std::string(40, '\0')), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = bytes(c.header);
    EXPECT_EQ(detail::tkhd_orientation(data, detail::boxes(data, 0, data.size()).front()), c.shown);
  }
}

}  // namespace
