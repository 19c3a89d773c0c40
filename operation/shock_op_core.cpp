#include "operation/shock_op_core.h"
#include "filter/filter.hpp"
#include "filter/settings.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// The core reports progress through a plain function from the calling
// thread; this carries the operation's callback to it.
struct ProgressTarget {
  ShockOpProgress callback;
  void *data;
};
thread_local ProgressTarget *current_target = nullptr;

void forward_progress(double fraction) {
  if (current_target && current_target->callback)
    current_target->callback(current_target->data, fraction);
}

} // namespace

extern "C" int shock_op_filter_floats(float *samples, int width, int height,
                                      int channels, double sigma, double rho,
                                      double time, int threads,
                                      ShockOpProgress progress,
                                      void *progress_data, char *error,
                                      size_t size) {
  if (!shock_check_settings(sigma, rho, time, error, size))
    return 0;
  ProgressTarget target = {progress, progress_data};
  try {
    // The caller's samples are the working image, updated in place; should
    // the result come back in other storage, it is copied over them.
    Image image(0, 0, channels);
    image.width = width;
    image.height = height;
    image.data = boost::shared_ptr<float>(samples, [](float *) {});
    current_target = &target;
    shock_filter_image(image, sigma, rho, time, forward_progress, threads);
    current_target = nullptr;
    if (image.data.get() != samples && image.size() > 0)
      std::memcpy(samples, image.data.get(), image.size() * sizeof(float));
    return 1;
  } catch (const std::exception &e) {
    current_target = nullptr;
    if (error && size > 0)
      std::snprintf(error, size, "shock filter of %dx%d pixels failed: %s",
                    width, height, e.what());
    return 0;
  }
}
