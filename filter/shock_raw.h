/* The filter's entry over an interleaved 8-bit pixel buffer, filtered in
 * place, on one thread per core. */
#ifndef SHOCK_RAW_H
#define SHOCK_RAW_H

#ifdef __cplusplus
extern "C" {
#endif

void shock_raw(unsigned char *buffer, int width, int height, int channels,
               double sigma, double rho, double time,
               void (*progress)(double fraction));

/* The same, on the given number of threads (0: one per core). The result
 * does not depend on the number. */
void shock_raw_threads(unsigned char *buffer, int width, int height,
                       int channels, double sigma, double rho, double time,
                       void (*progress)(double fraction), int threads);

#ifdef __cplusplus
}
#endif

#endif
