// Untrusted photo bytes through every reader: the format's decoder (full and
// reduced), its metadata, and the EXIF rewrite. Only the readers' own errors
// may come back.
#include "photo/exif_block.h"
#include "photo/photo_codecs.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrell;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const codecs::PhotoFacts facts = codecs::read_facts(bytes);
    if (!facts.exif.empty()) {
      (void)exif::inspect(facts.exif);
      (void)exif::rebuild_for_export(facts.exif, {.tiff_file = facts.exif_is_tiff_file});
    }
  } catch (const ImageReadError&) {
  }
  for (const int reduce_to : {0, 64}) {
    try {
      (void)codecs::decode(bytes, reduce_to);
    } catch (const ImageReadError&) {
    }
  }
  // The bytes as an EXIF block of their own.
  (void)exif::inspect(bytes);
  (void)exif::rebuild_for_export(bytes);
  return 0;
}
