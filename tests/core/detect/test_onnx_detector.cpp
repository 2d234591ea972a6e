/*
 * Covers the YOLOX detector from the choice of input size to the finished boxes. The Net tests use
 * fake sessions: an image goes through preprocess, run and decoding with outputs written by hand,
 * so the boxes can be worked out on paper. The engine tests check which providers are asked for,
 * when for_frame opens a sized session or returns the engine itself, and which sessions the cache
 * drops. Tests on the NanoEngine fixture use a real model and are skipped when its file is absent.
 */
#include "detect/onnx_detector.h"

#include "detect/onnx_reshape.h"
#include "services/detection_choices.h"
#include "support/fake_runtimes.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace vandrell {
namespace {

using testing::CountingOnnxRuntime;
using testing::FakeOnnxRuntime;
using testing::FakeSession;

TEST(FrameInputSize, FollowsTheAspectClassAndPreset) {
  // InputSize is height first, so 1920 × 1080 at "fast" gives {384, 640}; each side is a multiple
  // of 32, the coarsest stride.
  struct Case {
    int width, height;
    const char* quality;
    InputSize size;
  };
  // Presets are matched with case: "Fast" and the empty string fall back to "normal". Long shapes
  // stop at a limit, as 10000 × 1000 gets the same size as 6000 × 1000. Zero sides still give a
  // usable size: 0 × 0 counts as square, 0 × 500 as extremely tall.
  const std::vector<Case> cases = {
      {1920, 1080, "fast", {384, 640}},     {1920, 1080, "normal", {480, 864}},
      {1920, 1080, "accurate", {736, 1280}}, {1080, 1920, "fast", {640, 384}},
      {1080, 1920, "normal", {864, 480}},    {1080, 1920, "accurate", {1280, 736}},
      {4000, 3000, "fast", {480, 640}},      {4000, 3000, "normal", {576, 768}},
      {4000, 3000, "accurate", {832, 1120}}, {1920, 1200, "normal", {544, 800}},
      {2560, 1080, "normal", {448, 992}},    {3840, 1920, "normal", {480, 928}},
      {3840, 1920, "accurate", {704, 1376}}, {6000, 1000, "normal", {320, 1280}},
      {960, 540, "normal", {480, 864}},      {1000, 1000, "fast", {640, 640}},
      {100, 100, "normal", {640, 640}},      {1, 1, "accurate", {960, 960}},
      {0, 0, "normal", {640, 640}},          {0, 500, "normal", {1280, 320}},
      {10000, 1000, "normal", {320, 1280}},  {1100, 1000, "normal", {640, 640}},
      {1250, 1000, "normal", {576, 736}},    {1920, 1080, "Normal", {480, 864}},
      {1920, 1080, "", {480, 864}},          {1920, 1080, "Fast", {480, 864}},
      {6000, 1000, "fast", {160, 640}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.quality);
    EXPECT_EQ(frame_input_size(c.width, c.height, c.quality), c.size);
  }
}

// A fake session's output: `rows` × 85 zeros, batch 1.
FloatTensor empty_output(int rows) {
  // Each row is four box numbers, the objectness and 80 class scores, which makes 85.
  return {{1, rows, 85}, std::vector<float>(static_cast<size_t>(rows) * 85, 0.0f)};
}

// The input shape is batch, channels, height, width. An empty run is enough for tests that read
// only the grid, the providers or the result of preprocess.
std::shared_ptr<detail::Net> fake_net(int height, int width, FakeSession::RunFn run = {},
                                      std::vector<std::string> providers = {CPU_PROVIDER}) {
  return std::make_shared<detail::Net>(
      std::make_unique<FakeSession>(std::vector<int64_t>{1, 3, height, width}, providers, std::move(run)));
}

// The rows go through stride 8, then 16, then 32: 640 × 640 gives 80 × 80 + 40 × 40 + 20 × 20 =
// 6400 + 1600 + 400 = 8400. Within a stride x runs fastest. Decoding finds a row's place in the
// picture from this table, so another order would move the boxes without an error.
TEST(YoloxNet, GridRowsFollowTheOutputOrder) {
  const auto net = fake_net(640, 640);
  ASSERT_EQ(net->rows(), 8400);
  const auto cell = [&](int row) {
    return std::array<float, 3>{net->grids()[2 * row], net->grids()[2 * row + 1], net->strides()[row]};
  };
  using Cell = std::array<float, 3>;
  EXPECT_EQ(cell(0), (Cell{0, 0, 8}));
  EXPECT_EQ(cell(79), (Cell{79, 0, 8}));
  EXPECT_EQ(cell(80), (Cell{0, 1, 8}));
  EXPECT_EQ(cell(6399), (Cell{79, 79, 8}));
  EXPECT_EQ(cell(6400), (Cell{0, 0, 16}));
  EXPECT_EQ(cell(8000), (Cell{0, 0, 32}));
  EXPECT_EQ(cell(8399), (Cell{19, 19, 32}));
  // 48 × 80 + 24 × 40 + 12 × 20 = 3840 + 960 + 240.
  EXPECT_EQ(fake_net(384, 640)->rows(), 5040);
  EXPECT_EQ(fake_net(384, 640)->rows(), anchor_count(384, 640));
}

TEST(YoloxNet, NeedsAFixedFourDimensionalInput) {
  // In turn: height and width left open, a dimension short, a height of zero, no dimensions, and a
  // height of 2^40, which a 32-bit int cannot hold. No grid can be laid out for any of them.
  for (const std::vector<int64_t>& shape :
       {std::vector<int64_t>{1, 3, -1, -1}, {1, 3, 640}, {1, 3, 0, 640}, {}, {1, 3, 1LL << 40, 640}}) {
    EXPECT_THROW(detail::Net(std::make_unique<FakeSession>(shape, std::vector<std::string>{CPU_PROVIDER})),
                 ModelFormatError);
  }
}

TEST(YoloxNet, UsesGpuOnlyWhenDirectMlRunsFirst) {
  EXPECT_TRUE(fake_net(640, 640, {}, {DML_PROVIDER, CPU_PROVIDER})->uses_gpu());
  EXPECT_FALSE(fake_net(640, 640, {}, {CPU_PROVIDER})->uses_gpu());
  EXPECT_FALSE(fake_net(640, 640, {}, {CPU_PROVIDER, DML_PROVIDER})->uses_gpu());
  EXPECT_FALSE(fake_net(640, 640, {}, {})->uses_gpu());
}

TEST(YoloxNet, LetterboxesIntoTheTopLeftCorner) {
  struct Case {
    int width, height;  // of the image
    int net_h, net_w;
    double ratio;
    int nw, nh;
  };
  // The ratio is the smaller of net width / image width and net height / image height: 640 / 1920
  // = 1/3 is below 640 / 1080, and 1080 / 3 gives 360 rows. The 1 × 5000 image has ratio 640 /
  // 5000 = 0.128; its width would round to 0 and is kept at one column.
  const std::vector<Case> cases = {
      {1920, 1080, 640, 640, 1.0 / 3, 640, 360},
      {1920, 1080, 384, 640, 1.0 / 3, 640, 360},
      {1280, 5, 640, 640, 0.5, 640, 2},  // 2.5 rounds to 2
      {1280, 7, 640, 640, 0.5, 640, 4},  // 3.5 rounds to 4
      {1280, 1, 640, 640, 0.5, 640, 1},  // 0.5 would round to 0: kept at one row
      {1, 5000, 640, 640, 0.128, 1, 640},
      {64, 32, 32, 64, 1.0, 64, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto net = fake_net(c.net_h, c.net_w);
    // Exposed as usual: a dark picture would be brightened for the network.
    cv::Mat image(c.height, c.width, CV_8UC3, cv::Scalar(110, 160, 210));
    const auto blob = net->preprocess(image);
    EXPECT_DOUBLE_EQ(blob.ratio, c.ratio);
    ASSERT_EQ(blob.values.size(), 3u * c.net_h * c.net_w);
    for (int ch = 0; ch < 3; ++ch) {
      const float* plane = blob.values.data() + static_cast<size_t>(ch) * c.net_h * c.net_w;
      const float inside = 110.0f + 50.0f * ch;  // B, G, R in their own order
      EXPECT_EQ(plane[0], inside);
      // The last pixel of the resized image, then the first one below it and the first one to its
      // right: together they fix nh and nw exactly. 114 is the grey of the padding.
      EXPECT_EQ(plane[static_cast<size_t>(c.nh - 1) * c.net_w + c.nw - 1], inside);
      if (c.nh < c.net_h) {
        EXPECT_EQ(plane[static_cast<size_t>(c.nh) * c.net_w], 114.0f);
      }
      if (c.nw < c.net_w) {
        EXPECT_EQ(plane[c.nw], 114.0f);
      }
      // The last corner is padding unless the image fills both sides, as 64 × 32 does on a net 32
      // high and 64 wide.
      EXPECT_EQ(plane[static_cast<size_t>(c.net_h) * c.net_w - 1], c.nh == c.net_h && c.nw == c.net_w ? inside : 114.0f);
    }
  }

  // At the input's own size the tensor holds the pixels as they are.
  const auto net = fake_net(32, 32);
  cv::Mat image(32, 32, CV_8UC3);
  // The upper bound is exclusive, so the values cover 0 to 255. Exact equality below then rules
  // out scaling to 0..1, a swap of channels and smoothing by the resize.
  cv::randu(image, 0, 256);
  const auto blob = net->preprocess(image);
  EXPECT_EQ(blob.ratio, 1.0);
  for (int ch = 0; ch < 3; ++ch)
    for (int r = 0; r < 32; ++r)
      for (int c = 0; c < 32; ++c)
        ASSERT_EQ(blob.values[(ch * 32 + r) * 32 + c], image.at<cv::Vec3b>(r, c)[ch]);
}

TEST(YoloxNet, RejectsAnOutputOfAnotherShape) {
  // In turn: rows missing, a column missing, no batch dimension, and a right shape with only 100
  // values behind it, which a check of the shape alone would let through to be read past its end.
  const std::vector<FloatTensor> wrong = {
      empty_output(8000),
      {{1, 8400, 84}, std::vector<float>(8400 * 84)},
      {{8400, 85}, std::vector<float>(8400 * 85)},
      {{1, 8400, 85}, std::vector<float>(100)},
  };
  cv::Mat image(64, 64, CV_8UC3, cv::Scalar::all(0));
  for (const auto& output : wrong) {
    const auto net = fake_net(640, 640, [&](auto&&...) { return output; });
    EXPECT_THROW(net->run(net->preprocess(image)), ModelFormatError);
    EXPECT_THROW(detail::detect(*net, image, 0.0, std::nullopt), ModelFormatError);
  }
}

TEST(YoloxNet, OneInferenceAtATimePerSession) {
  std::mutex m;
  // A variable named cv does not hide the namespace in cv::Mat further down, because lookup of a
  // name before :: ignores variables.
  std::condition_variable cv;
  int inside = 0;
  int most = 0;
  // Each run waits for company: on one session none may come within a while,
  // on two they meet, however late the second thread starts.
  std::chrono::milliseconds wait_for_company(300);
  // Counts the runs inside at the same moment. wait_for gives up the mutex while it waits, so a
  // second run could enter here; if it does not, the Net itself keeps it out.
  const FakeSession::RunFn run = [&](auto&&...) {
    std::unique_lock lock(m);
    most = std::max(most, ++inside);
    cv.notify_all();
    // Met once is enough: the other run may already have left.
    cv.wait_for(lock, wait_for_company, [&] { return most > 1; });
    --inside;
    // A 32 × 32 input has 16 + 4 + 1 = 21 rows, so run accepts the shape.
    return empty_output(21);
  };
  const cv::Mat image(32, 32, CV_8UC3, cv::Scalar::all(0));
  const auto shared = fake_net(32, 32, run);
  {
    std::jthread a([&] { shared->run(shared->preprocess(image)); });
    std::jthread b([&] { shared->run(shared->preprocess(image)); });
  }
  // Leaving the block has joined both threads, so most can be read without the lock.
  EXPECT_EQ(most, 1);

  most = 0;
  // Changed only while no thread runs. The long limit costs nothing when the runs meet, as the
  // wait ends as soon as most reaches 2.
  wait_for_company = std::chrono::milliseconds(60000);
  const auto other = fake_net(32, 32, run);
  {
    std::jthread a([&] { shared->run(shared->preprocess(image)); });
    std::jthread b([&] { other->run(other->preprocess(image)); });
  }
  EXPECT_EQ(most, 2);
}

// nms returns indices into its input, strongest first, so {1, 2} names A and B. In the second case
// the boxes share 45 of 100, which is 0.45: only an overlap above the limit removes a box.
TEST(YoloxSuppression, KeepsTheStrongerOfOverlappingBoxes) {
  using detail::Corners;
  // C, A, B: A wins, B overlaps it by 50/150 and stays, C by 90/110 and goes.
  EXPECT_EQ(detail::nms({Corners{1, 0, 11, 10}, Corners{0, 0, 10, 10}, Corners{5, 0, 15, 10}}, {0.7f, 0.9f, 0.8f}, 0.45),
            (std::vector<int>{1, 2}));
  // An overlap of exactly 0.45 is not above the limit.
  EXPECT_EQ(detail::nms({Corners{0, 0, 10, 10}, Corners{0, 0, 9, 5}}, {0.9f, 0.8f}, 0.45), (std::vector<int>{0, 1}));
  // Boxes without area do not divide zero by zero.
  EXPECT_EQ(detail::nms({Corners{3, 3, 3, 3}, Corners{3, 3, 3, 3}}, {0.5f, 0.6f}, 0.45), (std::vector<int>{1, 0}));
  EXPECT_TRUE(detail::nms({}, {}, 0.45).empty());
}

// A 640 × 640 fake network whose output holds the given rows.
struct FakeOutput {
  std::vector<std::pair<int, std::array<float, 85>>> rows;
  int runs = 0;
  std::shared_ptr<detail::Net> net() {
    // The session keeps this, not a copy, so the FakeOutput must stay where it is for as long as
    // its net runs. runs is counted without a lock, for one thread at a time.
    return fake_net(640, 640, [this](auto&&...) {
      ++runs;
      FloatTensor out = empty_output(8400);
      for (const auto& [index, values] : rows) std::copy(values.begin(), values.end(), out.values.begin() + index * 85);
      return out;
    });
  }
};

// Values as the network gives them: dx and dy in cells from the row's grid cell, width and height
// as logarithms of cells. A class score goes to 5 + its number, behind the box and the objectness.
std::array<float, 85> row(float dx, float dy, float log_w, float log_h, float objectness,
                          std::initializer_list<std::pair<int, float>> classes) {
  std::array<float, 85> r{};
  r[0] = dx;
  r[1] = dy;
  r[2] = log_w;
  r[3] = log_h;
  r[4] = objectness;
  for (const auto& [coco, p] : classes) r[5 + coco] = p;
  return r;
}

TEST(YoloxDecode, WorkedExampleAndThresholds) {
  FakeOutput output;
  // Row 1610 is 20 × 80 + 10, cell (10, 20) at stride 8. The centre is (10.5 × 8, 20.25 × 8) =
  // (84, 162) and the size 4 × 8 by 8 × 8, giving corners 68, 130, 100, 194. The 1280 × 720 image
  // was halved for the network, so dividing by 0.5 gives 136, 260, 200, 388.
  output.rows = {{1610, row(0.5f, 0.25f, std::log(4.0f), std::log(8.0f), 0.9f, {{0, 0.8f}})}};
  const auto net = output.net();
  const cv::Mat image(720, 1280, CV_8UC3, cv::Scalar::all(0));

  const auto found = detail::detect(*net, image, 0.5, std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  // The score is multiplied as float and only then widened; 0.8 × 0.9 worked out in double would
  // be a slightly different number.
  EXPECT_EQ(found[0], (Detection{1, "person", static_cast<double>(0.8f * 0.9f), Box{136, 260, 200, 388}}));
  EXPECT_TRUE(detail::detect(*net, image, 0.75, std::nullopt).empty());  // objectness passes, 0.72 does not

  FakeOutput edge;
  edge.rows = {{1610, row(0.5f, 0.25f, std::log(4.0f), std::log(8.0f), 0.5f, {{0, 1.0f}})}};
  // A score equal to the threshold counts: 0.5 × 1.0 is exact in binary, so this tests the limit
  // itself.
  EXPECT_EQ(detail::detect(*edge.net(), image, 0.5, std::nullopt).size(), 1u);
}

TEST(YoloxDecode, ClassesOrderAndFilter) {
  FakeOutput output;
  // One object scored for person, bicycle, motorcycle, car and truck.
  output.rows = {{1610, row(0.5f, 0.5f, std::log(4.0f), std::log(4.0f), 1.0f,
                            {{0, 0.9f}, {1, 0.8f}, {3, 0.7f}, {2, 0.6f}, {7, 0.95f}, {4, 0.99f}})}};
  const auto net = output.net();
  const cv::Mat image(640, 640, CV_8UC3, cv::Scalar::all(0));
  // The scores belong to one box, so suppression must work per network class: otherwise the
  // strongest would remove the rest, and bicycle and motorcycle, both reported as bike, could not
  // both stay.
  const auto names = [&](const ClassFilter& filter) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& d : detail::detect(*net, image, 0.5, filter)) out.emplace_back(d.class_id, d.class_name);
    return out;
  };
  using Names = std::vector<std::pair<int, std::string>>;
  // Class 4 has the highest score but is not a reported class and disappears. The result is
  // grouped by reported class, not sorted by score: truck at 0.95 comes after motorcycle at 0.7.
  EXPECT_EQ(names(std::nullopt),
            (Names{{1, "person"}, {3, "bike"}, {3, "bike"}, {2, "vehicle"}, {2, "vehicle"}}));
  EXPECT_EQ(names(std::set<std::string>{"vehicle"}), (Names{{2, "vehicle"}, {2, "vehicle"}}));
  const int before = output.runs;
  // An empty set lets no class through, whereas nullopt filters nothing.
  EXPECT_TRUE(names(std::set<std::string>{}).empty());
  EXPECT_EQ(output.runs, before + 1);  // the network still ran
}

TEST(YoloxDecode, BoxesAreRoundedHalfToEvenAndKeptInsideTheImage) {
  struct Case {
    const char* name;
    int width, height;
    float dx;  // in cells of stride 8, column 0 of row 0
    float log_w;
    std::optional<std::pair<int, int>> x;  // x1, x2; nullopt: dropped
  };
  // The centre is dx × 8 and the width exp(log_w) × 8 in network pixels: 14.5 with width 8 gives
  // 10.5 and 18.5. The third case is 0.4 wide around 20; 19.8 and 20.2 both round to 20, no width
  // is left and the box is dropped. The last one lies wholly left of the image and goes too, while
  // the one on the right keeps the last column.
  const std::vector<Case> cases = {
      {"10.5 and 18.5 go down", 640, 640, 14.5f / 8, 0.0f, std::pair{10, 18}},
      {"11.5 and 19.5 go up", 640, 640, 15.5f / 8, 0.0f, std::pair{12, 20}},
      {"corners that coincide", 640, 640, 20.0f / 8, std::log(0.05f), std::nullopt},
      // 1280 wide, ratio 0.5: corners 1285.2 and 1300 become a strip at the edge.
      {"beyond the right edge", 1280, 720, 646.3f / 8, std::log(7.4f / 8), std::pair{1279, 1280}},
      {"beyond the left edge", 1280, 720, -10.0f, 0.0f, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOutput output;
    output.rows = {{0, row(c.dx, 2.0f, c.log_w, std::log(4.0f), 0.9f, {{0, 1.0f}})}};
    const cv::Mat image(c.height, c.width, CV_8UC3, cv::Scalar::all(0));
    const auto found = detail::detect(*output.net(), image, 0.5, std::nullopt);
    if (!c.x) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bbox.x1, c.x->first);
    EXPECT_EQ(found[0].bbox.x2, c.x->second);
  }

  // Non-finite network values never reach a pixel.
  FakeOutput wild;
  // exp(200) is far beyond the range of a float; the NaN stands once for a position and once for
  // an objectness.
  wild.rows = {{0, row(0, 0, 200.0f, 200.0f, 1.0f, {{0, 1.0f}})},
               {1, row(std::nanf(""), 0, 0, 0, 1.0f, {{0, 1.0f}})},
               {2, row(0, 0, 0, 0, std::nanf(""), {{0, 1.0f}})}};
  const cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(0));
  // Dropping such a row is as good as clamping it: the loop checks only what comes back.
  for (const auto& d : detail::detect(*wild.net(), image, 0.5, std::nullopt)) {
    EXPECT_GE(d.bbox.x1, 0);
    EXPECT_LE(d.bbox.x2, 640);
    EXPECT_LT(d.bbox.y1, d.bbox.y2);
  }
}

