// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/filter.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace coherence_shock::detail {

StepPlan plan_steps(double time) {
  const double c = std::ceil(2.0 * time);
  StepPlan plan;
  if (std::isnan(c))
    plan.steps = 0;
  else if (c > double(INT_MAX))
    plan.steps = INT_MAX;
  else if (c < double(INT_MIN))
    plan.steps = INT_MIN;
  else
    plan.steps = int(c);
  // With no steps the quotient carries no meaning and is not used.
  plan.dt = time / plan.steps;
  return plan;
}

Evolution evolution_of(const Settings &settings) {
  const StepPlan plan = plan_steps(settings.time);
  return {plan.dt,
          plan.steps,
          settings.sigma,
          settings.rho,
          settings.link_channels,
          settings.steer_channels};
}

bool links_channels(const Evolution &e, int nchannels) {
  return e.link_channels && (nchannels == 3 || nchannels == 4);
}

int steering_channels(const Evolution &e, int nchannels) {
  if (e.steer > 0)
    return std::min(e.steer, nchannels);
  // A fourth channel of up to four is alpha, which never steers; five or
  // more are bands of one measurement (fluorescence, multispectral), and
  // every one of them does.
  return nchannels <= 4 ? std::min(nchannels, 3) : nchannels;
}

} // namespace coherence_shock::detail
