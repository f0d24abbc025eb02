// The command-line object's standard streams, with what commands ask of their terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "cli/term/term.h"

namespace norvak::cli::streams {

class commonStream {
 public:
  int FD() const { return fd_; }
  bool IsTerminal() const { return isTerminal_; }
  void SetIsTerminal(bool on) { isTerminal_ = on; }
  // Sets the saved mode again, when there is one.
  void RestoreTerminal();

 protected:
  explicit commonStream(int fd);
  int fd_;
  bool isTerminal_;
  std::optional<term::State> state_;
};

class In : public commonStream {
 public:
  explicit In(int fd) : commonStream(fd) {}
  base::Result<size_t> Read(char* buf, size_t n);
  base::Error Close();
  base::Error SetRawTerminal();
  base::Error CheckTty(bool attachStdin, bool ttyMode) const;
};

class Out : public commonStream {
 public:
  explicit Out(int fd) : commonStream(fd) {}
  base::Error Write(std::string_view data);
  base::Error SetRawTerminal();
  // (0, 0) when not a terminal.
  std::pair<uint32_t, uint32_t> GetTtySize() const;
};

In NewIn(int fd);
Out NewOut(int fd);

}  // namespace norvak::cli::streams
