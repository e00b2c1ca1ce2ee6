#pragma once

// The run sequence of the program, from the start of logging to the exit status.

namespace converter {

// One whole conversion in the working directory. Returns the process's exit status: 0 after a
// run that succeeded, 1 after one that failed (its report is then on the standard error stream).
int run();

}  // namespace converter
