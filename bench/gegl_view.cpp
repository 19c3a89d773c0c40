// SPDX-License-Identifier: GPL-3.0-or-later
// What a view at 100 % of a huge layer costs through the GEGL operation:
// a sparse RGBA float layer of one colour with a 32 x 32 patch (so that
// the layer takes almost no memory of its own), the operation after it at
// its defaults, and a view asked for in 128 x 128 chunks row by row from
// its top left, as GIMP's canvas asks. Prints the time until the view is
// whole, the pixels the filter ran on and the process's peak memory.
//
//   gegl_view OPERATION_DIR [WIDTH HEIGHT [VIEW_WIDTH VIEW_HEIGHT]]
//
// The view sits in the middle of the layer, or at its top left with
// VIEW_AT_CORNER set; the defaults are a 32768 x 32768 layer (1.07
// gigapixels) and a 1920 x 1080 view.
#include <dlfcn.h>
#include <gegl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int number(const char *text, const char *what) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end || v <= 0 || v > 1 << 20) {
    std::fprintf(stderr, "gegl_view: %s is %s; a whole number from 1 to %d\n",
                 what, text, 1 << 20);
    std::exit(2);
  }
  return int(v);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: gegl_view OPERATION_DIR [WIDTH HEIGHT "
                         "[VIEW_WIDTH VIEW_HEIGHT]]\n");
    return 2;
  }
  const std::string op_dir = argv[1];
  const int w = argc > 2 ? number(argv[2], "the width") : 32768;
  const int h = argc > 2 ? number(argv[3], "the height") : 32768;
  const int vw = argc > 4 ? number(argv[4], "the view's width") : 1920;
  const int vh = argc > 4 ? number(argv[5], "the view's height") : 1080;

  // The operation's folder first, then GEGL's own operations.
  const std::string path = op_dir + ":" + GEGL_PLUGINS_DIR;
  g_setenv("GEGL_PATH", path.c_str(), TRUE);
  gegl_init(nullptr, nullptr);
  if (!gegl_has_operation("coherence-shock:shock-filter")) {
    std::fprintf(stderr, "gegl_view: no coherence-shock:shock-filter in %s\n",
                 op_dir.c_str());
    return 1;
  }
  const std::string module = op_dir + "/coherence-shock.so";
  void *handle = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto pixels_filtered =
      handle ? reinterpret_cast<std::int64_t (*)()>(
                   dlsym(handle, "coherence_shock_pixels_filtered"))
             : nullptr;

  const Babl *format = babl_format("R'G'B'A float");
  const GeglRectangle extent = {0, 0, w, h};
  GeglBuffer *layer = gegl_buffer_new(&extent, format);
  const float colour[4] = {0.3f, 0.5f, 0.7f, 1.0f};
  gegl_buffer_set_color_from_pixel(layer, &extent, colour, format);
  std::vector<float> patch(32 * 32 * 4);
  for (std::size_t i = 0; i < patch.size(); ++i)
    patch[i] = float((i * 37) % 101) / 100.0f;
  const GeglRectangle patch_at = {w / 2 + 40, h / 2 + 40, 32, 32};
  gegl_buffer_set(layer, &patch_at, 0, format, patch.data(),
                  GEGL_AUTO_ROWSTRIDE);

  GeglNode *graph = gegl_node_new();
  GeglNode *source = gegl_node_new_child(
      graph, "operation", "gegl:buffer-source", "buffer", layer, nullptr);
  GeglNode *filter = gegl_node_new_child(
      graph, "operation", "coherence-shock:shock-filter", nullptr);
  gegl_node_link(source, filter);

  const bool corner = g_getenv("VIEW_AT_CORNER") != nullptr;
  const GeglRectangle view = {corner ? 0 : (w - vw) / 2,
                              corner ? 0 : (h - vh) / 2, vw, vh};
  const std::int64_t before = pixels_filtered ? pixels_filtered() : 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<float> chunk(128 * 128 * 4);
  for (int y = view.y; y < view.y + view.height; y += 128)
    for (int x = view.x; x < view.x + view.width; x += 128) {
      const GeglRectangle r = {x, y, std::min(128, view.x + view.width - x),
                               std::min(128, view.y + view.height - y)};
      gegl_node_blit(filter, 1.0, &r, format, chunk.data(), GEGL_AUTO_ROWSTRIDE,
                     GEGL_BLIT_CACHE);
    }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);

  std::printf("layer %d x %d (%.2f gigapixels), view %d x %d at 100 %%\n", w, h,
              double(w) * h / 1e9, vw, vh);
  std::printf("view whole after %.2f s\n", seconds);
  if (pixels_filtered)
    std::printf("pixels filtered %lld (%.2f times the view)\n",
                static_cast<long long>(pixels_filtered() - before),
                double(pixels_filtered() - before) / (double(vw) * vh));
  std::printf("peak memory %.0f MiB\n", usage.ru_maxrss / 1024.0);

  g_object_unref(graph);
  g_object_unref(layer);
  if (handle)
    dlclose(handle);
  gegl_exit();
  return 0;
}