TEST(YoloxDecode, EmptyImagesRunNothing) {
  FakeOutput output;
  const auto net = output.net();
  EXPECT_TRUE(detail::detect(*net, cv::Mat(), 0.5, std::nullopt).empty());
  EXPECT_TRUE(detail::detect(*net, cv::Mat(0, 10, CV_8UC3), 0.5, std::nullopt).empty());
  EXPECT_EQ(output.runs, 0);
}

// A minimal model the rewrite accepts, for engines on fake sessions.
std::filesystem::path write_tiny_model(const QTemporaryDir& dir) {
  // Writes one length-delimited protobuf field: tag, length, payload. Tag and length take one byte
  // each, which holds for field numbers up to 15 and payloads up to 127 bytes; the whole graph
  // here is 47 bytes.
  const auto ld = [](int number, const std::string& payload) {
    return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(payload.size()) + payload;
  };
  const auto dim = [&](int value) { return ld(1, std::string("\x08", 1) + detail::varint(value)); };
  const auto info = [&](const std::string& dims) { return ld(2, ld(1, ld(2, dims))); };
  // In ONNX, field 11 of a graph is an input and 12 an output; 7 below is the model's graph.
  const std::string graph = ld(11, info(dim(1) + dim(3) + dim(640) + dim(640))) + ld(12, info(dim(1) + dim(8400) + dim(85)));
  const std::filesystem::path path = dir.filePath("yolox_s.onnx").toStdString();
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary) << ld(7, graph);
  return path;
}

