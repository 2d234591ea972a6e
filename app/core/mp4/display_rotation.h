#pragma once
// How a player turns the picture of an MP4 or MOV video: the display matrix
// of its first video track.

#include "mp4/mp4_boxes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace vandrell {

// The clockwise quarter turn (0, 90, 180 or 270) that the display matrix in
// the track header of the first video track asks for: what a player turns
// the decoded picture by. nullopt for a file that is no MP4/MOV, has no such
// track or header, or whose matrix is no plain quarter turn. Never throws.
std::optional<int> read_display_rotation(const std::filesystem::path& path);

namespace detail {

// The turn of the track header `tkhd` (a box of data) as read_display_rotation gives it.
std::optional<int> tkhd_rotation(std::span<const std::uint8_t> data, const Mp4Box& tkhd);

}  // namespace detail
}  // namespace vandrell
