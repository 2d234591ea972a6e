#pragma once
// Pixel rectangles and the arithmetic on them that the whole system shares.

#include <compare>

namespace vandrell {

// A pixel rectangle; x1, y1 are the first column and row inside, x2, y2 the
// first after it (exclusive).
struct Box {
  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;

  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
  bool operator==(const Box&) const = default;
};

}  // namespace vandrell
