/*
 * Checks the exemption core on hand-built data, with no detector or video involved: box and look
 * geometry, the questions a Plan answers, and the wording of refusals. The plan tests fill Frames
 * by hand and pass them to a Plan through a shared pointer, together with the exempt segments and
 * the segments listed per anchor. The plan answers with pointers into those same frames, so a test
 * finishes its frames before it takes or compares addresses. The table-driven tests name each case
 * with SCOPED_TRACE, so a failure inside a loop tells which row broke.
 */
#include "exemption/exemption.h"

#include "services/i18n.h"
#include "support/exemption_fixtures.h"
#include "support/scoped_globals.h"

#include <gtest/gtest.h>

#include "anonymise/head_mode.h"
#include "detect/openvino_detector.h"
#include "pipeline/video_analysis.h"
#include "services/i18n.h"

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vandrell::exemption {
namespace {

using namespace fixtures;

// ---------------------------------------------------------------- geometry

TEST(ExemptionGeometry, IouIntersectsAndDistance) {
  struct Case {
    const char* name;
    Box a, b;
    double iou;
    bool intersects;
  };
  // Expected overlaps are written as intersection over union. Half shifted: 5 x 10 = 50 shared,
  // 100 + 100 - 50 = 150 in total. Just over the edge: 0.5 x 10 = 5 shared, 100 + 105 - 5 = 200 in
  // total. Infinite boxes do intersect, but their ratio is not a number and must come out as 0.
  const Case cases[] = {
      {"itself", {0, 0, 10, 10}, {0, 0, 10, 10}, 1.0, true},
      {"half shifted", {0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150.0, true},
      {"shared edge", {0, 0, 10, 10}, {10, 0, 20, 10}, 0.0, false},
      {"just over the edge", {0, 0, 10, 10}, {9.5, 0, 20, 10}, 5.0 / 200.0, true},
      {"below, x overlaps", {0, 0, 10, 10}, {2, 10, 8, 20}, 0.0, false},
      {"zero width", {5, 0, 5, 10}, {0, 0, 10, 10}, 0.0, false},
      {"far apart", {0, 0, 10, 10}, {500, 500, 510, 510}, 0.0, false},
      {"NaN corner", {NaN, 0, 10, 10}, {0, 0, 10, 10}, 0.0, false},
      {"infinite boxes", {-INF, -INF, INF, INF}, {-INF, -INF, INF, INF}, 0.0, true},
  };
  // Both argument orders are checked, since neither box plays a special part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(iou(c.a, c.b), c.iou);
    EXPECT_DOUBLE_EQ(iou(c.b, c.a), c.iou);
    EXPECT_EQ(intersects(c.a, c.b), c.intersects);
    EXPECT_EQ(intersects(c.b, c.a), c.intersects);
  }

  // The three expected distances fit one minus the cosine of unit vectors: 0 for the same
  // direction, 1 at a right angle, 2 for opposite ones.
  const Feature x{1, 0, 0}, y{0, 1, 0}, minus_x{-1, 0, 0};
  EXPECT_DOUBLE_EQ(distance(x, x), 0.0);
  EXPECT_DOUBLE_EQ(distance(x, y), 1.0);
  EXPECT_DOUBLE_EQ(distance(x, minus_x), 2.0);
  EXPECT_DOUBLE_EQ(distance(look(0), look(0, 0.3)), distance(look(0, 0.3), look(0)));
  EXPECT_NEAR(distance(look(0), look(0, 0.3)), 0.3, 1e-6);
  // Looks of different length must be rejected, not compared over their common part.
  EXPECT_THROW(distance(x, Feature{1, 0}), std::invalid_argument);
}

// ------------------------------------------------------------ plan queries

TEST(ExemptionPlan, QueriesLookAtTheSegmentAlone) {
  // An Entry reads segment, box, track, class, detected. Segment 1 appears in frame 0 and again in
  // frame 2, there only kept alive.
  auto frames = std::make_shared<Frames>(Frames{
      {Entry{0, box_at(0), 1, "person"}, Entry{1, box_at(50), 2, "person"}, Entry{2, box_at(90), 3, "vehicle", false}},
      {},  // a frame recorded before the analysed range
      {Entry{1, box_at(55), 2, "person", false}},
  });
  // The two sets disagree on purpose: anchor 3 lists segment 2, which the exempt set lacks, so a
  // query reading the wrong one is noticed. Key 7 stands before 3 to tell planning order from
  // sorted order.
  Plan plan{frames, {1}, {{7, {1}}, {3, {1, 2}}}};

  // Only segment 1 is exempt, so of frame 0's three entries the first and the third remain to
  // blur.
  const auto blur0 = plan.boxes_to_blur(0);
  ASSERT_EQ(blur0.size(), 2u);
  EXPECT_EQ(blur0[0], &(*frames)[0][0]) << "the plan's own entries, not copies";
  EXPECT_EQ(blur0[1], &(*frames)[0][2]);
  EXPECT_TRUE(plan.boxes_to_blur(1).empty());
  EXPECT_TRUE(plan.boxes_to_blur(2).empty()) << "kept-alive boxes are exempt like detected ones";
  EXPECT_EQ(plan.exempt_frames(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(plan.is_exempt((*frames)[2][0]));
  EXPECT_FALSE(plan.is_exempt((*frames)[0][2])) << "exempt is the plan's set, not the by_anchor union";
  EXPECT_EQ(plan.anchors_for((*frames)[0][1]), (std::vector<int>{7, 3})) << "in planning order";
  EXPECT_EQ(plan.anchors_for((*frames)[0][2]), (std::vector<int>{3}));
  EXPECT_TRUE(plan.anchors_for((*frames)[0][0]).empty());
  ASSERT_NE(plan.segments_of(3), nullptr);
  EXPECT_EQ(plan.segments_of(99), nullptr);
  // One below the first frame, one past the last of three, and far beyond.
  for (int bad : {-1, 3, 1 << 30}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(plan.boxes_to_blur(bad), std::out_of_range);
  }

  // With nothing exempt, all three boxes of frame 0 are to be blurred.
  const Plan none{frames, {}, {}};
  EXPECT_EQ(none.boxes_to_blur(0).size(), 3u);
  EXPECT_EQ(none.exempt_frames(), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(none.anchors_for((*frames)[0][0]).empty());
  EXPECT_THROW(Plan{}.boxes_to_blur(0), std::out_of_range);

  const Anchor a{1, 2.5, box_at(0)};
  EXPECT_EQ(a.class_name, "person");
  const Entry e{4, box_at(0), 9, "bike"};
  EXPECT_TRUE(e.detected);
}


// A kept person (segment 10, track 1) standing still over twelve frames,
// judged in one of them: his box stays visible only while nobody else may be
// inside it. The detectors see two people side by side as one box, so a
// neighbour lost inside the kept box, or a box carried on for him there, or
// a kept box suddenly twice as wide, makes the kept box unsure: covered.
TEST(ExemptionPlan, AKeptBoxThatMayHoldAnotherPersonIsCovered) {
  const Box own{100, 100, 140, 200};
  // Lies wholly within the kept box: 30 of its 40 pixels in width at the same height, an overlap
  // of 0.75.
  const Box inside{108, 100, 138, 200};
  struct Case {
    const char* name;
    int judged;
    // Must leave the kept person's entry first in its frame, because the expected result is the
    // address of entry 0.
    std::function<void(Frames&)> add;  // the others, beside the kept person
    bool shared;
  };
  const Case cases[] = {
      {"alone", 6, [](Frames&) {}, false},
      {"a neighbour tracked through beside him", 6,
       [](Frames& f) { for (auto& frame : f) frame.push_back(Entry{20, {150, 100, 190, 200}, 2, "person"}); }, false},
      {"a neighbour's box carried through without a sighting, inside his", 6,
       [&](Frames& f) { f[6].push_back(Entry{20, inside, 2, "person", false}); }, true},
      {"a neighbour lost inside his box just before", 6,
       [&](Frames& f) { for (int n = 0; n < 6; ++n) f[n].push_back(Entry{20, inside, 2, "person"}); }, true},
      {"lost inside, but a covered box stands where he was", 6,
       [&](Frames& f) {
         // Segment 20 is last seen in frame 5. In frame 6 segment 30, which is not exempt, covers
         // x 106 to 136 against the lost 108 to 138, an overlap of 28/32 = 0.875, so the neighbour
         // counts as accounted for.
         for (int n = 0; n < 6; ++n) f[n].push_back(Entry{20, inside, 2, "person"});
         f[6].push_back(Entry{30, {106, 100, 136, 200}, 3, "person"});
       }, false},
      {"a neighbour coming out of his box just after", 6,
       [&](Frames& f) { for (int n = 8; n < 12; ++n) f[n].push_back(Entry{20, inside, 2, "person"}); }, true},
      {"lost inside, but longer ago than nearby", 11,
       [&](Frames& f) { f[0].push_back(Entry{20, inside, 2, "person"}); }, false},
      {"a car lost inside his box", 6,
       [&](Frames& f) { for (int n = 0; n < 6; ++n) f[n].push_back(Entry{20, inside, 2, "vehicle"}); }, false},
      {"his box suddenly twice as wide", 6,
       [&](Frames& f) { f[6][0].box = Box{100, 100, 190, 200}; }, true},
      {"his own box carried through", 6, [&](Frames& f) { f[6][0].detected = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = std::make_shared<Frames>(12);
    for (auto& frame : *frames) frame.push_back(Entry{10, own, 1, "person"});
    // Runs before any address is taken, since push_back may move a frame's entries.
    c.add(*frames);
    const Plan plan{frames, {10}, {{1, {10}}}};
    const std::vector<const Entry*> shared = plan.shared_kept(c.judged);
    // Compares pointers, so an equal copy of the entry would not pass.
    EXPECT_EQ(shared, c.shared ? std::vector<const Entry*>{&(*frames)[c.judged][0]} : std::vector<const Entry*>{});
  }
  EXPECT_THROW(Plan{}.shared_kept(0), std::out_of_range);
}

// --------------------------------------------------------------- refusals

// Every refusal reads in both languages, and the one that names a frame
// says its time in both.
TEST(ExemptionRefusals, EveryTextHasItsEnglishTwinAndTheNamedTime) {
  const testing::ScopedLanguage language;
  // Listed by hand: a new refusal is only checked once it is added here.
  for (const SeedRefusal why : {SeedRefusal::not_found, SeedRefusal::other_person, SeedRefusal::uncertain}) {
    SCOPED_TRACE(static_cast<int>(why));
    const QString plain = QString::fromUtf8(refusal_text(why));
    const QString naming = QString::fromUtf8(refusal_text(why, true));
    EXPECT_FALSE(plain.contains("{time}"));
    for (const char* lang : {"de", "en"}) {
      SCOPED_TRACE(lang);
      set_language(lang);
      // The source texts are German, so tr leaves them unchanged for "de" and must change them for
      // "en". A translation that merely repeats the source fails here.
      EXPECT_EQ(tr(plain) == plain, QString(lang) == "de");
      EXPECT_EQ(tr(naming) == naming, QString(lang) == "de");
      // The time takes the place of {time} just before the closing full stop, hence the ending
      // "0:03.40." in both languages.
      const QString named = trf(naming, {{"time", "0:03.40"}});
      EXPECT_TRUE(named.endsWith("0:03.40.")) << named.toStdString();
      // The named text is the plain one with the time added.
      EXPECT_TRUE(named.startsWith(tr(plain).chopped(1))) << named.toStdString();
    }
  }
}

}  // namespace
}  // namespace vandrell::exemption
