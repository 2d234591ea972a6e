#include "anonymise/head_mode.h"

#include "detect/tile_processor.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace vandrell {
namespace detail {
namespace {

// A head of the merged list stands for the raw heads it mostly contains.
constexpr double OWNER_CONTAINMENT = 0.7;

double clamped_share(double v) { return std::min(1.0, std::max(0.0, v)); }

// A box wider than tall may be a body bent over (or lying), whose head need
// not be where an upright figure's is.
bool maybe_bent(const BoxF& person_box) { return person_box.y2 - person_box.y1 < person_box.x2 - person_box.x1; }

}  // namespace

Box search_box(const BoxF& person_box, int width, int height) {
  const double h = std::max(1.0, person_box.y2 - person_box.y1);
  const double bottom = std::nearbyint(person_box.y1 + h * SEARCH_TOP_FRACTION);
  return clamp_box({person_box.x1, person_box.y1, person_box.x2, bottom}, width, height);
}

bool belongs_to(const BoxF& face, const BoxF& person_box) {
  const double ph = std::max(1.0, person_box.y2 - person_box.y1);
  const auto [cx, cy] = box_center(face);
  if (!(person_box.x1 <= cx && cx <= person_box.x2 && person_box.y1 <= cy && cy <= person_box.y2)) return false;
  if (cy > person_box.y1 + ph * SEARCH_TOP_FRACTION) return false;
  const double share = (face.y2 - face.y1) / ph;
  return MIN_FACE_HEIGHT_RATIO <= share && share <= MAX_FACE_HEIGHT_RATIO;
}

double head_offset(const BoxF& box, const BoxF& person_box, int width, int height) {
  const auto [cx, cy] = box_center(box);
  const auto [ex, ey] = box_center(head_region(person_box, width, height));
  return std::hypot(cx - ex, cy - ey) / std::max(1.0, person_box.y2 - person_box.y1);
}

Detection head_detection(const Box& box, double confidence) {
  return {HEAD_CLASS_ID, HEAD_CLASS_NAME, confidence, box};
}

FaceDetector* thread_face_detector(const std::function<std::unique_ptr<FaceDetector>()>& make) {
  // Released when the thread ends (the main thread's at exit); a failed first
  // attempt is final for the thread.
  struct Slot {
    bool tried = false;
    std::unique_ptr<FaceDetector> detector;
  };
  thread_local Slot slot;
  if (!slot.tried) {
    try {
      slot.detector = make();
    } catch (...) {
      // A missing or broken model is no reason to stop: heads are estimated.
      slot.detector.reset();
    }
    slot.tried = true;
  }
  return slot.detector.get();
}

}  // namespace detail

using namespace detail;

FaceDetector* get_face_detector() {
  return thread_face_detector([] { return std::make_unique<FaceDetector>(); });
}

bool face_model_available() { return get_face_detector() != nullptr; }

double lone_face_min_score(const BoxF& face, int width, int height, double threshold) {
  const double span = LONE_FACE_FULL_AT - LONE_FACE_OFF_AT;
  const double strictness = clamped_share((threshold - LONE_FACE_OFF_AT) / span);
  const double relative = (face.y2 - face.y1) / std::max(1, std::min(width, height));
  const double size = clamped_share((relative - LONE_FACE_SMALL) / (LONE_FACE_LARGE - LONE_FACE_SMALL));
  return LONE_FACE_BASE_SCORE + (size * strictness) * (LONE_FACE_LARGE_SCORE - LONE_FACE_BASE_SCORE);
}

std::optional<size_t> person_for_head(const BoxF& head, const std::vector<BoxF>& persons, int width, int height) {
  const auto [cx, cy] = box_center(head);
  std::optional<size_t> best;
  double best_offset = 0.0;
  for (size_t i = 0; i < persons.size(); ++i) {
    const BoxF& p = persons[i];
    const double ph = std::max(1.0, p.y2 - p.y1);
    // A head grown from a face reaches above the person box.
    const bool candidate =
        p.x1 <= cx && cx <= p.x2 && p.y1 - 0.1 * ph <= cy && cy <= p.y1 + SEARCH_TOP_FRACTION * ph;
    if (!candidate) continue;
    const double offset = head_offset(head, p, width, height);
    if (!best || offset < best_offset) {
      best = i;
      best_offset = offset;
    }
  }
  return best;
}

namespace {

// A raw head with the person (position) it belongs to, none for a face without one.
using OwnedHeads = std::vector<std::pair<Detection, std::optional<int>>>;

// The faces of the whole-image pass and the persons each may belong to.
struct FaceClaims {
  std::vector<Box> faces;                   // in the detector's order
  std::vector<double> scores;               // parallel to faces
  double scale = 1.0;                       // the pass's reduction of the image
  std::vector<std::vector<int>> owners_of;  // per face: the persons it plausibly belongs to, ascending

