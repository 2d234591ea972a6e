#pragma once
// The head-only scope: persons become the regions of their heads. When in
// doubt, anonymise: every person gets a head, found or estimated.

#include "detect/box_utils.h"
#include "detect/detection_engine.h"
#include "detect/face_detector.h"

#include <opencv2/core.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vandrell {

inline constexpr int HEAD_CLASS_ID = 4;
inline constexpr const char* HEAD_CLASS_NAME = "head";

// The heads of one image when some persons stay visible.
struct HeadSplit {
  std::vector<Detection> blur;                // heads to anonymise, merged, by falling confidence
  std::vector<std::optional<int>> owners;     // parallel to blur: the one person (position) it belongs to
  std::map<int, Detection> free;              // exempt person's position -> its visible head
};

// Whether a face at `face` is one any of `persons` may claim as its own, from
// geometry alone: the head-only split never frees such a face for a kept person.
bool face_claimed_by_any(const BoxF& face, const std::vector<BoxF>& persons);

// All persons of the image (exempt ones included) become heads to anonymise,
// except one visible head per exempt position: the face where its head is
// expected (within OWN_FACE_MAX_OFFSET), else its estimate; every other face
// in its box is anonymised. A person who is not exempt gets a head for every
// face in its box, and its estimated head as well unless one of them is surely
// its own face: its own (see OWN_FACE_MAX_OFFSET; a face is the own face of
// one person at most), claimed by no other person's box, the only face in the
// box, and the box not wider than tall (a body bent over). `faces` may be
// null: every head is then estimated.
// `threshold` is the detection threshold; it decides only the minimum score of
// a face without a person. Throws std::out_of_range for an exempt position
// outside `persons`.
HeadSplit split_heads(const cv::Mat& image, const std::vector<Detection>& persons, const std::vector<int>& exempt,
                      FaceSource* faces, double threshold = 0.3);

// `detections` itself when it holds no "person" and there is no face source;
// otherwise the other classes in their order, then the heads of split_heads
// with nobody exempt (faces without a person included).
std::vector<Detection> to_head_detections(const cv::Mat& image, const std::vector<Detection>& detections,
                                          FaceSource* face_detector, double threshold = 0.3);

// `detections` and, as heads, the faces of the whole image that no detection
// already holds (FACE_HELD_SHARE of the face inside one box) and that score as
// a face without a person must (lone_face_min_score): a person the person
// network misses, in the dark or against the light, still loses the face.
// `detections` itself without a face source.
std::vector<Detection> with_unheld_faces(const cv::Mat& image, const std::vector<Detection>& detections,
                                         FaceSource* face_detector, double threshold = 0.3);

// The calling thread's face detector, made on its first call there and kept
// for the thread's life; null (also for good) when the face model cannot be used.
FaceDetector* get_face_detector();

// Whether get_face_detector gives a detector on this thread.
bool face_model_available();

// Minimum score (0.5..0.8) of a face without a person: stricter for large
// faces, the less sensitive the detection threshold is.
double lone_face_min_score(const BoxF& face, int width, int height, double threshold);

// Index of the person box a clicked head belongs to, or none.
std::optional<size_t> person_for_head(const BoxF& head, const std::vector<BoxF>& persons, int width, int height);

namespace detail {

// A face with this share inside a detection's box is held by it.
inline constexpr double FACE_HELD_SHARE = 0.9;

inline constexpr double SEARCH_TOP_FRACTION = 0.65;
inline constexpr double MIN_FACE_HEIGHT_RATIO = 0.04;
inline constexpr double MAX_FACE_HEIGHT_RATIO = 0.75;
inline constexpr double CROP_PASS_MAX_HEIGHT = 80.0;
inline constexpr double LONE_FACE_SMALL = 0.06;
inline constexpr double LONE_FACE_LARGE = 0.15;
inline constexpr double LONE_FACE_BASE_SCORE = 0.5;
inline constexpr double LONE_FACE_LARGE_SCORE = 0.8;
inline constexpr double LONE_FACE_FULL_AT = 0.3;
inline constexpr double LONE_FACE_OFF_AT = 0.1;
// A face whose centre lies further than this from where a person's head is
// expected (head_offset, in person heights) is not taken for that person's own
// face: an upright person's own face sits within about 0.07 of it, a bent
// one's mostly within 0.15, a neighbour's face inside the box further off.
// Too small a value costs only area: the estimate is added to the faces.
inline constexpr double OWN_FACE_MAX_OFFSET = 0.15;

// The upper part of a person box where its head may lie, clamped to the image.
Box search_box(const BoxF& person_box, int width, int height);

// Whether a face plausibly belongs to the person, from geometry alone.
bool belongs_to(const BoxF& face, const BoxF& person_box);

// Distance of the box's centre from the person's expected head centre, in person heights.
double head_offset(const BoxF& box, const BoxF& person_box, int width, int height);

Detection head_detection(const Box& box, double confidence);

// The per-thread holder behind get_face_detector, with the maker of the
// thread's first attempt; any error of `make` stores null for good.
FaceDetector* thread_face_detector(const std::function<std::unique_ptr<FaceDetector>()>& make);

}  // namespace detail

}  // namespace vandrell
