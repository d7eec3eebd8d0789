// The program with the conventional command line (any long option).
#pragma once

#include <span>

namespace velqa::frontend {

// Runs the program for the arguments behind its name; returns the exit
// status: 0 done, 1 failed, 2 command line (or bitrate) refused, 130
// interrupted by Ctrl-C.
int run_conventional(std::span<const char* const> args);

}  // namespace velqa::frontend