  // Whether face i may belong to person p.
  bool owned_by(size_t i, int p) const {
    return std::find(owners_of[i].begin(), owners_of[i].end(), p) != owners_of[i].end();
  }
  // Whether every person face i may belong to is exempt (true for a face without one).
  bool only_exempt_owners(size_t i, const std::set<int>& exempt) const {
    return std::all_of(owners_of[i].begin(), owners_of[i].end(), [&](int p) { return exempt.count(p) != 0; });
  }
};

// The distinct exempt positions; throws for one outside the persons.
std::set<int> exempt_positions(const std::vector<int>& exempt, size_t person_count) {
  std::set<int> out;
  for (int p : exempt) {
    if (p < 0 || static_cast<size_t>(p) >= person_count) {
      throw std::out_of_range("split_heads: exempt position " + std::to_string(p) + " outside the persons");
    }
    out.insert(p);
  }
  return out;
}

// Searches the whole image once for all persons and notes who may own each face.
FaceClaims claim_faces(const cv::Mat& image, const std::vector<Detection>& persons, FaceSource* faces) {
  FaceClaims claims;
  if (faces != nullptr) {
    for (const auto& [box, score] : faces->detect_scored(image)) {
      claims.faces.push_back(box);
      claims.scores.push_back(score);
    }
    claims.scale = faces->full_pass_scale(image);
  }
  claims.owners_of.resize(claims.faces.size());
  for (size_t i = 0; i < claims.faces.size(); ++i) {
    for (size_t p = 0; p < persons.size(); ++p) {
      if (belongs_to(claims.faces[i], persons[p].bbox)) claims.owners_of[i].push_back(static_cast<int>(p));
    }
  }
  return claims;
}

// Gives each exempt person its visible head in `free`; returns the faces chosen for them.
std::set<size_t> free_exempt_heads(const FaceClaims& claims, const std::vector<Detection>& persons,
                                   const std::set<int>& exempt, int width, int height,
                                   std::map<int, Detection>& free) {
  std::set<size_t> freed;
  // An exempt person keeps one face free: the one nearest where its head is
  // expected, within OWN_FACE_MAX_OFFSET, and never one that a person who is
  // not exempt may claim.
  for (int p : exempt) {
    const Detection& person = persons[static_cast<size_t>(p)];
    std::optional<size_t> chosen;
    double chosen_offset = 0.0;
    for (size_t i = 0; i < claims.faces.size(); ++i) {
      if (!claims.owned_by(i, p) || !claims.only_exempt_owners(i, exempt)) continue;
      const double offset = head_offset(claims.faces[i], person.bbox, width, height);
      // A face away from where its head is expected is somebody else's
      // (a bystander behind, a child held): it is anonymised below.
      if (offset > OWN_FACE_MAX_OFFSET) continue;
      if (!chosen || offset < chosen_offset) {
        chosen = i;
        chosen_offset = offset;
      }
    }
    if (chosen) {
      freed.insert(*chosen);
      free.emplace(p, head_detection(head_from_face(claims.faces[*chosen], width, height), person.confidence));
    } else {
      free.emplace(p, head_detection(head_region(person.bbox, width, height), person.confidence));
    }
  }
  return freed;
}

// Per face: the person whose own face it is, or none.
std::vector<std::optional<int>> own_faces(const FaceClaims& claims, const std::vector<Detection>& persons, int width,
                                          int height) {
  // A face in a person's box may be somebody else's, and one face is one
  // person's head: it is the own face of at most the person, exempt or not,
  // whose expected head it sits nearest, and only when it sits near enough.
  std::vector<std::optional<int>> own_face_of(claims.faces.size());
  for (size_t i = 0; i < claims.faces.size(); ++i) {
    double best_offset = 0.0;
    for (int p : claims.owners_of[i]) {
      const double offset = head_offset(claims.faces[i], persons[static_cast<size_t>(p)].bbox, width, height);
      if (offset <= OWN_FACE_MAX_OFFSET && (!own_face_of[i] || offset < best_offset)) {
        own_face_of[i] = p;
        best_offset = offset;
      }
    }
  }
  return own_face_of;
}

// Appends the heads of every person who is not exempt: its faces, and its estimate without an own face.
void add_person_heads(const cv::Mat& image, const std::vector<Detection>& persons, const std::set<int>& exempt,
                      const FaceClaims& claims, FaceSource* faces, OwnedHeads& raw) {
  const int W = image.cols;
  const int H = image.rows;
  const std::vector<std::optional<int>> own_face_of = own_faces(claims, persons, W, H);
  for (size_t pi = 0; pi < persons.size(); ++pi) {
    const int p = static_cast<int>(pi);
    if (exempt.count(p) != 0) continue;
    const Detection& person = persons[pi];
    std::vector<Box> found;
    bool own_face_found = false;
    bool contested = false;
    for (size_t i = 0; i < claims.faces.size(); ++i) {
      if (!claims.owned_by(i, p)) continue;
      found.push_back(claims.faces[i]);
      if (own_face_of[i] == p) {
        own_face_found = true;
        contested = contested || claims.owners_of[i].size() > 1;
      }
    }
    // Small persons lose their faces in the reduced whole-image pass.
    if (found.empty() && faces != nullptr &&
        (person.bbox.y2 - person.bbox.y1) * claims.scale < CROP_PASS_MAX_HEIGHT) {
      for (const Box& f : faces->detect_in_box(image, search_box(person.bbox, W, H))) {
        if (!belongs_to(f, person.bbox)) continue;
        found.push_back(f);
        own_face_found = own_face_found || head_offset(f, person.bbox, W, H) <= OWN_FACE_MAX_OFFSET;
      }
    }
    // Every face found in the box is anonymised. The person's own head is
    // estimated as well unless one of them is surely its face: one that no
    // other person's box may claim, the only face in a box of an upright
    // figure. Otherwise (a head turned away, another's face where its own is
    // expected, a box of two heads, a body bent over) its head may be
    // anywhere the estimate covers.
    for (const Box& f : found) raw.emplace_back(head_detection(head_from_face(f, W, H), person.confidence), p);
    const bool sure = own_face_found && !contested && found.size() == 1 && !maybe_bent(person.bbox);
    if (!sure) raw.emplace_back(head_detection(head_region(person.bbox, W, H), person.confidence), p);
  }
}

// Appends the faces left over: those no exempt person chose, and those without a person that score high enough.
void add_left_over_faces(const FaceClaims& claims, const std::set<int>& exempt, const std::set<size_t>& freed,
                         int width, int height, double threshold, OwnedHeads& raw) {
  for (size_t i = 0; i < claims.faces.size(); ++i) {
    if (freed.count(i) != 0 || !claims.only_exempt_owners(i, exempt)) continue;
    const bool anonymise = !claims.owners_of[i].empty() ||
                           claims.scores[i] >= lone_face_min_score(claims.faces[i], width, height, threshold);
    if (anonymise) raw.emplace_back(head_detection(head_from_face(claims.faces[i], width, height), 1.0), std::nullopt);
  }
}

// Merges the raw heads into `out.blur`, each with its owner in `out.owners`.
void merge_heads(const OwnedHeads& raw, HeadSplit& out) {
  std::vector<Detection> heads;
  heads.reserve(raw.size());
  for (const auto& entry : raw) heads.push_back(entry.first);
  out.blur = merge_duplicate_boxes(heads);

  // A merged head has an owner only when all the raw heads it covers share one.
  for (const Detection& m : out.blur) {
    std::set<std::optional<int>> owners;
    for (const auto& [head, owner] : raw) {
      if (containment_ratio(m.bbox, head.bbox) >= OWNER_CONTAINMENT) owners.insert(owner);
    }
    out.owners.push_back(owners.size() == 1 ? *owners.begin() : std::nullopt);
  }
}

}  // namespace