TEST(OnnxEngine, ProviderChoice) {
  QTemporaryDir dir;
  const auto model = write_tiny_model(dir);
  struct Case {
    const char* name;
    std::vector<std::string> available;
    std::vector<std::string> active;  // empty: what was asked for
    bool prefer_gpu;
    std::vector<std::string> requested;
    int provider_queries;
    bool uses_gpu;
  };
  // The last case shows that uses_gpu goes by the providers the session reports, not by the
  // request. The runtime is asked what it offers only when the GPU is wanted.
  const std::vector<Case> cases = {
      {"DirectML there and wanted", {DML_PROVIDER, CPU_PROVIDER}, {}, true, {DML_PROVIDER, CPU_PROVIDER}, 1, true},
      {"DirectML there, processor wanted", {DML_PROVIDER, CPU_PROVIDER}, {}, false, {CPU_PROVIDER}, 0, false},
      {"no DirectML", {CPU_PROVIDER}, {}, true, {CPU_PROVIDER}, 1, false},
      {"DirectML taken but unused", {DML_PROVIDER, CPU_PROVIDER}, {CPU_PROVIDER}, true, {DML_PROVIDER, CPU_PROVIDER}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_shared<FakeOnnxRuntime>();
    runtime->available = c.available;
    runtime->active = c.active;
    const auto engine = std::make_shared<OnnxDetectionEngine>(model, c.prefer_gpu, runtime);
    EXPECT_EQ(runtime->provider_queries, c.provider_queries);
    ASSERT_EQ(runtime->requested.size(), 1u);
    EXPECT_EQ(runtime->requested[0], c.requested);
    EXPECT_EQ(engine->uses_gpu(), c.uses_gpu);
    EXPECT_TRUE(engine->is_ready());
    EXPECT_EQ(engine->input_size(), (InputSize{640, 640}));
    // Sized sessions get the same providers.
    const auto view = engine->for_frame(1920, 1080, "normal");
    // 1920 × 1080 at "normal" needs 480 × 864, not the model's 640 × 640, so a second session is
    // opened.
    ASSERT_EQ(runtime->requested.size(), 2u);
    EXPECT_EQ(runtime->requested[1], c.requested);
  }
}

TEST(OnnxEngine, MissingModelFailsBeforeTheRuntimeIsAsked) {
  QTemporaryDir dir;
  auto runtime = std::make_shared<FakeOnnxRuntime>();
  const std::filesystem::path missing = dir.filePath("yolox/yolox_s.onnx").toStdString();
  try {
    OnnxDetectionEngine engine(missing, true, runtime);
    FAIL() << "no error";
  } catch (const OnnxModelNotFoundError& e) {
    EXPECT_EQ(e.what(), missing.string());
  }
  EXPECT_EQ(runtime->provider_queries, 0);
  EXPECT_EQ(runtime->opens, 0);
}

TEST(OnnxEngine, SquareFramesUseTheModelsOwnSession) {
  QTemporaryDir dir;
  auto runtime = std::make_shared<FakeOnnxRuntime>();
  const auto engine = std::make_shared<OnnxDetectionEngine>(write_tiny_model(dir), false, runtime);
  // Both presets give 640 × 640 for a square, the model's own size, so for_frame returns the very
  // same engine and opens nothing. "accurate" asks for 960 × 960.
  for (const char* quality : {"fast", "normal"}) EXPECT_EQ(engine->for_frame(1000, 1000, quality), engine);
  EXPECT_EQ(runtime->opens, 1);
  const auto accurate = engine->for_frame(1000, 1000, "accurate");
  EXPECT_NE(accurate, engine);
  EXPECT_TRUE(accurate->is_ready());
  EXPECT_EQ(runtime->opens, 2);
  // Asked again, a view answers as its engine does.
  EXPECT_EQ(accurate->for_frame(1000, 1000, "normal"), engine);
}

// The real model and runtime: engines on yolox_nano (416 × 416).
class NanoEngine : public ::testing::Test {
 protected:
  // A skip here also skips the test body, so the tests can use the members without a null check.
  void SetUp() override {
    const auto model = vandrell::testing::shared_file("models/yolox/yolox_nano.onnx");
    if (!model) GTEST_SKIP() << "needs models/yolox/yolox_nano.onnx";
    model_ = *model;
    runtime_ = std::make_shared<CountingOnnxRuntime>(onnx_runtime());
    engine_ = std::make_shared<OnnxDetectionEngine>(model_, true, runtime_);
  }
  // Returns an empty image when the file is absent or cannot be read; callers test for that and
  // skip.
  cv::Mat photo(const char* name) {
    const auto path = vandrell::testing::shared_file(std::string("testdata/photos/") + name);
    if (!path) return {};
    return cv::imread(path->string(), cv::IMREAD_COLOR);
  }

  std::filesystem::path model_;
  std::shared_ptr<CountingOnnxRuntime> runtime_;
  std::shared_ptr<OnnxDetectionEngine> engine_;
};

// Frames of five aspect classes, each its own size at "normal".
const std::array<std::pair<int, int>, 5> FRAMES = {{{1250, 1000}, {1200, 900}, {1500, 1000}, {1920, 1080}, {2000, 1000}}};

TEST_F(NanoEngine, EachSizeIsBuiltOnceForInterleavedFrames) {
  EXPECT_FALSE(engine_->uses_gpu());
  EXPECT_EQ(engine_->input_size(), (InputSize{416, 416}));
  // A batch whose shapes alternate, as photos of a phone and a few
  // screenshots come, asked for three times over.
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& [w, h] : FRAMES) EXPECT_NE(engine_->for_frame(w, h, "normal"), engine_);
  }
  // Fifteen requests, five builds. The engine's own session, opened in SetUp, is not part of this
  // count, which covers models opened from bytes.
  EXPECT_EQ(runtime_->byte_opens, static_cast<int>(FRAMES.size()));
}

