#pragma once
// How a player turns the picture of an MP4 or MOV video: the display matrix
// of its first video track.

#include "mp4/mp4_boxes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace vandrell {

// How a player shows a decoded picture: mirrored left to right first where
// `mirror` says so, then turned clockwise by `turn` (0, 90, 180 or 270).
// Every quarter turn of a display matrix, mirrored or not, is one of these.
struct DisplayOrientation {
  int turn = 0;
  bool mirror = false;
  bool operator==(const DisplayOrientation&) const = default;
};

// What a display matrix whose first two rows begin {a, b} and {c, d} (any
// scale) asks for, as FFmpeg's player shows it: a rotation by the angle of
// (a, b), the picture mirrored where the matrix reverses it (a negative
// determinant). nullopt for a rotation that is no quarter turn.
std::optional<DisplayOrientation> matrix_orientation(double a, double b, double c, double d);

// The orientation that the display matrix in the track header of the first
// video track asks for. nullopt for a file that is no MP4/MOV, has no such
// track or header, or whose matrix is no quarter turn. Never throws.
std::optional<DisplayOrientation> read_display_orientation(const std::filesystem::path& path);

namespace detail {

// The orientation of the track header `tkhd` (a box of data) as read_display_orientation gives it.
std::optional<DisplayOrientation> tkhd_orientation(std::span<const std::uint8_t> data, const Mp4Box& tkhd);

}  // namespace detail
}  // namespace vandrell