bool face_claimed_by_any(const BoxF& face, const std::vector<BoxF>& persons) {
  return std::any_of(persons.begin(), persons.end(), [&](const BoxF& p) { return detail::belongs_to(face, p); });
}

HeadSplit split_heads(const cv::Mat& image, const std::vector<Detection>& persons, const std::vector<int>& exempt,
                      FaceSource* faces, double threshold) {
  const std::set<int> exempt_set = exempt_positions(exempt, persons.size());
  const FaceClaims claims = claim_faces(image, persons, faces);
  HeadSplit out;
  const std::set<size_t> freed = free_exempt_heads(claims, persons, exempt_set, image.cols, image.rows, out.free);
  OwnedHeads raw;
  add_person_heads(image, persons, exempt_set, claims, faces, raw);
  add_left_over_faces(claims, exempt_set, freed, image.cols, image.rows, threshold, raw);
  merge_heads(raw, out);
  return out;
}

std::vector<Detection> to_head_detections(const cv::Mat& image, const std::vector<Detection>& detections,
                                          FaceSource* face_detector, double threshold) {
  std::vector<Detection> persons;
  std::vector<Detection> out;
  for (const Detection& d : detections) (d.class_name == "person" ? persons : out).push_back(d);
  if (persons.empty() && face_detector == nullptr) return detections;
  for (Detection& head : split_heads(image, persons, {}, face_detector, threshold).blur) {
    out.push_back(std::move(head));
  }
  return out;
}

std::vector<Detection> with_unheld_faces(const cv::Mat& image, const std::vector<Detection>& detections,
                                         FaceSource* face_detector, double threshold) {
  if (face_detector == nullptr) return detections;
  std::vector<Detection> out = detections;
  for (const auto& [face, score] : face_detector->detect_scored(image)) {
    if (score < lone_face_min_score(face, image.cols, image.rows, threshold)) continue;
    const double area = std::max(1, face.width() * face.height());
    const bool held = std::any_of(detections.begin(), detections.end(), [&](const Detection& d) {
      const int w = std::min(d.bbox.x2, face.x2) - std::max(d.bbox.x1, face.x1);
      const int h = std::min(d.bbox.y2, face.y2) - std::max(d.bbox.y1, face.y1);
      return w > 0 && h > 0 && w * h >= FACE_HELD_SHARE * area;
    });
    if (!held) out.push_back(head_detection(head_from_face(face, image.cols, image.rows), score));
  }
  return out;
}

}  // namespace vandrell