// Every input size a preset can give, from a sweep of shapes both ways.
std::vector<InputSize> preset_sizes(const char* quality) {
  std::vector<InputSize> sizes;
  for (int tenths = 10; tenths <= 60; ++tenths) {
    for (const auto& [w, h] : {std::pair{tenths * 100, 1000}, std::pair{1000, tenths * 100}}) {
      const InputSize size = frame_input_size(w, h, quality);
      if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
    }
  }
  return sizes;
}

TEST(OnnxEngine, NoPresetOutgrowsTheSizedSessionsKeptThenOldestGoesFirst) {
  QTemporaryDir dir;
  auto runtime = std::make_shared<FakeOnnxRuntime>();
  const auto engine = std::make_shared<OnnxDetectionEngine>(write_tiny_model(dir), false, runtime);
  // A frame of this (width, height) asks for exactly `size`.
  const auto ask = [&](const InputSize& size, const char* quality) {
    const auto view = engine->for_frame(size.second, size.first, quality);
    return runtime->opens;
  };
  for (const char* quality : {"fast", "normal", "accurate"}) {
    SCOPED_TRACE(quality);
    const auto sizes = preset_sizes(quality);
    EXPECT_LE(sizes.size(), static_cast<size_t>(detail::MAX_SIZED_NETS));
    const int before = runtime->opens;
    // 1 if the preset yields the model's own 640 × 640, else 0: that size needs no extra session.
    const int own = static_cast<int>(std::count(sizes.begin(), sizes.end(), engine->input_size()));
    // The second pass must build nothing. If a preset had one size more than the cache holds,
    // going round in the same order would miss every time.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& size : sizes) ask(size, quality);
    }
    // Built once each; the sessions of the preset before may have gone.
    EXPECT_EQ(runtime->opens - before, static_cast<int>(sizes.size()) - own);
  }

  // Past the bound (two presets' sizes) the least recently used size goes
  // first, and a repeated request moves its size to the recent end.
  std::vector<std::pair<InputSize, const char*>> both;
  for (const char* quality : {"normal", "accurate"}) {
    for (const auto& size : preset_sizes(quality)) {
      // A size that both presets give must be listed once, or its second entry would be a hit
      // where a build is expected.
      const bool seen = std::any_of(both.begin(), both.end(), [&](const auto& b) { return b.first == size; });
      if (size != engine->input_size() && !seen) both.emplace_back(size, quality);
    }
  }
  const size_t kept = detail::MAX_SIZED_NETS;
  ASSERT_GT(both.size(), kept + 1);
  const auto fresh = std::make_shared<OnnxDetectionEngine>(write_tiny_model(dir), false, runtime);
  const auto built = [&](size_t i) {
    const int before = runtime->opens;
    fresh->for_frame(both[i].first.second, both[i].first.first, both[i].second);
    return runtime->opens - before;
  };
  // built lets the returned view go at once, so a 0 below means that the cache itself held the
  // session.
  for (size_t i = 0; i < kept; ++i) EXPECT_EQ(built(i), 1);
  EXPECT_EQ(built(0), 0);       // now 1 is the oldest
  EXPECT_EQ(built(kept), 1);    // evicts 1
  EXPECT_EQ(built(0), 0);
  EXPECT_EQ(built(1), 1);       // built again, evicting 2
  EXPECT_EQ(built(kept - 1), 0);
  EXPECT_EQ(built(2), 1);
}

