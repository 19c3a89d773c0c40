/* The core's float filter as the GEGL operation calls it: plain C, with the
 * core's exceptions turned into a message. */
#ifndef SHOCK_OP_CORE_H
#define SHOCK_OP_CORE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ShockOpProgress)(void *data, double fraction);

/* Filters width x height pixels of channels interleaved floats in place, on
 * the fast path with threads threads (0: one per core). Returns 1 on
 * success; otherwise 0 with a message in error (at most size bytes), and
 * the samples are then no result. */
int shock_op_filter_floats(float *samples, int width, int height, int channels,
                           double sigma, double rho, double time, int threads,
                           ShockOpProgress progress, void *progress_data,
                           char *error, size_t size);

#ifdef __cplusplus
}
#endif

#endif
