/*
 * Turns a frame rate given as a double into a small fraction, and spreads timed frames over the
 * places of a fixed rate. The fraction search works in 128-bit integers from the exact value of
 * the double, so its comparisons carry no rounding error. For timed frames, fixed_rate_for picks
 * the rate and fixed_rate_copies then counts places at it.
 */
#include "encode/encoder_rate.h"

#include "services/file_types.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <string>

namespace vandrell {
namespace {

using i128 = __int128;

// Containers that hold one frame rate, no time per frame.
const std::set<std::string> FIXED_RATE_SUFFIXES = {".avi"};

i128 abs128(i128 v) { return v < 0 ? -v : v; }

}  // namespace

namespace detail {

bool holds_one_rate(const std::filesystem::path& path) {
  return FIXED_RATE_SUFFIXES.count(lowercase_extension(path)) > 0;
}

std::pair<long long, long long> frame_rate_fraction(double fps) {
  constexpr long long MAX_DEN = 1001;
  if (!std::isfinite(fps) || fps <= 0.0 || fps > static_cast<double>(INT_MAX)) return {30, 1};
  // Below this the nearest candidate would be 0/1, which is no rate.
  if (fps < 1.0 / (2.0 * MAX_DEN)) return {1, MAX_DEN};

  // The exact value of the double: mantissa * 2^exponent.
  int exponent = 0;
  const double mantissa = std::frexp(fps, &exponent);
  i128 n = static_cast<i128>(static_cast<long long>(std::ldexp(mantissa, 53)));
  exponent -= 53;
  if (exponent >= 0) return {static_cast<long long>(n << exponent), 1};
  // The range checks above keep the exponent at -63 or higher, so the shift fits.
  i128 d = static_cast<i128>(1) << (-exponent);
  while ((n & 1) == 0 && d > 1) {
    n >>= 1;
    d >>= 1;
  }
  if (d <= MAX_DEN) return {static_cast<long long>(n), static_cast<long long>(d)};

  // Convergents of the continued fraction while their denominators fit.
  const i128 value_n = n;
  const i128 value_d = d;
  i128 p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  // The first pass sets q1 to 1, so the division by q1 below is sound. 29.97 ends at 2997/100,
  // because the next denominator would pass 1001.
  while (d != 0) {
    const i128 a = n / d;
    const i128 q2 = q0 + a * q1;
    if (q2 > MAX_DEN) break;
    const i128 p2 = p0 + a * p1;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    const i128 r = n - a * d;
    n = d;
    d = r;
  }
  // The largest step towards the next convergent whose denominator still fits; it can lie nearer
  // than the last full convergent.
  const i128 k = (MAX_DEN - q0) / q1;
  const i128 pb = p0 + k * p1;
  const i128 qb = q0 + k * q1;
  // |p/q - N/D| = |p*D - N*q| / (q*D); compare both without division.
  const i128 dist1 = abs128(p1 * value_d - value_n * q1) * qb;
  const i128 distb = abs128(pb * value_d - value_n * qb) * q1;
  long long p = static_cast<long long>(p1), q = static_cast<long long>(q1);
  if (distb < dist1) {
    p = static_cast<long long>(pb);
    q = static_cast<long long>(qb);
  }
  if (p == 0) return {1, MAX_DEN};
  return {p, q};
}

double exact_rate(double fps) {
  const auto [num, den] = frame_rate_fraction(fps);
  return static_cast<double>(num) / static_cast<double>(den);
}

double fixed_rate_for(const std::vector<double>& times, double fps) {
  std::vector<double> steps;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
  }
  if (steps.empty()) return fps;
  // The median step, which one long gap does not move: steps 0.04, 0.04 and 5.0 give 25 frames a
  // second, where the average is below 1.
  const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), middle, steps.end());
  const double own = 1.0 / *middle;
  if (!std::isfinite(own) || own <= 0.0) return fps;
  return std::fabs(own - fps) > 0.1 * fps ? own : fps;
}

std::vector<long long> fixed_rate_copies(const std::vector<double>& times, double fps) {
  std::vector<long long> copies(times.size(), 0);
  // At 25 frames a second, times 0, 0.04 and 0.16 have places 0, 1 and 4, so the copies are 1, 3
  // and 1. With times 0 and 0.01 both places are 0: the first frame gets 0 copies and the last
  // gets 1.
  auto place = [&](size_t i) { return std::llround(std::max(0.0, times[i]) * fps); };
  long long filled = 0;  // places written so far
  for (size_t i = 0; i < times.size(); ++i) {
    const long long end = i + 1 < times.size() ? place(i + 1) : std::max(filled, place(i)) + 1;
    copies[i] = std::max(0LL, end - filled);
    filled += copies[i];
  }
  return copies;
}

}  // namespace detail

}  // namespace vandrell