TEST_F(NanoEngine, AFailedSizeIsTriedOnceAndServedByTheEngine) {
  runtime_->refuse_bytes = true;
  EXPECT_EQ(engine_->for_frame(1920, 1080, "normal"), engine_);
  EXPECT_EQ(engine_->for_frame(1920, 1080, "normal"), engine_);
  // The refused attempt counts as an open; one for two requests shows that the failure is
  // remembered.
  EXPECT_EQ(runtime_->byte_opens, 1);
  runtime_->refuse_bytes = false;
  // The runtime would agree now, but the size stays with the engine; only a size not tried before
  // is built.
  EXPECT_EQ(engine_->for_frame(1920, 1080, "normal"), engine_);
  EXPECT_NE(engine_->for_frame(1200, 900, "normal"), engine_);
}

// x2 and y2 lie one past the last pixel, so they may equal the image's width and height.
void expect_inside(const std::vector<Detection>& found, const cv::Mat& image) {
  for (const auto& d : found) {
    EXPECT_GE(d.bbox.x1, 0);
    EXPECT_GE(d.bbox.y1, 0);
    EXPECT_LT(d.bbox.x1, d.bbox.x2);
    EXPECT_LT(d.bbox.y1, d.bbox.y2);
    EXPECT_LE(d.bbox.x2, image.cols);
    EXPECT_LE(d.bbox.y2, image.rows);
    EXPECT_EQ(CLASS_NAMES.at(d.class_id), d.class_name);
  }
}

