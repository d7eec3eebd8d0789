// The program with the classic command line: the specified letters only.
#pragma once

#include <span>

namespace velqa::frontend {

// Runs the program for the arguments behind its name; returns the exit
// status.
int run_classic(std::span<const char* const> args);

}  // namespace velqa::frontend
