/* The filter's entry over an interleaved 8-bit pixel buffer, filtered in
 * place. */
#ifndef SHOCK_RAW_H
#define SHOCK_RAW_H

#ifdef __cplusplus
extern "C" {
#endif

void shock_raw(unsigned char *buffer, int width, int height, int channels,
               double sigma, double rho, double time,
               void (*progress)(double fraction));

#ifdef __cplusplus
}
#endif

#endif
