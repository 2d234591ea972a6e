#pragma once
// Rewrites the fixed input size of a serialised YOLOX ONNX model in memory,
// with a minimal protobuf field codec of its own (no schema, no ONNX library).
// The bytes are untrusted: every length is checked, nothing reads past the
// message it belongs to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vandrell {

// Strides of the three YOLOX output levels, finest first; every input side
// is a multiple of the last.
inline constexpr std::array<int, 3> STRIDES = {8, 16, 32};

// The model does not have the expected structure. Texts are technical and
// never shown to the user.
class OnnxReshapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Number of output rows of a YOLOX model at this input size.
long long anchor_count(int height, int width);

// A copy of `model` with its input fixed to height × width and its output's
// row count to anchor_count; value_info is dropped. Throws OnnxReshapeError.
std::string with_input_size(std::string_view model, int height, int width);

namespace detail {

// Wide enough for the 70 bits a ten-byte varint can carry.
using Varint = unsigned __int128;

inline constexpr int WIRE_VARINT = 0;
inline constexpr int WIRE_FIXED64 = 1;
inline constexpr int WIRE_BYTES = 2;
inline constexpr int WIRE_FIXED32 = 5;

struct VarintRead {
  Varint value = 0;
  size_t next = 0;  // offset just after the varint
};

// Throws std::out_of_range when the view ends inside the varint,
// OnnxReshapeError "defekter Varint" after ten continued bytes.
VarintRead read_varint(std::string_view buf, size_t pos);

// Shortest encoding.
std::string varint(uint64_t value);

struct Field {
  Varint number = 0;
  int wire = 0;
  size_t start = 0;    // the tag's first byte
  size_t content = 0;  // the value (after the length prefix for wire type 2)
  size_t stop = 0;     // one past the field's last byte

  bool operator==(const Field&) const = default;
};

// Walks the fields of one message in order; a malformed field is reported
// only when the walk reaches it.
class FieldWalk {
 public:
  explicit FieldWalk(std::string_view buf) : buf_(buf), end_(buf.size()) {}
  std::optional<Field> next();

 private:
  std::string_view buf_;
  size_t pos_ = 0;
  size_t end_;
};

std::string bytes_field(uint64_t number, std::string_view payload);

using Change = std::function<std::string(std::string_view)>;
std::string rewrite(std::string_view buf, const std::vector<uint64_t>& path, const Change& change);
std::string set_dims(std::string_view shape, const std::map<int, long long>& new_dims,
                     int expected_rank);
std::string patch_graph(std::string_view graph, int height, int width);

}  // namespace detail
}  // namespace vandrell
