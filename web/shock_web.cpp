// SPDX-License-Identifier: GPL-3.0-or-later
// The page's entry into the core: the stoppable run over RGBA bytes. The run
// asks the worker's JavaScript whether to go on (every few rows, on the
// calling thread), which also reports the progress to the page.
#include "filter/shock_raw.h"

#include <emscripten.h>

EM_JS(int, shock_web_go_on, (double fraction),
      { return Module.goOn(fraction) ? 1 : 0; });

static int go_on(double fraction, void *) { return shock_web_go_on(fraction); }

extern "C" EMSCRIPTEN_KEEPALIVE int
shock_web_run(unsigned char *rgba, int width, int height, double sigma,
              double rho, double time, int link_channels, int threads) {
  const ShockOptions options = {sigma, rho, time, link_channels};
  return shock_run_bytes_stoppable(rgba, width, height, 4, &options, go_on,
                                   nullptr, threads);
}
