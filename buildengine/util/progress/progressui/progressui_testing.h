// A pseudo-terminal for display tests: the display writes to its slave side, a task reads the
// master side, and what was written is read back through a screen emulator of the same size.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "buildengine/util/progress/progressui/trace.h"

namespace norvak::buildengine::util::progress::progressui::testing {

class PseudoTerminal {
 public:
  PseudoTerminal(int cols, int rows) : cols_(cols), rows_(rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) {
          if (stop_) return;
          continue;
        }
        ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0) return;
        captured_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PseudoTerminal() {
    Stop();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool Ok() const { return master_ >= 0; }
  std::shared_ptr<Writer> Output() const { return std::make_shared<FdWriter>(slave_); }
  // Waits until the master side has been read dry, then gives every byte the display wrote.
  const std::string& Captured() {
    Stop();
    return captured_;
  }
  // The screen after all of it, each row without its trailing blanks.
  std::vector<std::string> Screen() {
    auto term = newScreen(rows_, cols_);
    term->Write(Captured());
    std::vector<std::string> rows;
    for (int r = 0; r < rows_; ++r) {
      std::string row = term->Row(r);
      row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(row);
    }
    return rows;
  }

 private:
  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  int cols_, rows_;
  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::string captured_;
};

}  // namespace norvak::buildengine::util::progress::progressui::testing
