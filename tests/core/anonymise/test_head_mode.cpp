#include "anonymise/head_mode.h"

#include "detect/box_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <stdexcept>

namespace vandrell {

inline void PrintTo(const Box& b, std::ostream* os) {
  *os << "(" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ")";
}

inline void PrintTo(const Detection& d, std::ostream* os) {
  *os << d.class_name << " " << d.confidence << " ";
  PrintTo(d.bbox, os);
}

namespace {

Detection det(int id, const char* name, double conf, Box b) { return {id, name, conf, b}; }

TEST(HeadMode, WithoutFaceDetectorPersonsBecomeEstimatedHeads) {
  const cv::Mat image(1000, 1000, CV_8UC3, cv::Scalar(0));
  const Detection vehicle = det(2, "vehicle", 0.8, {500, 500, 900, 700});
  const Detection bike = det(3, "bike", 0.6, {0, 800, 100, 900});
  const Detection person = det(1, "person", 0.7, {100, 100, 200, 400});


  // No person: the list comes back unchanged.
  const std::vector<Detection> no_person{bike, vehicle};
  EXPECT_EQ(to_head_detections(image, no_person, nullptr, 0.3), no_person);

  // Other classes first in their order, then the head with the person's confidence.
  EXPECT_EQ(to_head_detections(image, {vehicle, person, bike}, nullptr, 0.3),
            (std::vector<Detection>{vehicle, bike, det(4, "head", 0.7, {120, 100, 180, 160})}));

  // Two persons whose estimated heads overlap strongly give one head, the more confident leading.
  const Detection twin = det(1, "person", 0.9, {102, 100, 202, 400});
  EXPECT_EQ(to_head_detections(image, {person, twin}, nullptr, 0.3),
            (std::vector<Detection>{det(4, "head", 0.9, {120, 100, 182, 160})}));
}

// --- the head-region rules --------------------------------------------------

TEST(HeadRules, SearchBoxBelongingOffsetAndHeadRecord) {
  struct Search {
    BoxF person;
    Box expected;
  };
  const Search searches[] = {{{0, 0, 50, 10}, {0, 0, 50, 6}},     // 6.5 rounds to 6
                             {{0, 0, 50, 30}, {0, 0, 50, 20}},    // 19.5 rounds to 20
                             {{5, 7, 9, 7}, {5, 7, 9, 8}},        // zero height counts as one pixel
                             {{-20, 10, 120, 90}, {0, 10, 100, 62}}};  // clamped to the image
  for (const Search& c : searches) {
    SCOPED_TRACE(::testing::PrintToString(c.expected));
    EXPECT_EQ(detail::search_box(c.person, 100, 100), c.expected);
  }

  // Person height 200, head zone down to y = 230.
  const BoxF person{0, 100, 100, 300};
  struct Belongs {
    const char* name;
    BoxF face;
    bool expected;
  };
  const Belongs faces[] = {
      {"centre exactly on the head zone's line", {40, 220, 60, 240}, true},
      {"centre a pixel below it", {40, 221, 60, 241}, false},
      {"height share exactly 0.04", {40, 150, 60, 158}, true},
      {"height share below 0.04", {40, 150, 60, 157}, false},
      {"height share exactly 0.75, centre in the zone", {20, 130, 80, 280}, true},
      {"height share above 0.75", {20, 129, 80, 281}, false},
      {"centre on the left edge", {-10, 150, 10, 170}, true},
      {"centre on the right edge", {90, 150, 110, 170}, true},
      {"centre left of the box", {-12, 150, 10, 170}, false},
      {"centre above the box", {40, 80, 60, 99}, false},
  };
  for (const Belongs& c : faces) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::belongs_to(c.face, person), c.expected);
  }
  EXPECT_FALSE(detail::belongs_to({4, 6, 6, 8}, {5, 7, 9, 7}));  // zero-height person: no failure

  // Estimated head (13, 100, 87, 163), centre (50, 131.5): 21.5 pixels off, person height 200.
  EXPECT_DOUBLE_EQ(detail::head_offset({40, 100, 60, 120}, person, 1000, 1000), 0.1075);

  EXPECT_EQ(detail::head_detection({1, 2, 3, 4}, 0.42), (Detection{4, "head", 0.42, {1, 2, 3, 4}}));
}

