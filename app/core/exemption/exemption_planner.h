#pragma once
// The plans person exemption makes from a recorded first pass: which
// segments a click frees, why a click frees none, and where nearby a click
// on the same person would be taken. Each reads the analyser only.

#include "exemption/exemption.h"
#include "exemption/exemption_analyzer.h"

#include <optional>
#include <vector>

namespace vandrell::exemption {

// The one segment a click frees: the best-overlapping detected box of the
// clicked frame (the frame nearest the anchor's time within SEED_WINDOW),
// or why it frees none.
SeedOutcome seed_outcome(const ExemptionAnalyzer& analysis, const Anchor& anchor);
// For a click that frees nobody: the nearest frame within NEARBY (the
// earlier on a tie) where a click on the same person would be taken, as
// the anchor of that click (same id and class; that frame's time and the
// person's box there). The same person: the clicked box's segment, when it
// was looked at. nullopt when there is none, or the click is taken.
std::optional<Anchor> nearby_anchor(const ExemptionAnalyzer& analysis, const Anchor& anchor);
// Links each anchor to its segments. Leaves the analyser unchanged.
Plan plan_anchors(const ExemptionAnalyzer& analysis, const std::vector<Anchor>& anchors);

}  // namespace vandrell::exemption
