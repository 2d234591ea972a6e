/*
 * Checks the change of an ONNX model's input size at two levels: the protobuf primitives
 * underneath and with_input_size on whole models. Small builders nest encoded strings from the
 * inside out, dimension to shape to graph to model, so input and expected result are both
 * assembled by hand and compared byte for byte. A field that is dropped, reordered or encoded
 * differently therefore shows up. The failure tests pin the German messages and separate a broken
 * varint from one cut off by the end of the data.
 */
#include "detect/onnx_reshape.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

namespace vandrell {
namespace {

using detail::Field;
using detail::FieldWalk;

// An encoder of the test's own, so expected bytes do not come from the code under test.
std::string v(unsigned long long x) {
  std::string out;
  // Seven bits go out per byte, lowest group first, with the high bit set while more follow: 300
  // gives 0x2C plus the flag, 0xAC, then 0x02. Testing at the bottom makes 0 one byte, not none.
  do {
    unsigned char b = x & 0x7F;
    x >>= 7;
    if (x) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (x);
  return out;
}
// The tag is the field number times 8 plus wire type 2, then comes the payload's length: field 1
// around 08 80 03 gives 0A 03 08 80 03.
std::string ld(int number, const std::string& payload) {
  return v(static_cast<unsigned long long>(number) << 3 | 2) + v(payload.size()) + payload;
}
std::string vi(int number, unsigned long long value) {
  return v(static_cast<unsigned long long>(number) << 3) + v(value);
}
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// ONNX messages: Dimension{dim_value=1 | dim_param=2}, ValueInfoProto{name=1, type=2},
// TypeProto{tensor_type=1}, Tensor{elem_type=1, shape=2}, GraphProto{node=1,
// initializer=5, input=11, output=12, value_info=13}, ModelProto{ir_version=1, graph=7, opset=8}.
std::string dim(long long value) { return ld(1, vi(1, value)); }
std::string sym(const std::string& name) { return ld(1, ld(2, name)); }
// The element type before the shape and the doc string behind the type catch a rewrite that
// rebuilds the dimensions but loses their neighbours.
std::string value_info(const std::string& name, const std::string& dims) {
  return ld(1, name) + ld(2, ld(1, vi(1, 1) + ld(2, dims))) + ld(3, "doc");
}
std::string model_of(const std::string& graph) { return vi(1, 7) + ld(7, graph) + ld(8, vi(2, 11)); }

const std::string NODE = ld(1, ld(1, "images") + ld(2, "output") + ld(4, "Conv"));
const std::string WEIGHTS = ld(5, ld(8, "w") + ld(9, std::string(300, '\x01')));

// Both arguments are dimensions already encoded. The rewrite drops the value_info entry at the
// end, so the expected models are written out without it.
std::string yolox_graph(const std::string& in_dims, const std::string& out_dims) {
  return NODE + ld(2, "main") + WEIGHTS + ld(11, value_info("images", in_dims)) +
         ld(12, value_info("output", out_dims)) + ld(13, value_info("mid", dim(1) + dim(9)));
}

// Other exception types pass through and fail the test; a call that succeeds yields "no error",
// which matches no expected text.
std::string reshape_error(const std::string& model, int height, int width) {
  try {
    with_input_size(model, height, width);
  } catch (const OnnxReshapeError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ProtobufCodec, VarintsEncodeShortestAndReadBack) {
  // 127 and 128 lie on either side of the one-byte limit, and 8400 is 65 · 128 + 80, hence 0xD0
  // then 0x41.
  const std::vector<std::pair<unsigned long long, std::string>> cases = {
      {0, bytes({0x00})},           {127, bytes({0x7F})},         {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},   {8400, bytes({0xD0, 0x41})},  {1ull << 63, v(1ull << 63)},
  };
  for (const auto& [value, encoded] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(detail::varint(value), encoded);
    const auto read = detail::read_varint(encoded, 0);
    EXPECT_TRUE(read.value == value);
    EXPECT_EQ(read.next, encoded.size());
  }
  // Redundant high zero groups are accepted on reading.
  const auto padded = detail::read_varint(bytes({0x80, 0x00}), 0);
  EXPECT_TRUE(padded.value == 0);
  EXPECT_EQ(padded.next, 2u);
}

TEST(ProtobufCodec, TenByteVarintsKeepAllSeventyBits) {
  std::string ten(9, '\xFF');
  ten.push_back('\x7F');
  const auto read = detail::read_varint(ten, 0);
  EXPECT_TRUE(read.value == ((static_cast<detail::Varint>(1) << 70) - 1));
  EXPECT_EQ(read.next, 10u);

  // As a length prefix it can never fit.
  try {
    // Cut to 64 bits, this length would be all ones, and adding the payload's start at 11 would
    // wrap round to 10, inside the message. The bounds check has to work on the full value.
    const std::string message = bytes({0x0A}) + ten + "abc";
    FieldWalk walk(message);
    walk.next();
    FAIL() << "no error";
  } catch (const OnnxReshapeError& e) {
    EXPECT_STREQ(e.what(), "Feld reicht über das Ende hinaus");
  }

  // An eleventh byte is never read.
  for (const std::string& run : {std::string(10, '\xFF'), std::string(10, '\xFF') + '\x01'}) {
    try {
      detail::read_varint(run, 0);
      FAIL() << "no error";
    } catch (const OnnxReshapeError& e) {
      EXPECT_STREQ(e.what(), "defekter Varint");
    }
  }
  // Data that ends before the tenth byte is a different failure, std::out_of_range, which
  // with_input_size reports as a truncated model.
  EXPECT_THROW(detail::read_varint(bytes({0x80}), 0), std::out_of_range);
  EXPECT_THROW(detail::read_varint("", 0), std::out_of_range);
}

std::vector<Field> walk_all(const std::string& message) {
  std::vector<Field> out;
  FieldWalk walk(message);
  while (auto f = walk.next()) out.push_back(*f);
  return out;
}

TEST(ProtobufCodec, WalkHandsOutFieldRecords) {
  struct Case {
    const char* name;
    std::string message;
    // A record holds number, wire type, and the offsets of tag, payload and end in the whole
    // message. In 0A 03 08 80 03 the payload runs from 2 up to, not including, 5.
    std::vector<Field> fields;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"varint", bytes({0x08, 0x96, 0x01}), {{1, 0, 0, 1, 3}}},
      {"bytes", bytes({0x0A, 0x03, 0x08, 0x80, 0x03}), {{1, 2, 0, 2, 5}}},
      {"field number 0", bytes({0x00, 0x05}), {{0, 0, 0, 1, 2}}},
      {"fixed32 at the end", bytes({0x15, 1, 2, 3, 4}), {{2, 5, 0, 1, 5}}},
      {"fixed64 then bytes", bytes({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 0x00}),
       {{3, 1, 0, 1, 9}, {4, 2, 9, 11, 11}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_all(c.message), c.fields);
  }
}

TEST(ProtobufCodec, MalformedFieldsFailWhenTheWalkReachesThem) {
  // Either bytes are missing, such as one of a fixed32's four, or the tag's low three bits name a
  // type that is refused: 0x1B is 3 · 8 + 3, field 3 of type 3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bytes({0x15, 1, 2, 3}), "Feld reicht über das Ende hinaus"},
      {bytes({0x11, 1, 2, 3, 4, 5, 6, 7}), "Feld reicht über das Ende hinaus"},
      {bytes({0x0A, 0x04, 1, 2, 3}), "Feld reicht über das Ende hinaus"},
      {bytes({0x1B}), "unbekannter Feldtyp 3"},
      {bytes({0x0C}), "unbekannter Feldtyp 4"},
      {bytes({0x0E}), "unbekannter Feldtyp 6"},
      {bytes({0x0F}), "unbekannter Feldtyp 7"},
  };
  for (const auto& [bad, text] : cases) {
    SCOPED_TRACE(text);
    // A good field first: it is handed out before the bad one fails.
    const std::string message = bytes({0x08, 0x01}) + bad;
    FieldWalk walk(message);
    ASSERT_TRUE(walk.next().has_value());
    try {
      walk.next();
      FAIL() << "no error";
    } catch (const OnnxReshapeError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  // 0x88 announces another byte and none follows, so the tag itself is cut. The walk lets
  // std::out_of_range through here.
  const std::string cut_message = bytes({0x08, 0x01, 0x88});
  FieldWalk cut(cut_message);
  ASSERT_TRUE(cut.next().has_value());
  EXPECT_THROW(cut.next(), std::out_of_range);
}

TEST(ProtobufCodec, BytesFieldWritesTagLengthPayload) {
  EXPECT_EQ(detail::bytes_field(7, ""), bytes({0x3A, 0x00}));
  EXPECT_EQ(detail::bytes_field(1, bytes({0x08, 0x80, 0x03})), bytes({0x0A, 0x03, 0x08, 0x80, 0x03}));
  EXPECT_EQ(detail::bytes_field(1, std::string(200, 'x')).substr(0, 3), bytes({0x0A, 0xC8, 0x01}));
}

TEST(ModelRewrite, SetsInputAndAnchorsAndCopiesEverythingElse) {
  const std::string model = model_of(yolox_graph(dim(1) + dim(3) + dim(640) + dim(640),
                                                 dim(1) + dim(8400) + dim(85)));
  // The anchor number is the sum of the cells in grids of 8, 16 and 32 pixels: 48 · 80 + 24 · 40 +
  // 12 · 20 = 5040 for 384×640. The entry "mid" is gone.
  const std::string expected = model_of(NODE + ld(2, "main") + WEIGHTS +
                                        ld(11, value_info("images", dim(1) + dim(3) + dim(384) + dim(640))) +
                                        ld(12, value_info("output", dim(1) + dim(5040) + dim(85))));
  EXPECT_EQ(with_input_size(model, 384, 640), expected);
  // The same size again writes the same dimensions; value_info goes either way.
  EXPECT_EQ(with_input_size(model, 640, 640),
            model_of(NODE + ld(2, "main") + WEIGHTS +
                     ld(11, value_info("images", dim(1) + dim(3) + dim(640) + dim(640))) +
                     ld(12, value_info("output", dim(1) + dim(8400) + dim(85)))));
  // The documented byte forms of rewritten Dimensions.
  EXPECT_NE(expected.find(bytes({0x0A, 0x03, 0x08, 0x80, 0x03})), std::string::npos);
  EXPECT_NE(with_input_size(model, 640, 640).find(bytes({0x0A, 0x03, 0x08, 0xD0, 0x41})), std::string::npos);
}

TEST(ModelRewrite, SymbolicSidesBecomeFixedAndTheBatchStays) {
  const std::string model =
      model_of(yolox_graph(sym("batch") + dim(3) + sym("height") + sym("width"), sym("batch") + sym("n") + dim(85)));
  // The sides change from a name to a number, so the field inside each Dimension changes too. The
  // named anchor dimension becomes 52 · 52 + 26 · 26 + 13 · 13 = 3549.
  const std::string expected = model_of(NODE + ld(2, "main") + WEIGHTS +
                                        ld(11, value_info("images", sym("batch") + dim(3) + dim(416) + dim(416))) +
                                        ld(12, value_info("output", sym("batch") + dim(3549) + dim(85))));
  EXPECT_EQ(with_input_size(model, 416, 416), expected);
}

TEST(ModelRewrite, OnlyTheFirstGraphIsRewritten) {
  const std::string graph = yolox_graph(dim(1) + dim(3) + dim(640) + dim(640), dim(1) + dim(8400) + dim(85));
  const std::string model = vi(1, 7) + ld(7, graph) + ld(7, graph);
  // Although the size stays the same, a rewritten graph would have lost its value_info, so an
  // identical tail shows that the second one was copied as it was.
  const std::string rewritten = with_input_size(model, 640, 640);
  EXPECT_EQ(rewritten.substr(rewritten.size() - ld(7, graph).size()), ld(7, graph));
}

// Some cases also fix the order of the checks: "garbage" still yields the size message, and a bad
// wire type is reported before the missing output. Zero and -32 are multiples of 32 but are
// refused all the same. The messages give width×height, the reverse of the argument order.
TEST(ModelRewrite, RejectsWhatIsNotTheExpectedModel) {
  const std::string in4 = dim(1) + dim(3) + dim(640) + dim(640);
  const std::string out3 = dim(1) + dim(8400) + dim(85);
  const std::string good = model_of(yolox_graph(in4, out3));
  struct Case {
    const char* name;
    std::string model;
    int height, width;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"zero width", good, 640, 0, "Größe 0×640 ist nicht durch 32 teilbar"},
      {"height not on the grid", good, 360, 640, "Größe 640×360 ist nicht durch 32 teilbar"},
      {"negative", "garbage", -32, 64, "Größe 64×-32 ist nicht durch 32 teilbar"},
      {"empty model", "", 640, 640, "Feld 7 fehlt"},
      {"graph not length-delimited", vi(1, 7) + vi(7, 3), 640, 640, "Feld 7 fehlt"},
      {"input of three dims", model_of(yolox_graph(dim(3) + dim(640) + dim(640), out3)), 640, 640,
       "3 Dimensionen statt 4"},
      {"output of two dims", model_of(yolox_graph(in4, dim(8400) + dim(85))), 640, 640, "2 Dimensionen statt 3"},
      {"two inputs", model_of(ld(11, value_info("a", in4)) + ld(11, value_info("b", in4)) + ld(12, value_info("o", out3))),
       640, 640, "erwartet 1 Eingang/1 Ausgang, gefunden 2/1"},
      {"no output", model_of(ld(11, value_info("a", in4))), 640, 640, "erwartet 1 Eingang/1 Ausgang, gefunden 1/0"},
      {"input without type", model_of(ld(11, ld(1, "a")) + ld(12, value_info("o", out3))), 640, 640, "Feld 2 fehlt"},
      {"sequence type", model_of(ld(11, ld(1, "a") + ld(2, ld(4, ""))) + ld(12, value_info("o", out3))), 640, 640,
       "Feld 1 fehlt"},
      {"tensor without shape", model_of(ld(11, ld(1, "a") + ld(2, ld(1, vi(1, 1)))) + ld(12, value_info("o", out3))),
       640, 640, "Feld 2 fehlt"},
      {"cut inside the graph", good.substr(0, good.size() / 2), 640, 640, "Feld reicht über das Ende hinaus"},
      {"bad wire type in the graph", model_of(bytes({0x1B}) + ld(11, value_info("a", in4))), 640, 640,
       "unbekannter Feldtyp 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reshape_error(c.model, c.height, c.width), c.text);
  }
}

TEST(ModelRewrite, AVarintCutOffReportsATruncatedModelWithItsCause) {
  const std::string in4 = dim(1) + dim(3) + dim(640) + dim(640);
  const std::string out3 = dim(1) + dim(8400) + dim(85);
  // In the second case ld makes the outer lengths fit, so the varint runs out at the end of the
  // shape, not of the model. Reading on would take the following bytes as part of the length and
  // end in another message.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"tag without its value at the top", model_of(yolox_graph(in4, out3)) + bytes({0x08})},
      {"length prefix cut inside a shape", model_of(yolox_graph(in4 + bytes({0x0A, 0x80}), out3))},
  };
  for (const auto& [name, model] : cases) {
    SCOPED_TRACE(name);
    try {
      with_input_size(model, 640, 640);
      ADD_FAILURE() << "no error";
    } catch (const OnnxReshapeError& e) {
      EXPECT_STREQ(e.what(), "Modelldatei ist abgeschnitten");
      // The cast succeeds only if the thrown object also derives from std::nested_exception, as
      // std::throw_with_nested arranges; a plain throw gives null.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      ASSERT_NE(nested, nullptr);
      EXPECT_THROW(nested->rethrow_nested(), std::out_of_range);
    }
  }
}

TEST(ModelRewrite, AnchorCounts) {
  // A 32×32 square holds 16 + 4 + 1 = 21 cells; 1280×1280 is 1600 such squares, hence 33600.
  EXPECT_EQ(anchor_count(32, 32), 21);
  EXPECT_EQ(anchor_count(640, 640), 8400);
  EXPECT_EQ(anchor_count(384, 640), 5040);
  EXPECT_EQ(anchor_count(1280, 1280), 33600);
}

}  // namespace
}  // namespace vandrell
