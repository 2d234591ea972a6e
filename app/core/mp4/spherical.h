#pragma once
// The 360-degree marking of MP4 and MOV videos (Spherical Video V1 and V2
// boxes): read from the source, neutralised unless the capture metadata is
// kept, and written into the finished export without moving its media data.

#include "mp4/mp4_boxes.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vandrell {

// The marking of one file, each box complete with its header, as stored.
struct Spherical {
  std::optional<Bytes> v1;  // the V1 "uuid" box of the video track
  std::vector<Bytes> v2;    // its "st3d" and "sv3d" boxes, in file order
  bool operator==(const Spherical&) const = default;
};

// The extended type of the Spherical Video V1 box.
inline constexpr std::array<std::uint8_t, 16> V1_UUID = {0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55,
                                                         0x4a, 0x93, 0x88, 0x14, 0x58, 0x7a,
                                                         0x02, 0x52, 0x1f, 0xdd};

// The marking of the first video track, or nullopt when the file carries
// none. Only reads; passes on BoxFileError and BoxFormatError.
std::optional<Spherical> read_spherical(const std::filesystem::path& path);

// Puts `spherical` (at least one box) into the first video track of the file:
// the extended movie box is appended and the old one becomes "free". True when
// the file then carries a marking. Passes on BoxFileError and BoxFormatError.
bool write_spherical(const std::filesystem::path& path, const Spherical& spherical);

// Carries the marking of `source` into the finished export `output`,
// unchanged with `keep_metadata`, neutralised otherwise. True when the export
// then carries a marking. Never throws for a missing, unsuitable or broken file.
bool copy_spherical(const std::filesystem::path& source, const std::filesystem::path& output,
                    bool keep_metadata = false);

namespace detail {

inline constexpr std::uint64_t SAMPLE_ENTRY_FIELDS = 78;
inline constexpr std::array<std::string_view, 2> V2_KINDS = {"st3d", "sv3d"};
inline constexpr std::array<std::string_view, 2> SUFFIXES = {".mp4", ".mov"};
inline constexpr std::string_view SOFTWARE = "Vandrell";
inline constexpr std::array<std::string_view, 15> V1_FIELDS = {
    "Spherical",
    "Stitched",
    "StitchingSoftware",
    "ProjectionType",
    "StereoMode",
    "SourceCount",
    "InitialViewHeadingDegrees",
    "InitialViewPitchDegrees",
    "InitialViewRollDegrees",
    "FullPanoWidthPixels",
    "FullPanoHeightPixels",
    "CroppedAreaImageWidthPixels",
    "CroppedAreaImageHeightPixels",
    "CroppedAreaLeftPixels",
    "CroppedAreaTopPixels",
};
inline constexpr std::string_view V1_HEAD =
    "<?xml version=\"1.0\"?><rdf:SphericalVideo\n"
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n"
    "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">";
inline constexpr std::string_view V1_TAIL = "</rdf:SphericalVideo>";

// moov, trak, mdia, minf, stbl, stsd and the first sample entry of the first
// video track, with positions in the movie box buffer.
using Chain = std::array<Mp4Box, 7>;

std::optional<Chain> video_chain(std::span<const std::uint8_t> data);
std::vector<Mp4Box> entry_children(std::span<const std::uint8_t> data, const Mp4Box& entry);

std::optional<Spherical> find(std::span<const std::uint8_t> data, const Chain& chain);
Spherical neutral(const Spherical& spherical);
std::optional<Bytes> neutral_v1(std::span<const std::uint8_t> box);
Bytes neutral_v2(std::span<const std::uint8_t> box);

// The movie box buffer with the marking put into the video track of chain
// (one that carries none yet): V2 boxes behind the sample entry's children,
// the V1 box behind the track's. nullopt when the result would not read back
// as exactly that marking (a stray tail or a size-0 child at the place).
std::optional<Bytes> insert_marking(const Bytes& data, const Chain& chain, const Spherical& spherical);

}  // namespace detail
}  // namespace vandrell
