#pragma once
// A hook into turning decoded pictures to BGR, for measurements.

namespace vandrell::detail {

// How pictures of more than 8 bits a sample are turned to BGR.
enum class DeepConversion {
  // Planar YUV rounded to 8 bits first, then turned as an 8-bit picture is;
  // other deep pictures as `accurate` (what the program does).
  rounded_to_8_bits,
  // swscale with accurate rounding and full chroma interpolation.
  accurate,
  // swscale's fast path, as for 8-bit pictures: grey 128 comes out as 126.
  fast,
};

void set_deep_conversion(DeepConversion conversion);

}  // namespace vandrell::detail
