#pragma once
// Where the canvas puts the tag of a detection's frame: beside its frame,
// near enough that nobody takes it for another's, on no other tag, badge,
// handle or frame. Pure geometry in widget pixels.

#include <QRect>
#include <QSize>

#include <optional>
#include <vector>

namespace vandrell {

// Where a tag may be placed: beside its box, on no box at all; or, for a
// box at least five times the tag's size, at the top inside it, on no
// other box.
enum class TagRoom { clear, inside_large };

// A place of `size` for the tag of the box `frame`, inside `area`, on none of
// the tags placed before (`placed`) nor of the badges and handles drawn over
// the picture (`reserved`), as `room` allows it on the boxes drawn (`boxes`,
// `frame` among them). None without one. Tried in order: at the box's left
// edge, then its right one, above and below, then a little further out, up to
// one tag's height away.
std::optional<QRect> place_tag(const QSize& size, const QRect& frame, const QRect& area, const std::vector<QRect>& boxes,
                               TagRoom room, const std::vector<QRect>& placed, const std::vector<QRect>& reserved);

}  // namespace vandrell
