#pragma once
// Whether a file's sound can be played: each sound stream decoded, as a
// player would, from its first packets.

#include <filesystem>

namespace vandrell {

// Whether every sound stream of `file` opens a decoder with its stored
// parameters and, where it holds packets, gives samples from its first ones
// (FFmpeg's own reading fails on such a stream otherwise: a copy keeps
// broken codec parameters unseen). A stream of a codec these libraries do
// not decode is not judged. True for a file without sound; false for one that
// cannot be read.
bool sound_decodes(const std::filesystem::path& file);

}  // namespace vandrell
