#pragma once
// The samples an MP4/MOV file's boxes declare, counted the way FFmpeg's mov
// demuxer reads the boxes: before the demuxer sees the file, since it sets
// memory aside for every sample a table declares, whether or not the file
// holds it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace vandrell {

// The samples that every sample size table ("stsz", "stz2") and every
// fragment run ("trun") declares, wherever the demuxer reads one: in the
// movie and fragment boxes at any depth, in user data, metadata, sample
// descriptions, a compressed movie box ("cmov"), at the top level. The
// boxes are read as the demuxer reads them: a box that runs past its parent
// is cut at the parent's end, a size the demuxer stops at ends the level
// there (so trailing bytes after the last box are no box). None where the
// boxes around the tables cannot be read so: the file cannot be read, a box
// the demuxer would read lies past what is read here (a sample description
// that reaches past its box, a movie box larger than MAX_MOOV_BYTES or
// compressed beyond reading), boxes nest deeper than the demuxer goes, or
// the boxes would take more work to follow than a file of their size needs,
// and where `interrupted` (asked between boxes; empty: never) answered true.
struct MovSamples {
  std::uint64_t shown = 0;  // as the demuxer lists them: a track's once per edit that shows media
  std::uint64_t held = 0;   // each once

  bool operator==(const MovSamples&) const = default;
};

// The samples as listed, and as held. Edits that show a track's samples
// many times over cost the demuxer that many entries, beyond what the file
// holds.
std::optional<MovSamples> declared_mov_samples(const std::filesystem::path& path,
                                               const std::function<bool()>& interrupted = {});

// How many times over a file's edits may show its samples: a real file's
// edit list shows media once or in a few cuts.
inline constexpr std::uint64_t MAX_SHOWINGS = 64;

}  // namespace vandrell
