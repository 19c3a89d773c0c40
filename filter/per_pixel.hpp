// SPDX-License-Identifier: GPL-3.0-or-later
// The per-pixel arithmetic shared by the plain routines and the fast path:
// both call these, so they agree by construction. Written without branches
// so that the fast path's loops vectorise; each value is computed in the
// same operations and order whether it is selected or not.
#ifndef SHOCK_PER_PIXEL_HPP
#define SHOCK_PER_PIXEL_HPP

#include <cmath>

namespace coherence_shock::detail {

// float(v * q) for float(v / n), q = 1.0 / n, n >= 1: the fast path's
// multiplication where the orientation would otherwise divide twice by n
// (divisions and square roots bound it). Rounded to double, v * q and v / n
// both lie within 3.001 units in the last place (ulp) of v * q, and v * q
// times 1 -+ 2^-49 at least 7 ulp below and above it: where those two round
// to the same float, every number between them does (rounding is
// monotonic), v / n included. Where they do not (about one sample in thirty
// million, or a NaN), unsure is set and the caller divides.
inline float product_quotient(float v, double q, int &unsure) {
  const double c = double(v) * q;
  unsure = int(float(c * (1.0 - 0x1p-49)) != float(c * (1.0 + 0x1p-49)));
  return float(c);
}

// The orientation in two parts, so that the fast path can take them in two
// passes over a row: the chain of two square roots and divisions is long.
// First the slope v of the eigenvector of the tensor's eigenvalue of larger
// magnitude.
inline float orientation_slope(double j11, double j12, double j22) {
  const double b = -(j11 + j22);
  // Rounding can leave the discriminant of a (semi-)definite tensor a hair
  // below zero.
  double d = b * b + (j11 * j22 - j12 * j12) * (-4.0);
  d = d < 0.0 ? 0.0 : d;
  const double root = std::sqrt(d);
  const double l1 = (root - b) * 0.5;
  const double l2 = (-b - root) * 0.5;
  const double lambda = std::fabs(l1) > std::fabs(l2) ? l1 : l2;
  return float((lambda - j22) / j12);
}

// Then the unit eigenvector (ex, ey) from the slope. With Product, vx comes
// from product_quotient, and the result is nonzero where that is unsure of
// a vx that is used.
template <bool Product = false>
inline int orientation_vector(float v, double j11, double j12, double j22,
                              float &ex, float &ey) {
  const float vv = v * v;
  const double n = std::sqrt(double(vv) + 1.0);
  const double q = 1.0 / n;
  int unsure = 0;
  const float vx = Product ? product_quotient(v, q, unsure) : float(v / n);
  const float vy = float(q);
  // A diagonal (or degenerate) tensor, or a slope too steep to square: the
  // eigenvectors are the axes.
  const bool axis = (j12 == 0.0) | !(std::fabs(vv) <= 3.40282347e+38f);
  const float ax = j11 >= j22 ? 1.0f : 0.0f;
  ex = axis ? ax : vx;
  ey = axis ? 1.0f - ax : vy;
  return unsure & int(!axis);
}

// Unit eigenvector (ex, ey) of the tensor's eigenvalue of larger magnitude.
inline void orientation(double j11, double j12, double j22, float &ex,
                        float &ey) {
  orientation_vector(orientation_slope(j11, j12, j22), j11, j12, j22, ex, ey);
}

// The stencils of the tensor and of the directional derivative, written
// once: the plain routines make their kernels from them and the fast path
// runs over them. Every tap is taken, zero weights included, in this order
// (row by row, left to right), as the plain correlation takes them.
//   central: the tensor's gradient, along a row (gx) and down a column (gy)
//   second:  the second differences ixx (along a row) and iyy (a column)
//   mixed:   the mixed difference ixy, rows above, at and below the pixel
constexpr float kCentral[3] = {-0.5f, 0.0f, 0.5f};
constexpr float kSecond[3] = {1.0f, -2.0f, 1.0f};
constexpr float kMixed[3][3] = {
    {0.25f, 0.0f, -0.25f}, {0.0f, 0.0f, 0.0f}, {-0.25f, 0.0f, 0.25f}};

// sum plus the three taps of a stencil row on samples a, b, c, one after
// the other.
inline float taps(float sum, const float (&weights)[3], float a, float b,
                  float c) {
  sum = sum + weights[0] * a;
  sum = sum + weights[1] * b;
  sum = sum + weights[2] * c;
  return sum;
}

// The weights of the second derivative along the unit direction (vx, vy).
struct DerivWeights {
  float xx, xy, yy;
};

inline DerivWeights deriv_weights(float vx, float vy) {
  return {vx * vx, 2.0f * vx * vy, vy * vy};
}

// One channel's term of the directional second derivative.
inline float deriv_term(const DerivWeights &w, float ixx, float ixy,
                        float iyy) {
  return (w.xx * ixx + w.xy * ixy) + w.yy * iyy;
}

// x where it is greater than 0, else 0 (also for a NaN).
inline float positive_part(float x) { return x > 0.0f ? x : 0.0f; }

// The speed of an explicit upwind step of sample p0 from its four
// neighbours (a missing neighbour is p0 itself), and in sign the step's
// direction: erosion takes the differences into the pixel, dilation those
// out of it. A difference that is not a number counts as 0.
inline float upwind_speed(float p0, float left, float right, float up,
                          float down, bool erode, float &sign) {
  const float dxm = p0 - left;
  const float dxp = right - p0;
  const float dym = p0 - up;
  const float dyp = down - p0;
  // Erosion takes the positive parts of dxm and dym and the negative parts
  // of dxp and dyp, dilation the others. A negative part enters only
  // squared, so it is taken as the positive part of the negated difference
  // (the same square, bit for bit), and the step subtracts the shift times
  // the same sign: multiplying by 1 or -1 and subtracting a negated shift
  // are exact (with a finite dt > 0 the shift is never a NaN), so both
  // cases run one sequence of operations, which the compiler cannot split
  // into one per case.
  sign = erode ? 1.0f : -1.0f;
  const float a = positive_part(dxm * sign);
  const float b = positive_part(dxp * -sign);
  const float c = positive_part(dym * sign);
  const float d = positive_part(dyp * -sign);
  const float msq = ((a * a + b * b) + c * c) + d * d;
  return std::sqrt(msq);
}

// One explicit upwind step of sample p0 by dt.
inline float upwind(float p0, float left, float right, float up, float down,
                    bool erode, double dt) {
  float sign;
  const double m = double(upwind_speed(p0, left, right, up, down, erode, sign));
  const double shift = dt * m;
  return float(double(p0) - double(sign) * shift);
}

// A step dt = 2^k, -24 <= k <= 0 (every step of time / steps when twice the
// time is a whole number: 0.5 at the defaults).
struct BinaryStep {
  float dt;
};

inline bool binary_step(double dt) {
  int e = 0;
  return std::frexp(dt, &e) == 0.5 && e >= -23 && e <= 1;
}

// The same step in float, for such a dt: the fast path's, with the plain
// one's bits. m * dt is exact in float as in double (m is 0, at least
// 2^-75, or not finite), so both round p0 - t for one float t: rounded once
// to float here, to double and then to float there. Where p0 - t is a
// double, that is the same; where it is not, the smaller of p0 and t is
// below a 32nd of the larger's float step, and both give the larger (with
// its sign). Infinities and NaNs take the same IEEE operations in order.
inline float upwind(float p0, float left, float right, float up, float down,
                    bool erode, BinaryStep dt) {
  float sign;
  const float m = upwind_speed(p0, left, right, up, down, erode, sign);
  return p0 - sign * (m * dt.dt);
}

// The luma that decides erosion or dilation when the colour channels move
// together: the Y' weights of Rec. 709 (GIMP's and babl's) on the stored,
// perceptual values.
inline float luma(float r, float g, float b) {
  return (0.2126f * r + 0.7152f * g) + 0.0722f * b;
}

// How far a pixel moves towards each of its four neighbours in one linked
// step. The upwind step of the luma y0 from its neighbours' lumas, y0 -
// sign * dt * m with m = sqrt(sum of a_n^2), is the same as moving y0 towards
// each neighbour n by dt * a_n / m of the way; those shares move the colour.
// They add up to at most 2 * dt, so the new colour is a mix of the five old
// ones and no colour outside them appears.
struct LinkedShares {
  double left, right, up, down;
};

inline LinkedShares linked_shares(float y0, float left, float right, float up,
                                  float down, bool erode, double dt) {
  // Erosion moves towards the darker neighbours, dilation towards the
  // lighter ones; a difference that is not a number counts as 0.
  const float sign = erode ? 1.0f : -1.0f;
  const float a = positive_part((y0 - left) * sign);
  const float b = positive_part((y0 - right) * sign);
  const float c = positive_part((y0 - up) * sign);
  const float d = positive_part((y0 - down) * sign);
  const float msq = ((a * a + b * b) + c * c) + d * d;
  const float m = std::sqrt(msq);
  // m = 0 (a flat neighbourhood) leaves the colour as it is.
  const double scale = m > 0.0f ? dt / double(m) : 0.0;
  return {scale * double(a), scale * double(b), scale * double(c),
          scale * double(d)};
}

// A neighbour's pull on one sample; a share that is not positive (also a
// NaN, from a neighbour that is not finite) pulls nothing.
inline double linked_pull(double share, float neighbour, double p) {
  return share > 0.0 ? share * (double(neighbour) - p) : 0.0;
}

// One channel of a linked step: the sample mixed with its neighbours'.
inline float linked_mix(const LinkedShares &s, float p0, float left,
                        float right, float up, float down) {
  const double p = double(p0);
  const double moved =
      ((linked_pull(s.left, left, p) + linked_pull(s.right, right, p)) +
       linked_pull(s.up, up, p)) +
      linked_pull(s.down, down, p);
  return float(p + moved);
}

} // namespace coherence_shock::detail

#endif
