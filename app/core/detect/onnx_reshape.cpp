/*
 * Copies a serialised model field by field and swaps only the bytes that fix its input height,
 * input width and output row count. with_input_size checks the size, then rewrite descends to the
 * graph and patch_graph rebuilds it, going through rewrite again to reach each shape that set_dims
 * alters. Protobuf messages carry their length in front, so a changed shape alters the prefix of
 * each message around it; the recursion therefore builds from the inside out and bytes_field
 * writes fresh prefixes. FieldWalk supplies the offsets.
 */
#include "detect/onnx_reshape.h"

#include <exception>

namespace vandrell {

namespace {

// Field numbers of the public ONNX schema.
constexpr uint64_t MODEL_GRAPH = 7;
constexpr uint64_t GRAPH_INPUT = 11;
constexpr uint64_t GRAPH_OUTPUT = 12;
constexpr uint64_t GRAPH_VALUE_INFO = 13;
constexpr uint64_t SHAPE_DIM = 1;
constexpr uint64_t DIM_VALUE = 1;
// ValueInfoProto.type -> TypeProto.tensor_type -> TypeProto.Tensor.shape
const std::vector<uint64_t> SHAPE_PATH = {2, 1, 2};

std::string_view slice(std::string_view buf, size_t from, size_t to) {
  return buf.substr(from, to - from);
}

}  // namespace

// One row per grid cell on each level: 640×640 gives 80·80 + 40·40 + 20·20 = 8400. The divisions
// are exact only for sides that are multiples of 32, which with_input_size enforces first.
long long anchor_count(int height, int width) {
  long long total = 0;
  for (const int s : STRIDES) total += static_cast<long long>(height / s) * (width / s);
  return total;
}

namespace detail {

VarintRead read_varint(std::string_view buf, size_t pos) {
  Varint result = 0;
  int shift = 0;
  while (true) {
    // Kept as a separate exception type so that with_input_size can tell a truncated file from a
    // malformed one.
    if (pos >= buf.size()) throw std::out_of_range("varint runs past the end of its message");
    const auto byte = static_cast<unsigned char>(buf[pos]);
    ++pos;
    // Groups arrive lowest first: AC 02 gives 44 + (2 << 7) = 300. The tenth byte is shifted by 63
    // and reaches bit 69, which a 64-bit result would silently drop.
    result |= static_cast<Varint>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return {result, pos};
    shift += 7;
    if (shift > 63) throw OnnxReshapeError("defekter Varint");
  }
}

std::string varint(uint64_t value) {
  std::string out;
  // Emits the group before testing for the end, so zero still yields one byte.
  while (true) {
    const auto group = static_cast<char>(value & 0x7F);
    value >>= 7;
    if (value != 0) {
      out.push_back(static_cast<char>(group | 0x80));
    } else {
      out.push_back(group);
      return out;
    }
  }
}

std::optional<Field> FieldWalk::next() {
  if (pos_ >= end_) return std::nullopt;
  Field f;
  f.start = pos_;
  const VarintRead tag = read_varint(buf_, pos_);
  pos_ = tag.next;
  // The low three bits of the tag are the wire type, the rest the field number: tag 58 is field 7
  // with wire type 2.
  f.number = tag.value >> 3;
  f.wire = static_cast<int>(tag.value & 7);
  // `left` is what remains after the tag (and the length prefix), so no sum can overflow.
  Varint length = 0;
  switch (f.wire) {
    case WIRE_VARINT: {
      const VarintRead value = read_varint(buf_, pos_);
      // For a varint the length is its encoded size; pos_ stays on the value's first byte so the
      // check below serves all wire types alike.
      length = value.next - pos_;
      break;
    }
    case WIRE_FIXED64:
      length = 8;
      break;
    case WIRE_FIXED32:
      length = 4;
      break;
    case WIRE_BYTES: {
      const VarintRead prefix = read_varint(buf_, pos_);
      pos_ = prefix.next;
      length = prefix.value;
      break;
    }
    default:
      throw OnnxReshapeError("unbekannter Feldtyp " + std::to_string(f.wire));
  }
  // Compared in 128 bits before the narrowing cast, so a huge length cannot wrap round to a small
  // one. pos_ is at most end_ here, because read_varint does not advance past the view.
  if (length > end_ - pos_) throw OnnxReshapeError("Feld reicht über das Ende hinaus");
  f.content = pos_;
  f.stop = pos_ + static_cast<size_t>(length);
  pos_ = f.stop;
  return f;
}

std::string bytes_field(uint64_t number, std::string_view payload) {
  std::string out = varint(number << 3 | WIRE_BYTES);
  out += varint(payload.size());
  out.append(payload);
  return out;
}

// Consumes one path number per recursion level and hands the innermost payload to `change`. Only
// the first match on each level is replaced; later fields with the same number are copied
// unchanged, and a missing one is an error.
std::string rewrite(std::string_view buf, const std::vector<uint64_t>& path, const Change& change) {
  if (path.empty()) return change(buf);
  const std::vector<uint64_t> rest(path.begin() + 1, path.end());
  std::string out;
  bool matched = false;
  FieldWalk walk(buf);
  while (const auto f = walk.next()) {
    if (!matched && f->wire == WIRE_BYTES && f->number == path.front()) {
      matched = true;
      out += bytes_field(path.front(), rewrite(slice(buf, f->content, f->stop), rest, change));
    } else {
      out.append(slice(buf, f->start, f->stop));
    }
  }
  if (!matched) throw OnnxReshapeError("Feld " + std::to_string(path.front()) + " fehlt");
  return out;
}

std::string set_dims(std::string_view shape, const std::map<int, long long>& new_dims,
                     int expected_rank) {
  std::string out;
  int index = 0;
  FieldWalk walk(shape);
  while (const auto f = walk.next()) {
    if (f->number == SHAPE_DIM && f->wire == WIRE_BYTES) {
      if (const auto it = new_dims.find(index); it != new_dims.end()) {
        // The whole dimension message is replaced, so a symbolic name in it goes too. For 640 the
        // message is 08 80 05, and bytes_field puts 0A 03 in front.
        const std::string dim = varint(DIM_VALUE << 3 | WIRE_VARINT) +
                                varint(static_cast<uint64_t>(it->second));
        out += bytes_field(SHAPE_DIM, dim);
      } else {
        out.append(slice(shape, f->start, f->stop));
      }
      ++index;
    } else {
      out.append(slice(shape, f->start, f->stop));
    }
  }
  // Also proves that the requested indices existed: a shape with too few dimensions would
  // otherwise come back without the new sizes.
  if (index != expected_rank)
    throw OnnxReshapeError(std::to_string(index) + " Dimensionen statt " +
                           std::to_string(expected_rank));
  return out;
}

std::string patch_graph(std::string_view graph, int height, int width) {
  std::string out;
  int inputs = 0;
  int outputs = 0;
  FieldWalk walk(graph);
  while (const auto f = walk.next()) {
    const std::string_view payload = slice(graph, f->content, f->stop);
    if (f->number == GRAPH_INPUT && f->wire == WIRE_BYTES) {
      ++inputs;
      out += bytes_field(GRAPH_INPUT, rewrite(payload, SHAPE_PATH, [&](std::string_view shape) {
                           // Indices 2 and 3 are height and width; batch and channels at 0 and 1
                           // keep their bytes.
                           return set_dims(shape, {{2, height}, {3, width}}, 4);
                         }));
    } else if (f->number == GRAPH_OUTPUT && f->wire == WIRE_BYTES) {
      ++outputs;
      out += bytes_field(GRAPH_OUTPUT, rewrite(payload, SHAPE_PATH, [&](std::string_view shape) {
                           return set_dims(shape, {{1, anchor_count(height, width)}}, 3);
                         }));
    } else if (f->number == GRAPH_VALUE_INFO) {
      // Intermediate shapes recorded for the old size would contradict the new one.
    } else {
      out.append(slice(graph, f->start, f->stop));
    }
  }
  // A graph that lists its weights among the inputs does not pass: more than one input ends here,
  // or earlier in set_dims when a rank differs from 4.
  if (inputs != 1 || outputs != 1)
    throw OnnxReshapeError("erwartet 1 Eingang/1 Ausgang, gefunden " + std::to_string(inputs) + "/" +
                           std::to_string(outputs));
  return out;
}

}  // namespace detail

std::string with_input_size(std::string_view model, int height, int width) {
  const int largest = STRIDES.back();
  // The sign is tested separately because zero and negative multiples of 32 also leave no
  // remainder.
  if (height <= 0 || width <= 0 || height % largest != 0 || width % largest != 0)
    throw OnnxReshapeError("Größe " + std::to_string(width) + "×" + std::to_string(height) +
                           " ist nicht durch " + std::to_string(largest) + " teilbar");
  try {
    return detail::rewrite(model, {MODEL_GRAPH}, [&](std::string_view graph) {
      return detail::patch_graph(graph, height, width);
    });
  } catch (const std::out_of_range&) {
    std::throw_with_nested(OnnxReshapeError("Modelldatei ist abgeschnitten"));
  }
}

}  // namespace vandrell
