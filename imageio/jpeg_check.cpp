// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/jpeg_check.hpp"

#include <csetjmp>
#include <cstdio>
#include <stdexcept>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace {

// libjpeg's own trace of the segments it reads (level 1) tells which
// segment precedes each stray run.
struct Trace {
  // Must stay the first member: the callbacks get only a jpeg_error_mgr pointer and cast it back
  // to Trace.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  const char *table = nullptr; // the last segment read, when its contents count
  int padding = 0;
  char damage[160] = {};
};

// libjpeg requires that its error handler does not return; the jump goes back to
// harmless_header_padding(), which cleans up.
extern "C" void stop_reading(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<Trace *>(cinfo->err)->jump, 1);
}

// Receives both warnings (negative level) and trace messages. The traces keep t.table up to date,
// and a stray-bytes warning is judged by it: after an APP0 segment it adds one to padding, after a
// DQT it records the damage and ends the read.
extern "C" void follow_segments(j_common_ptr cinfo, int level) {
  Trace &t = *reinterpret_cast<Trace *>(cinfo->err);
  const int code = t.pub.msg_code;
  if (level < 0) {
    if (code != JWRN_EXTRANEOUS_DATA)
      return;
    if (!t.table) {
      ++t.padding;
      return;
    }
    std::snprintf(t.damage, sizeof t.damage,
                  "damaged tables: %d extraneous bytes after a %s segment, "
                  "before marker 0x%02x",
                  t.pub.msg_parm.i[0], t.table, t.pub.msg_parm.i[1]);
    stop_reading(cinfo);
  }
  switch (code) {
  case JTRC_DQT:
    t.table = "DQT";
    break;
  case JTRC_DHT:
    t.table = "DHT";
    break;
  case JTRC_SOF:
    t.table = "SOF";
    break;
  case JTRC_DRI:
    t.table = "DRI";
    break;
  case JTRC_DAC:
    t.table = "DAC";
    break;
  case JTRC_SOI:
  case JTRC_APP0:
  case JTRC_APP14:
  case JTRC_JFIF:
  case JTRC_JFIF_EXTENSION:
  case JTRC_ADOBE:
  case JTRC_MISC_MARKER:
  case JTRC_PARMLESS_MARKER:
    t.table = nullptr;
    break;
  default: // the lines a segment adds to its first
    break;
  }
}

} // namespace

int harmless_header_padding(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return 0;
  // Zeroed so that the destroy call below finds no memory manager to free if the creation itself
  // fails.
  jpeg_decompress_struct cinfo = {};
  Trace trace;
  // jpeg_std_error() fills in every handler, so ours are set after it.
  cinfo.err = jpeg_std_error(&trace.pub);
  trace.pub.error_exit = stop_reading;
  trace.pub.emit_message = follow_segments;
  trace.pub.trace_level = 1;
  // Fatal errors and found damage both jump back here and skip the block, so all paths share the
  // cleanup below.
  if (setjmp(trace.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
  }
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  // Thrown only now, when the decompressor and the file are released.
  if (trace.damage[0])
    throw std::runtime_error(trace.damage);
  return trace.padding;
}
