// SPDX-License-Identifier: GPL-3.0-or-later
// Text for one line of a terminal: file names and library messages may hold
// newlines, escape sequences or bytes that are not UTF-8, which must neither
// split a message nor reach the terminal as commands.
#ifndef SHOCK_CLI_PRINTABLE_HPP
#define SHOCK_CLI_PRINTABLE_HPP

#include <string>

// The text with every control character (C0, DEL and C1), every invisible
// reordering mark (bidirectional overrides, isolates and marks) and every
// byte that is not part of valid UTF-8 written as \xHH (\n, \r and \t as
// such), and the backslash doubled; other UTF-8 text is kept.
std::string printable(const std::string &text);

#endif
