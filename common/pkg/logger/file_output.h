// The process-wide switch of the program's log file, apart from the logger's own header so that
// the many files including that one are not touched by it.
#pragma once

namespace norvak::logger {

// Turns the program's log file off for the rest of the process, for programs whose standard
// error is all the log they may have: entries then reach only a logger's own output. Call it
// before anything logs.
void DisableFileOutput();

}  // namespace norvak::logger
