// SPDX-License-Identifier: GPL-3.0-or-later
// What the GEGL operation must produce: the core's float path on a PNG's
// samples, converted by babl exactly as GEGL converts into and out of the
// operation's float format.
#ifndef SHOCK_TEST_OP_PIXELS_HPP
#define SHOCK_TEST_OP_PIXELS_HPP

#include "filter/coherence_shock.hpp"
#include "tests/support/png_io.hpp"

#include <cstdint>
#include <string>
#include <vector>

typedef coherence_shock::Settings ShockSettings;

// The babl format of channels perceptual samples of a type: "Y' u8",
// "R'G'B'A float", ...
std::string perceptual_format(int channels, const std::string &type);

// An 8-bit PNG of pseudo-random samples with some structure in them.
PngData test_png(int width, int height, int channels, std::uint32_t seed);

// The 8-bit image converted by babl to the operation's perceptual floats
// (the image's own channels: grey or RGB, with alpha when it has one),
// filtered on the fast path, and converted by babl to the type ("u8",
// "u16"): the same conversions GEGL makes into and out of the operation.
std::vector<unsigned char> expected_samples(const PngData &in,
                                            const ShockSettings &settings,
                                            const std::string &type);

// A PNG's samples as bytes in the layout out_format would have: 8-bit
// samples as they are, 16-bit ones as native words.
std::vector<unsigned char> png_samples(const PngData &png);

// "" when equal; otherwise how many samples differ and by how much at most,
// reading samples of the given byte width.
std::string sample_difference(const std::vector<unsigned char> &expected,
                              const std::vector<unsigned char> &actual,
                              int bytes_per_sample);

// Runs a shell command with its output in log; returns the exit status.
int run_command(const std::string &command, const std::string &log);

#endif
