#include "ui/canvas/tag_placement.h"

#include <algorithm>

namespace vandrell {

std::optional<QRect> place_tag(const QSize& size, const QRect& frame, const QRect& area, const std::vector<QRect>& boxes,
                               TagRoom room, const std::vector<QRect>& placed, const std::vector<QRect>& reserved) {
  if (size.width() > area.width() || size.height() > area.height()) return std::nullopt;
  // A box wholly past the divider has no tag on this side; one cut by it keeps
  // its tag over the part that shows.
  const QRect shown = frame & area;
  if (shown.isEmpty()) return std::nullopt;
  const bool inside = room == TagRoom::inside_large;
  // Whether a tag may lie at `tag`: in the area, over the part of its box
  // that shows, on no tag or badge, and on no box but its own (from inside, when large).
  const auto free_at = [&](const QRect& tag) {
    if (!area.contains(tag) || tag.left() > shown.right() || tag.right() < shown.left()) return false;
    for (const std::vector<QRect>* taken : {&placed, &reserved}) {
      for (const QRect& other : *taken) {
        if (other.intersects(tag)) return false;
      }
    }
    return std::none_of(boxes.begin(), boxes.end(),
                        [&](const QRect& box) { return box.intersects(tag) && (box != frame || !inside); });
  };
  const int h = size.height();
  const auto clamp_x = [&](int x) { return std::clamp(x, area.left(), area.right() + 1 - size.width()); };
  std::vector<QRect> candidates;
  if (inside) {
    const long long tag_area = static_cast<long long>(size.width()) * h;
    if (tag_area * 5 > static_cast<long long>(frame.width()) * frame.height()) return std::nullopt;
    for (const int x : {frame.left() + 3, frame.right() - 2 - size.width()}) {
      const QRect tag(clamp_x(x), frame.top() + 3, size.width(), h);
      if (frame.contains(tag)) candidates.push_back(tag);
    }
  } else {
    // Next to the box first, at its left edge or its right one; then a little
    // further out, up to one tag's height away, above and below in turn:
    // further off, nobody could tell whose tag it is.
    for (int out = 0; out <= h; out += 2) {
      for (const int y : {frame.top() - h - out, frame.bottom() + 2 + out}) {
        for (const int x : {frame.left(), frame.right() + 1 - size.width()}) {
          candidates.emplace_back(clamp_x(x), y, size.width(), h);
        }
      }
    }
  }
  // The first free place.
  for (const QRect& tag : candidates) {
    if (free_at(tag)) return tag;
  }
  return std::nullopt;
}

}  // namespace vandrell
