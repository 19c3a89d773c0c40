/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The filter's three settings, declared once: every front end (the GIMP
 * plug-ins, their dialogs, the GEGL operation and shock-filter) reads its
 * names, defaults, ranges and messages from here. Plain C, so that C code
 * such as a GEGL operation can use it too. */
#ifndef SHOCK_SETTINGS_H
#define SHOCK_SETTINGS_H

#include <stddef.h>

#include "filter/shock_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum
{
  SHOCK_SIGMA,
  SHOCK_RHO,
  SHOCK_TIME,
  SHOCK_N_SETTINGS
} ShockSettingId;

typedef struct
{
  const char *name;        /* argument and option name, "sigma"          */
  const char *label;       /* "Sigma"; a dialog adds its mnemonic     */
  const char *blurb;       /* what the setting does, one line            */
  double      default_value;
  double      dialog_min;  /* the dialog's spin button                   */
  double      dialog_max;
  double      min;         /* scripts, the tool and the GEGL operation   */
  double      max;
  int         noop_below;  /* a finite value below min runs no step      */
} ShockSetting;

extern SHOCK_API const ShockSetting shock_settings[SHOCK_N_SETTINGS];

/* The filter's on/off settings, beside the numbers above. */
typedef enum
{
  SHOCK_LINK_CHANNELS,
  SHOCK_N_SWITCHES
} ShockSwitchId;

typedef struct
{
  const char *name;          /* argument and option name, "link-channels" */
  const char *label;         /* dialog label, "Link channels"              */
  const char *blurb;         /* what the switch does, one line             */
  int         default_value; /* 0 off, 1 on                                */
} ShockSwitch;

extern SHOCK_API const ShockSwitch shock_switches[SHOCK_N_SWITCHES];

/* The dialog's binding: rho follows SHOCK_RHO_PER_SIGMA times sigma, held
 * within the dialog's rho range. */
#define SHOCK_RHO_PER_SIGMA 4.0

SHOCK_API double shock_bound_rho (double sigma);

/* 1 when the value is allowed; otherwise 0, with a message naming the
 * setting, the value and what is allowed written to message (at most size
 * bytes, always terminated) when message is not NULL. */
SHOCK_API int shock_check_setting (ShockSettingId id,
                                   double         value,
                                   char          *message,
                                   size_t         size);

/* The three checks in order; the message is the first failure's. */
SHOCK_API int shock_check_settings (double  sigma,
                                    double  rho,
                                    double  time,
                                    char   *message,
                                    size_t  size);

/* How far, in pixels, a change can travel during the whole filter: a pixel
 * farther than this from every changed pixel keeps its result. A preview
 * that filters its area plus this margin shows exactly the final pixels. */
SHOCK_API long long shock_reach (double sigma,
                                 double rho,
                                 double time);

/* How far from 0 a float sample may lie. The filter works in float and
 * squares differences of samples: the upwind step adds four squares of
 * differences that can reach twice a sample's magnitude, so a sample
 * beyond sqrt (FLT_MAX / 16), about 4.6e18, can make an infinity that
 * spreads over its channel. The limit stays over 4000 times below that (2e7
 * times in the squares), so that further steps, a stage's longer sum or a
 * later change of the arithmetic cannot reach float's end, and it is far
 * beyond any picture's values. The float nearest 1e15 lies below it, so a
 * float at the limit passes. */
#define SHOCK_MAX_MAGNITUDE 1e15

/* 1 when the filter can take the sample: a number from
 * -SHOCK_MAX_MAGNITUDE to SHOCK_MAX_MAGNITUDE, never a NaN or an infinity.
 * A sample beyond the limit counts as not finite: the front ends that
 * refuse non-finite samples refuse it, those that stand in for them stand
 * in for it. */
static inline int
shock_sample_ok (double sample)
{
  return sample >= -SHOCK_MAX_MAGNITUDE && sample <= SHOCK_MAX_MAGNITUDE;
}

#ifdef __cplusplus
}
#endif

#endif
