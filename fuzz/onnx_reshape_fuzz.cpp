// Fuzzes the protobuf field walk and the model input-size rewrite with
// arbitrary bytes: only the module's own errors may come out, field records
// must tile the message, and a rewritten model must rewrite to itself.
#include "detect/onnx_reshape.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrell;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  try {
    detail::FieldWalk walk(bytes);
    size_t next_start = 0;
    while (const auto f = walk.next()) {
      if (f->start != next_start || f->start >= f->content || f->content > f->stop || f->stop > size) std::abort();
      next_start = f->stop;
    }
    if (next_start != size) std::abort();
  } catch (const OnnxReshapeError&) {
  } catch (const std::out_of_range&) {
  }

  for (const auto& [height, width] : {std::pair{384, 640}, std::pair{640, 640}, std::pair{32, 4096}}) {
    std::string once;
    try {
      once = with_input_size(bytes, height, width);
    } catch (const OnnxReshapeError&) {
      continue;
    }
    if (with_input_size(once, height, width) != once) std::abort();
  }
  return 0;
}
