// SPDX-License-Identifier: GPL-3.0-or-later
// The image library's state shared by the readers and writers: the lock
// that keeps its one error buffer to one file at a time, the decoders'
// warnings and the reason a codec gives. Internal to imageio/.
#ifndef SHOCK_IMAGEIO_CODEC_HPP
#define SHOCK_IMAGEIO_CODEC_HPP

#include <vips/vips.h>

#include <mutex>
#include <string>
#include <vector>

namespace imageio_detail {

// vips keeps one error buffer for the whole process: files are decoded and
// encoded one at a time so that each message belongs to its file; the
// filtering runs in parallel.
extern std::mutex io_mutex;

void forget_warnings();
std::vector<std::string> take_warnings();

// The first line of vips' error buffer (or the first warning), then cleared.
std::string codec_reason();

// vips_image_map's callback: copies the profile and metadata an output
// carries over into the image to.
void *copy_metadata(VipsImage *from, const char *name, GValue *value, void *to);

// The file opened for one sequential read that fails at the given level of
// codec trouble; throws, naming the file and the reason, when it cannot be
// opened.
VipsImage *open_with_vips(const std::string &path, VipsFailOn fail_on);

} // namespace imageio_detail

#endif