TEST_F(NanoEngine, FindsThePersonInARealPhoto) {
  const cv::Mat image = photo("000000000785.jpg");  // one skier, 640 × 425
  if (image.empty()) GTEST_SKIP() << "needs testdata/photos/000000000785.jpg";
  // The same checks on the model's own 416 × 416 and on a session sized for the photo; a wrong
  // ratio in either would shift or shrink the box.
  for (const auto& engine : {std::shared_ptr<const DetectionEngine>(engine_),
                             engine_->for_frame(image.cols, image.rows, "normal")}) {
    const auto found = engine->detect(image, 0.5);
    ASSERT_FALSE(found.empty());
    expect_inside(found, image);
    const Box& b = found[0].bbox;
    EXPECT_EQ(found[0].class_name, "person");
    // The skier stands in the middle right of the photo.
    EXPECT_GT((b.x1 + b.x2) / 2, 300);
    EXPECT_LT((b.x1 + b.x2) / 2, 480);
    EXPECT_GT(b.height(), 250);
  }
}

TEST_F(NanoEngine, TheRewrittenModelRunsAtAnAspectRatioSize) {
  const cv::Mat source = photo("000000001000.jpg");  // a group of people, 640 × 480
  if (source.empty()) GTEST_SKIP() << "needs testdata/photos/000000001000.jpg";
  cv::Mat wide;
  cv::resize(source(cv::Rect(0, 60, 640, 360)), wide, cv::Size(1280, 720));
  const auto view = engine_->for_frame(wide.cols, wide.rows, "fast");
  // for_frame returns the engine itself when a sized model fails to open, and that could find
  // people too; the cast proves that the rewritten model is in use.
  const auto* sized = dynamic_cast<const detail::SizedEngine*>(view.get());
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(sized->input_size(), (InputSize{384, 640}));
  const auto found = view->detect(wide, 0.5, std::set<std::string>{"person"});
  EXPECT_GE(found.size(), 3u);
  expect_inside(found, wide);

  // A view outlives its session's place in the cache.
  for (const auto& [w, h] : FRAMES) engine_->for_frame(w, h, "normal");
  EXPECT_EQ(view->detect(wide, 0.5, std::set<std::string>{"person"}), found);
}

