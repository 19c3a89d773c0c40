/* SPDX-License-Identifier: GPL-3.0-or-later */
/* SHOCK_API marks the library's interface: the names the public headers
 * declare are exported from the shared library (and from the static one);
 * the library hides everything else. A Windows DLL exports exactly what is
 * marked, and its users import it; a program that links the static library
 * on Windows defines SHOCK_STATIC. */
#ifndef SHOCK_API_H
#define SHOCK_API_H

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(SHOCK_BUILDING_LIBRARY)
#define SHOCK_API __declspec(dllexport)
#elif defined(SHOCK_STATIC)
#define SHOCK_API
#else
#define SHOCK_API __declspec(dllimport)
#endif
#else
#define SHOCK_API __attribute__((visibility("default")))
#endif

#endif
