// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/settings.h"
#include "filter/filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

// The upper limits keep every run bounded: radius 300 at scale 100 (a kernel
// of 601 taps), and 2000 steps at time 1000. The dialog's ranges are the
// everyday ones; scripts and the tool may go further.
extern "C" const ShockSetting shock_settings[SHOCK_N_SETTINGS] = {
    {"sigma", "Sigma",
     "Noise scale: the Gaussian that smooths the image before its second "
     "derivative is taken",
     1.0, 0.1, 32.0, 0.01, 100.0, 0},
    {"rho", "Rho",
     "Integration scale: the Gaussian that averages the structure tensor "
     "before its dominant orientation is taken",
     4.0, 1.0, 32.0, 0.01, 100.0, 0},
    {"time", "Time",
     "Total evolution time, run in steps of at most 0.5 (0 changes nothing)",
     8.0, 1.0, 40.0, 0.0, 1000.0, 1},
};

extern "C" const ShockSwitch shock_switches[SHOCK_N_SWITCHES] = {
    {"link-channels", "Link channels",
     "Move red, green and blue together, so that edges between strong "
     "colours get no dark, light or tinted rims. No effect on grey images; "
     "alpha is filtered as before.",
     0},
};

extern "C" double shock_bound_rho(double sigma) {
  const ShockSetting &rho = shock_settings[SHOCK_RHO];
  return std::min(std::max(SHOCK_RHO_PER_SIGMA * sigma, rho.dialog_min),
                  rho.dialog_max);
}

// The value with the fewest digits that read back as the same number, so
// that a value just past a limit never reads as the limit itself (1000.0001
// stays 1000.0001, not %g's 1000).
static std::string exact_text(double value) {
  char buf[40];
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    if (!std::isfinite(value) || std::strtod(buf, nullptr) == value)
      break;
  }
  return buf;
}

extern "C" int shock_check_setting(ShockSettingId id, double value,
                                   char *message, size_t size) {
  const ShockSetting &s = shock_settings[id];
  const bool finite = std::isfinite(value);
  if (finite && value <= s.max && (value >= s.min || s.noop_below))
    return 1;
  if (message && size > 0) {
    const std::string v = exact_text(value);
    if (s.noop_below)
      std::snprintf(message, size,
                    "%s is %s; it must be a number at most %g (%g or less "
                    "changes nothing)",
                    s.name, v.c_str(), s.max, s.min);
    else
      std::snprintf(message, size,
                    "%s is %s; it must be a number from %g to %g", s.name,
                    v.c_str(), s.min, s.max);
  }
  return 0;
}

extern "C" int shock_check_settings(double sigma, double rho, double time,
                                    char *message, size_t size) {
  return shock_check_setting(SHOCK_SIGMA, sigma, message, size) &&
         shock_check_setting(SHOCK_RHO, rho, message, size) &&
         shock_check_setting(SHOCK_TIME, time, message, size);
}

// Per step a change travels the larger smoothing radius, plus one pixel for
// the tensor's central differences and one for the update's neighbours.
extern "C" long long shock_reach(double sigma, double rho, double time) {
  using namespace coherence_shock::detail;
  const coherence_shock::StepPlan plan = plan_steps(time);
  if (plan.steps <= 0)
    return 0;
  const long long radius = std::max(gauss_radius(sigma), gauss_radius(rho));
  return (long long)plan.steps * (radius + 2);
}