TEST_F(NanoEngine, ThreadsSharingTheEngineGetTheSameAnswers) {
  const cv::Mat image = photo("000000000885.jpg");
  if (image.empty()) GTEST_SKIP() << "needs testdata/photos/000000000885.jpg";
  const auto view = engine_->for_frame(image.cols, image.rows, "normal");
  const auto alone = engine_->detect(image, 0.3);
  const auto alone_view = view->detect(image, 0.3);
  ASSERT_FALSE(alone.empty());
  // One slot per thread, sized beforehand, so the threads write without a lock; the block below
  // joins them before the results are read.
  std::vector<std::vector<Detection>> results(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] { results[i] = (i % 2 ? view : engine_)->detect(image, 0.3); });
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], i % 2 ? alone_view : alone) << i;
}

TEST_F(NanoEngine, ATwinDetectsOnSessionsOfItsOwnWhatTheEngineFinds) {
  const cv::Mat wide = photo("000000001000.jpg");
  const cv::Mat tall = photo("000000000885.jpg");
  if (wide.empty() || tall.empty()) GTEST_SKIP() << "needs testdata/photos/000000001000.jpg and 000000000885.jpg";
  const auto engine = std::make_shared<OnnxDetectionEngine>(model_, false, onnx_runtime());
  const auto twin = engine->twin(1);
  ASSERT_NE(twin, nullptr);
  EXPECT_NE(twin.get(), engine.get());
  for (const cv::Mat& image : {wide, tall}) {
    const auto expected = engine->for_frame(image.cols, image.rows, "normal")->detect(image, 0.3);
    ASSERT_FALSE(expected.empty());
    // Both at once: each runs on its own sessions.
    std::vector<Detection> by_engine, by_twin;
    {
      std::jthread other([&] { by_twin = twin->for_frame(image.cols, image.rows, "normal")->detect(image, 0.3); });
      by_engine = engine->for_frame(image.cols, image.rows, "normal")->detect(image, 0.3);
    }
    EXPECT_EQ(by_engine, expected);
    EXPECT_EQ(by_twin, expected);
  }
  // A twin in use is not handed out again; one let go is, for the next export.
  auto other = engine->twin(1);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, twin);
  // Only the address is kept, for the comparison; it is not followed after reset.
  const DetectionEngine* kept = other.get();
  other.reset();
  EXPECT_EQ(engine->twin(1).get(), kept);
  // A sized view makes twins as its engine does; a runtime without a
  // threads form (the counting one here) makes none.
  EXPECT_NE(engine->for_frame(wide.cols, wide.rows, "normal")->twin(2), nullptr);
  EXPECT_EQ(engine_->twin(2), nullptr);
}

TEST(OnnxEngineModel, BrokenModelsFailWithAnErrorNotACrash) {
  QTemporaryDir dir;
  std::vector<std::pair<const char*, std::string>> cases = {
      {"empty file", ""},
      {"not an ONNX file", "this is a text file, not a network\n"},
  };
  // Half of a real model starts with valid bytes, unlike the text above; without the model file
  // the other two cases still run.
  if (const auto nano = vandrell::testing::shared_file("models/yolox/yolox_nano.onnx")) {
    std::ifstream in(*nano, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cases.emplace_back("truncated model", bytes.substr(0, bytes.size() / 2));
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = dir.filePath(name).toStdString();
    std::ofstream(path, std::ios::binary) << bytes;
    // An error derived from std::runtime_error will do; another exception type fails the test.
    EXPECT_THROW(OnnxDetectionEngine(path, true), std::runtime_error);
  }
}

}  // namespace
}  // namespace vandrell
