// Whole files read and written in one call, for the tests, the benchmarks,
// the fuzz targets and vyn-testbed's setup.
#pragma once

#include <sys/types.h>

#include <string>

namespace vyn::test {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string &path);
// Creates or empties path and writes text with one write() where it fits
// (/proc/self/uid_map takes only one). Throws std::runtime_error ("cannot
// write PATH: reason") when it cannot.
void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644);

}  // namespace vyn::test
