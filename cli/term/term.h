// The terminal behind the standard streams: its saved mode, raw input and output, and the
// window size. Terminal attributes (termios) stand in for the console modes here.
#pragma once

#include <termios.h>

#include <cstdint>

#include "base/result.h"

namespace norvak::cli::term {

struct State {
  termios mode{};
};

struct Winsize {
  uint16_t Height = 0, Width = 0, x = 0, y = 0;
};

// The handle of a descriptor and whether it is a terminal.
bool IsTerminal(int fd);
base::Result<Winsize> GetWinsize(int fd);
base::Result<State> SaveState(int fd);
// Input raw: no echo, no line editing, no signals from keys; the state before comes back.
base::Result<State> MakeRaw(int fd);
// MakeRaw, and an interrupt afterwards restores the state and ends the process with status 0.
base::Result<State> SetRawTerminal(int fd);
// Output without the newline translation; a failure to change it is ignored.
base::Result<State> SetRawTerminalOutput(int fd);
base::Error RestoreTerminal(int fd, const State& state);

}  // namespace norvak::cli::term
