// GIMP 3's programs by the names the installed version gives them: GIMP 3.0
// installs gimp-3.0 and gimp-console-3.0, GIMP 3.2 gimp-3.2 and
// gimp-console-3.2 with gimp-3 and gimp-console-3 beside them. The same test
// build runs in either, so the name is looked up when the test runs.
#ifndef SHOCK_TEST_GIMP3_PROGRAM_HPP
#define SHOCK_TEST_GIMP3_PROGRAM_HPP

#include <string>

// The full path of gimp-console-3.x (console) or gimp-3.x found in PATH;
// throws std::runtime_error naming the names looked for when there is none.
std::string gimp3_program(bool console);

#endif
