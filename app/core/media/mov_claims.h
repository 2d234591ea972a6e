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
std::optional<std::uint64_t> declared_mov_samples(const std::filesystem::path& path,
                                                  const std::function<bool()>& interrupted = {});

}  // namespace vandrell
