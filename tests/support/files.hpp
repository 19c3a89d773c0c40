// SPDX-License-Identifier: GPL-3.0-or-later
// Temporary folders and whole files for the tests.
#ifndef SHOCK_TEST_FILES_HPP
#define SHOCK_TEST_FILES_HPP

#include <string>
#include <vector>

// A new folder PREFIX.XXXXXX in $TMPDIR, or in /tmp when it is not set.
std::string make_temp_dir(const std::string &prefix);
void remove_tree(const std::string &path);
void write_file(const std::string &path,
                const std::vector<unsigned char> &bytes);
// The file's bytes; empty when it cannot be read.
std::vector<unsigned char> read_file(const std::string &path);

#endif