TEST(HeadRules, LoneFaceMinimumScore) {
  struct Case {
    double face_height;
    double threshold;
    double expected;
  };
  // 1920 x 1080: 162 pixels are 15 % of the shorter side, 54 pixels 5 %.
  const Case cases[] = {{162, 0.3, 0.8},  {162, 0.9, 0.8},   {162, 0.2, 0.65}, {162, 0.1, 0.5},
                        {162, 0.0, 0.5},  {108, 0.4, 0.5 + 0.3 * (0.1 - 0.06) / 0.09},
                        {54, 0.05, 0.5},  {54, 0.3, 0.5},    {54, 0.9, 0.5},   {500, 0.3, 0.8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.face_height) + " at " + std::to_string(c.threshold));
    EXPECT_NEAR(lone_face_min_score({0, 0, 10, c.face_height}, 1920, 1080, c.threshold), c.expected, 1e-12);
  }
  EXPECT_NEAR(lone_face_min_score({0, 0, 10, 108}, 1920, 1080, 0.4), 0.63333333333, 1e-9);
  EXPECT_DOUBLE_EQ(lone_face_min_score({0, 0, 0, 0}, 0, 0, 0.3), 0.5);
}

TEST(HeadRules, PersonForAClickedHead) {
  const std::vector<BoxF> one{{0, 100, 100, 300}};
  struct Case {
    const char* name;
    BoxF head;
    std::optional<size_t> expected;
  };
  const Case cases[] = {
      {"centre a tenth of the height above the top", {40, 70, 60, 90}, 0},
      {"centre further above", {40, 69, 60, 89}, std::nullopt},
      {"centre on the head zone's line", {40, 220, 60, 240}, 0},
      {"centre below the head zone", {40, 225, 60, 245}, std::nullopt},
      {"centre beside the box", {110, 150, 130, 170}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(person_for_head(c.head, one, 1000, 1000), c.expected);
  }
  EXPECT_EQ(person_for_head({40, 100, 60, 140}, {one[0], one[0]}, 1000, 1000), 0u);
  EXPECT_EQ(person_for_head({40, 100, 60, 140}, {}, 1000, 1000), std::nullopt);
  // Overlapping persons: the one whose expected head sits nearer wins, with float boxes.
  const std::vector<BoxF> two{{0.5, 100, 100.5, 300}, {30.25, 90, 130.25, 290}};
  EXPECT_EQ(person_for_head({65, 100, 95, 140}, two, 1000, 1000), 1u);
}

// --- the head split, with scripted faces ------------------------------------

struct ScriptedFaces : FaceSource {
  std::vector<ScoredFace> full;
  double scale = 1.0;
  std::vector<Box> crop_faces;
  std::vector<BoxF> crop_boxes;  // the boxes the crop pass was asked for

  std::vector<ScoredFace> detect_scored(const cv::Mat&) override { return full; }
  std::vector<Box> detect_in_box(const cv::Mat&, const BoxF& box) override {
    crop_boxes.push_back(box);
    return crop_faces;
  }
  double full_pass_scale(const cv::Mat&) const override { return scale; }
};

class HeadSplitTest : public ::testing::Test {
 protected:
  const cv::Mat image{1000, 1000, CV_8UC3, cv::Scalar::all(0)};
  static constexpr int W = 1000;
  static constexpr int H = 1000;
  // Two persons whose boxes overlap, and one apart; the face sits where p0's and p1's heads are expected.
  const Detection p0 = det(1, "person", 0.7, {100, 100, 300, 500});
  const Detection p1 = det(1, "person", 0.8, {110, 100, 310, 500});
  const Detection p2 = det(1, "person", 0.6, {600, 300, 700, 500});
  const Box face{180, 130, 220, 180};

  Detection from_face(const Box& f, double conf) const { return detail::head_detection(head_from_face(f, W, H), conf); }
  Detection estimate(const Detection& p) const {
    return detail::head_detection(head_region(p.bbox, W, H), p.confidence);
  }
};

TEST_F(HeadSplitTest, WithoutFacesEveryHeadIsEstimated) {
  const HeadSplit none = split_heads(image, {}, {}, nullptr, 0.3);
  EXPECT_TRUE(none.blur.empty());
  EXPECT_TRUE(none.owners.empty());
  EXPECT_TRUE(none.free.empty());

  for (double threshold : {0.05, 0.3, 0.9}) {
    SCOPED_TRACE(threshold);
    const HeadSplit split = split_heads(image, {p0, p2}, {1}, nullptr, threshold);
    EXPECT_EQ(split.blur, std::vector<Detection>{estimate(p0)});
    EXPECT_EQ(split.owners, (std::vector<std::optional<int>>{0}));
    ASSERT_EQ(split.free.size(), 1u);
    EXPECT_EQ(split.free.at(1), estimate(p2));
  }
}

TEST_F(HeadSplitTest, FacesOfPersonsAndLoneFaces) {
  ScriptedFaces faces;
  // A face for p2 where its head should be; a lone face of 100 pixels (min score 0.6333 at 0.3).
  const Box face2{630, 310, 670, 360};
  const Box lone{800, 50, 860, 150};
  const double lone_min = lone_face_min_score(lone, W, H, 0.3);
  faces.full = {{face2, 0.9}, {lone, lone_min}};
  HeadSplit split = split_heads(image, {p2}, {}, &faces, 0.3);
  EXPECT_EQ(split.blur, (std::vector<Detection>{from_face(lone, 1.0), from_face(face2, 0.6)}));
  EXPECT_EQ(split.owners, (std::vector<std::optional<int>>{std::nullopt, 0}));
  EXPECT_TRUE(faces.crop_boxes.empty());  // p2 has a face: no crop pass

  // Just below the minimum the lone face is dropped; a more sensitive threshold lowers the minimum.
  faces.full = {{face2, 0.9}, {lone, std::nextafter(lone_min, 0.0)}};
  EXPECT_EQ(split_heads(image, {p2}, {}, &faces, 0.3).blur, std::vector<Detection>{from_face(face2, 0.6)});
  EXPECT_EQ(split_heads(image, {p2}, {}, &faces, 0.1).blur.size(), 2u);

  // No persons at all: lone faces still become heads, after the other classes.
  faces.full = {{lone, 0.95}};
  const Detection vehicle = det(2, "vehicle", 0.8, {500, 500, 900, 700});
  EXPECT_EQ(to_head_detections(image, {vehicle}, &faces, 0.3),
            (std::vector<Detection>{vehicle, from_face(lone, 1.0)}));
}

// The full scope: a face that no box holds is covered as a head, where the
// person network missed its person; one inside a box already covered is not
// added again, nor one scoring below what a face without a person needs.
TEST_F(HeadSplitTest, TheFullScopeCoversFacesNoBoxHolds) {
  ScriptedFaces faces;
  const Box lone{800, 50, 860, 150};
  const double lone_min = lone_face_min_score(lone, W, H, 0.3);
  const Box half_out{280, 120, 340, 180};  // a third of it outside p0's box
  const Box in_vehicle{520, 520, 560, 570};
  const Detection vehicle = det(2, "vehicle", 0.8, {500, 500, 900, 700});
  faces.full = {{face, 0.9}, {lone, lone_min}, {half_out, 0.9}, {in_vehicle, 0.9}};
  EXPECT_EQ(with_unheld_faces(image, {p0, vehicle}, &faces, 0.3),
            (std::vector<Detection>{p0, vehicle, from_face(lone, lone_min), from_face(half_out, 0.9)}));

  faces.full = {{lone, std::nextafter(lone_min, 0.0)}};
  EXPECT_EQ(with_unheld_faces(image, {p0}, &faces, 0.3), std::vector<Detection>{p0});
  EXPECT_EQ(with_unheld_faces(image, {p0}, nullptr, 0.3), std::vector<Detection>{p0});
}

TEST_F(HeadSplitTest, CropPassOnlyForSmallPersonsWithoutAFace) {
  ScriptedFaces faces;
  faces.scale = 0.5;
  // 160 pixels tall: exactly 80 in the whole-image pass, no crop pass; 159 pixels: a crop pass.
  const Detection at_limit = det(1, "person", 0.5, {600, 300, 700, 460});
  const Detection below = det(1, "person", 0.5, {600, 300, 700, 459});
  const Box own{630, 310, 660, 340};
  const Box elsewhere{100, 100, 130, 130};  // found in the crop but not the person's
  faces.crop_faces = {own, elsewhere};

  EXPECT_EQ(split_heads(image, {at_limit}, {}, &faces, 0.3).blur, std::vector<Detection>{estimate(at_limit)});
  EXPECT_TRUE(faces.crop_boxes.empty());

  EXPECT_EQ(split_heads(image, {below}, {}, &faces, 0.3).blur, std::vector<Detection>{from_face(own, 0.5)});
  EXPECT_EQ(faces.crop_boxes, std::vector<BoxF>{BoxF(detail::search_box(below.bbox, W, H))});

  // An exempt person never gets a crop pass.
  faces.crop_boxes.clear();
  const HeadSplit split = split_heads(image, {below}, {0}, &faces, 0.3);
  EXPECT_TRUE(faces.crop_boxes.empty());
  EXPECT_EQ(split.free.at(0), estimate(below));
}

TEST_F(HeadSplitTest, SharedFacesAreAnonymised) {
  ScriptedFaces faces;
  faces.full = {{face, 0.9}};

  // Plausible for two persons who are not exempt. It is the own face of p0
  // only, whose head is expected nearer (0.021 against 0.033 person heights),
  // so p1 gets its estimate as well; and since p1's box may claim it too, p0's
  // head is not surely there: p0 gets its estimate beside it. The face's two
  // heads lie inside the estimates, and the merge gives one head over both
  // that nobody owns alone.
  HeadSplit split = split_heads(image, {p0, p1}, {}, &faces, 0.3);
  EXPECT_EQ(split.blur, std::vector<Detection>{det(4, "head", 0.8, {127, 100, 283, 227})});
  EXPECT_EQ(split.owners, std::vector<std::optional<int>>{std::nullopt});

  // Plausible for an exempt person and one who is not: the latter's head and,
  // the face sitting nearer the exempt one's expected head, its estimate, merged
  // into one; the exempt one gets its estimate as free head.
  split = split_heads(image, {p0, p1}, {0}, &faces, 0.3);
  EXPECT_EQ(split.blur, std::vector<Detection>{estimate(p1)});
  EXPECT_EQ(split.owners, (std::vector<std::optional<int>>{1}));
  EXPECT_EQ(split.free.at(0), estimate(p0));

  // Eligible for two exempt persons: both keep it free, and it is not anonymised.
  split = split_heads(image, {p0, p1}, {1, 0}, &faces, 0.3);
  EXPECT_TRUE(split.blur.empty());
  EXPECT_EQ(split.free.at(0), from_face(face, 0.7));
  EXPECT_EQ(split.free.at(1), from_face(face, 0.8));
}

TEST_F(HeadSplitTest, APersonWithoutItsOwnFaceGetsItsEstimateBesideTheFacesInItsBox) {
  // p0 (height 400) expects its head centred at (200, 163.5); 0.15 person heights are 60 pixels.
  const Box own{180, 130, 220, 180};      // 0.021 off
  const Box low{240, 300, 270, 340};      // a neighbour's face lower in the box, 0.415 off
  const Box at_limit{180, 198, 220, 249};  // centre (200, 223.5): exactly 0.15 off
  const Box past_limit{180, 200, 220, 251};  // centre (200, 225.5): 0.155 off
  // A child facing away (head expected at (170, 260)) and a taller person behind
  // it (at (250, 250)) whose face lies in the child's head zone, 0.1275 of the
  // child's height off, but nearer the taller one's head, 0.06 of its height.
  const Detection child = det(1, "person", 0.6, {100, 220, 240, 620});
  const Detection behind = det(1, "person", 0.9, {170, 200, 330, 700});
  const Box behind_face{200, 225, 240, 275};
  // Small enough for a crop pass at scale 0.5; its head is expected at (650, 333).
  const Detection small = det(1, "person", 0.5, {600, 300, 700, 459});
  const Box small_aside{665, 380, 685, 400};  // 0.39 off
  const Box small_own{630, 310, 660, 340};    // 0.059 off

  struct Case {
    const char* name;
    std::vector<Detection> persons;
    std::vector<int> exempt;
    std::vector<ScoredFace> full;
    std::vector<Box> crop;
    std::vector<Detection> blur;
    std::vector<std::optional<int>> owners;
  };
  const Case cases[] = {
      {"own face where the head is expected: its head alone", {p0}, {}, {{own, 0.9}}, {},
       {from_face(own, 0.7)}, {0}},
      {"only a neighbour's face in the box: that face and the estimate", {p0}, {}, {{low, 0.9}}, {},
       {from_face(low, 0.7), estimate(p0)}, {0, 0}},
      {"own face and a neighbour's face: two heads in one box, so both faces and the estimate", {p0}, {},
       {{own, 0.9}, {low, 0.8}}, {}, {estimate(p0), from_face(low, 0.7)}, {0, 0}},
      {"a face exactly 0.15 off is its own", {p0}, {}, {{at_limit, 0.9}}, {}, {from_face(at_limit, 0.7)}, {0}},
      {"a face just beyond 0.15 off is not", {p0}, {}, {{past_limit, 0.9}}, {},
       {from_face(past_limit, 0.7), estimate(p0)}, {0, 0}},
      {"the face of the person behind is its own, not the child's; the child's box claims it too, so both "
       "estimates",
       {child, behind}, {}, {{behind_face, 0.9}}, {}, {det(4, "head", 0.9, {190, 198, 298, 300}), estimate(child)},
       {std::nullopt, 0}},
      {"the same with the person behind exempt: its face is anonymised all the same", {child, behind}, {1},
       {{behind_face, 0.9}}, {}, {from_face(behind_face, 0.6), estimate(child)}, {0, 0}},
      {"crop pass finds only a face aside: that face and the estimate", {small}, {}, {}, {small_aside},
       {from_face(small_aside, 0.5), estimate(small)}, {0, 0}},
      {"crop pass finds its own face: its head alone", {small}, {}, {}, {small_own}, {from_face(small_own, 0.5)},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFaces faces;
    faces.full = c.full;
    faces.crop_faces = c.crop;
    faces.scale = 0.5;
    const HeadSplit split = split_heads(image, c.persons, c.exempt, &faces, 0.3);
    EXPECT_EQ(split.blur, c.blur);
    EXPECT_EQ(split.owners, c.owners);
  }
}

TEST_F(HeadSplitTest, ExemptPersonKeepsTheFaceWhereItsHeadIsExpected) {
  ScriptedFaces faces;
  // p0's head is expected around (200, 163.5); `near` sits there, `aside` lower right.
  const Box aside{240, 200, 270, 240};
  const Box near{180, 140, 220, 185};
  faces.full = {{aside, 0.95}, {near, 0.6}};
  HeadSplit split = split_heads(image, {p0, p2}, {0, 0}, &faces, 0.3);
  EXPECT_EQ(split.free.at(0), from_face(near, 0.7));
  // The other face in its box is anonymised with confidence 1.0 and no owner; p2 gets its estimate.
  EXPECT_EQ(split.blur, (std::vector<Detection>{from_face(aside, 1.0), estimate(p2)}));
  EXPECT_EQ(split.owners, (std::vector<std::optional<int>>{std::nullopt, 1}));

  // Equal offsets: the face first in the detector's order stays free.
  const Box left{150, 140, 190, 185};
  const Box right{210, 140, 250, 185};
  faces.full = {{right, 0.6}, {left, 0.9}};
  split = split_heads(image, {p0}, {0}, &faces, 0.3);
  EXPECT_EQ(split.free.at(0), from_face(right, 0.7));
  EXPECT_EQ(split.blur, std::vector<Detection>{from_face(left, 1.0)});

  // Repeated exempt positions count once; free's keys ascend; positions outside the list are refused.
  split = split_heads(image, {p0, p1, p2}, {2, 0, 2}, nullptr, 0.3);
  std::vector<int> keys;
  for (const auto& [position, head] : split.free) keys.push_back(position);
  EXPECT_EQ(keys, (std::vector<int>{0, 2}));
  EXPECT_EQ(split.owners, (std::vector<std::optional<int>>{1}));
  EXPECT_THROW(split_heads(image, {p0}, {1}, nullptr, 0.3), std::out_of_range);
}

// Where a person's own head cannot be placed for sure, where it may be is
// covered; the real head of each case must lie under the heads to anonymise.
TEST_F(HeadSplitTest, AHeadThatCannotBePlacedForSureIsCoveredWhereItMayBe) {
  // A girl facing the camera and a boy beside her seen from behind, their boxes
  // overlapping: her face lies nearer where his head is expected than hers.
  const Detection girl = det(1, "person", 0.8, {300, 220, 460, 700});
  const Detection boy = det(1, "person", 0.7, {330, 200, 480, 700});
  const Box girl_face{375, 230, 415, 280};
  const Box boy_head{380, 200, 440, 270};
  // Two men over a counter: the one in the cap bent, his box wider than tall,
  // another man's face (not detected as a person) where an upright head would
  // be, his own head low at the side; a grey head of another man inside the box.
  const Detection cap = det(1, "person", 0.6, {100, 100, 420, 380});
  const Box other_face{240, 145, 280, 195};
  const Box cap_head{110, 150, 190, 230};
  const Box grey_head{330, 120, 400, 190};
  // An upright man with his head turned away whose box holds two children's
  // faces: one on his shoulder, where his own face would be, one lower.
  const Detection holder = det(1, "person", 0.7, {600, 100, 760, 600});
  const Box shoulder_face{690, 150, 720, 190};
  const Box child_face{640, 300, 670, 340};
  const Box holder_head{640, 100, 700, 160};

  struct Case {
    const char* name;
    std::vector<Detection> persons;
    std::vector<ScoredFace> full;
    std::vector<Box> real_heads;
  };
  const Case cases[] = {
      {"a face two persons' boxes may claim: both get their estimates", {girl, boy}, {{girl_face, 0.9}},
       {boy_head, head_from_face(girl_face, W, H)}},
      {"a body bent over with another's face where an upright head would be", {cap}, {{other_face, 0.9}},
       {cap_head, grey_head, head_from_face(other_face, W, H)}},
      {"a box of two faces", {holder}, {{shoulder_face, 0.9}, {child_face, 0.8}},
       {holder_head, head_from_face(shoulder_face, W, H), head_from_face(child_face, W, H)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFaces faces;
    faces.full = c.full;
    const HeadSplit split = split_heads(image, c.persons, {}, &faces, 0.3);
    cv::Mat covered(H, W, CV_8U, cv::Scalar(0));
    for (const Detection& d : split.blur) {
      covered(cv::Rect(d.bbox.x1, d.bbox.y1, d.bbox.width(), d.bbox.height())).setTo(255);
    }
    for (const Box& head : c.real_heads) {
      const cv::Rect r(head.x1, head.y1, head.width(), head.height());
      EXPECT_EQ(cv::countNonZero(covered(r)), r.area()) << "head at " << head.x1 << "," << head.y1;
    }
  }

  // Where the head is known (one face, its own, of an upright figure whose box
  // no one else's overlaps), only that head is anonymised: the body stays visible.
  const Box holder_face{660, 120, 700, 170};
  ScriptedFaces faces;
  faces.full = {{holder_face, 0.9}};
  const HeadSplit split = split_heads(image, {holder}, {}, &faces, 0.3);
  EXPECT_EQ(split.blur, std::vector<Detection>{from_face(holder_face, 0.7)});
}

// A kept person keeps only a face where its own head is expected; any other
// face in its box is anonymised, whether or not its owner was detected.
TEST_F(HeadSplitTest, AKeptPersonKeepsOnlyItsOwnFace) {
  // p0 (height 400) expects its head centred at (200, 163.5); 0.15 person heights are 60 pixels.
  const Box own{180, 130, 220, 180};         // 0.021 off
  const Box held_child{230, 260, 260, 300};  // a child held low in its arms, 0.3 off
  const Box at_limit{180, 198, 220, 249};    // exactly 0.15 off
  const Box past_limit{180, 200, 220, 251};  // 0.155 off
  struct Case {
    const char* name;
    std::vector<ScoredFace> full;
    Detection free;
    std::vector<Detection> blur;
  };
  const Case cases[] = {
      {"its own face turned away, a child's face in its arms", {{held_child, 0.9}}, estimate(p0),
       {from_face(held_child, 1.0)}},
      {"its own face and the child's", {{held_child, 0.9}, {own, 0.8}}, from_face(own, 0.7),
       {from_face(held_child, 1.0)}},
      {"a face exactly 0.15 off is its own", {{at_limit, 0.9}}, from_face(at_limit, 0.7), {}},
      {"a face just beyond 0.15 off is not", {{past_limit, 0.9}}, estimate(p0), {from_face(past_limit, 1.0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFaces faces;
    faces.full = c.full;
    const HeadSplit split = split_heads(image, {p0}, {0}, &faces, 0.3);
    EXPECT_EQ(split.free.at(0), c.free);
    EXPECT_EQ(split.blur, c.blur);
  }
}

TEST_F(HeadSplitTest, LoneFaceMergedWithAPersonsHeadHasNoOwner) {
  ScriptedFaces faces;
  // Too small to be p2's face (7 of 200 pixels), but its head lies inside p2's estimated head.
  const Box tiny{645, 320, 652, 327};
  faces.full = {{tiny, 0.9}};
  const HeadSplit split = split_heads(image, {p2}, {}, &faces, 0.3);
  ASSERT_EQ(split.blur.size(), 1u);
  EXPECT_EQ(split.blur[0].confidence, 1.0);
  EXPECT_EQ(split.blur[0].bbox, estimate(p2).bbox);
  EXPECT_EQ(split.owners, std::vector<std::optional<int>>{std::nullopt});
}

}  // namespace
}  // namespace vandrell
