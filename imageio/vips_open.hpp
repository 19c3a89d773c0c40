// SPDX-License-Identifier: GPL-3.0-or-later
// Files opened for libvips by their literal name. vips_image_new_from_file
// takes a trailing "[...]" of the name for load options ("c.png[0]" would
// read c.png): here vips reads an open descriptor instead, so the file read
// is the file named, and reads it rather than mapping it (vips_open.cpp).
#ifndef SHOCK_IMAGEIO_VIPS_OPEN_HPP
#define SHOCK_IMAGEIO_VIPS_OPEN_HPP

#include <vips/vips.h>

#include <string>

// The name of the loader vips picks from the file's first bytes, or null
// (with vips' error buffer set) when none fits or the file cannot be
// opened.
const char *vips_loader_for(const std::string &path);

// The file opened for one sequential read that fails at the given level of
// codec trouble; null, with vips' error buffer set, when it cannot be
// opened.
VipsImage *vips_open(const std::string &path, VipsFailOn fail_on);

#endif
