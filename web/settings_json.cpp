// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the settings table as a script for the page (settings.js), so that
// its names, labels, defaults and ranges are never typed again there.
#include "filter/settings.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// The shortest text that reads back as the same number (0.1, not
// 0.10000000000000001).
static std::string number(double value) {
  char buf[40];
  // Tries rising precision until the text parses back to the same double: 0.25 gives 0.2 at one
  // digit, then 0.25 at two. Seventeen digits are enough for any finite double, so the loop ends
  // with exact text. 100 comes out as 1e+02, which JavaScript also reads as a number.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    if (std::strtod(buf, nullptr) == value)
      break;
  }
  return buf;
}

static std::string quoted(const char *text) {
  std::string out = "\"";
  for (const char *c = text; *c; ++c) {
    // Only quotes and backslashes get a backslash in front, so a"b becomes "a\"b"; the table's
    // text must hold no line breaks.
    if (*c == '"' || *c == '\\')
      out += '\\';
    out += *c;
  }
  return out + "\"";
}

int main() {
  // The script goes to standard output. self names the global object in a window and in a worker
  // alike.
  std::printf("// Made from the settings table (filter/settings.cpp) when the "
              "page is built.\nself.SHOCK_SETTINGS = {\n  \"settings\": [\n");
  for (int i = 0; i < SHOCK_N_SETTINGS; ++i) {
    const ShockSetting &s = shock_settings[i];
    // The temporary strings live until the whole printf call ends, so their c_str() pointers stay
    // valid while it prints.
    std::printf("    {\"name\": %s, \"label\": %s, \"blurb\": %s, "
                "\"default\": %s, \"dialogMin\": %s, \"dialogMax\": %s, "
                "\"min\": %s, \"max\": %s, "
                "\"noopBelow\": %s}%s\n",
                quoted(s.name).c_str(), quoted(s.label).c_str(),
                quoted(s.blurb).c_str(), number(s.default_value).c_str(),
                number(s.dialog_min).c_str(), number(s.dialog_max).c_str(),
                number(s.min).c_str(), number(s.max).c_str(),
                s.noop_below ? "true" : "false",
                i + 1 < SHOCK_N_SETTINGS ? "," : "");
  }
  std::printf("  ],\n  \"switches\": [\n");
  for (int i = 0; i < SHOCK_N_SWITCHES; ++i) {
    const ShockSwitch &s = shock_switches[i];
    // The default is written as a JavaScript boolean, so any nonzero value becomes true.
    std::printf("    {\"name\": %s, \"label\": %s, \"blurb\": %s, "
                "\"default\": %s}%s\n",
                quoted(s.name).c_str(), quoted(s.label).c_str(),
                quoted(s.blurb).c_str(), s.default_value ? "true" : "false",
                i + 1 < SHOCK_N_SWITCHES ? "," : "");
  }
  std::printf("  ]\n};\n");
  return 0;
}
