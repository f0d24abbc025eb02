// A real terminal for the interactive tests: a tmux server of the test's own, one pane of a
// known size running a command, typed into with send-keys and read back with capture-pane.
// Every wait is on what the pane shows, bounded generously for a loaded machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace norvak::askmate::tui::testing {

inline constexpr std::chrono::seconds kPaneWait{60};

// Whether the condition held before kPaneWait ran out.
template <typename F>
bool waitFor(F&& done) {
  const auto end = std::chrono::steady_clock::now() + kPaneWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool waitForFile(const std::string& path) {
  return waitFor([&] { return std::filesystem::exists(path); });
}

class Pane {
 public:
  // sock: the tmux server's socket, in the test's folder.
  explicit Pane(std::string sock) : sock_(std::move(sock)) {}
  ~Pane() {
    if (started_) tmux({"kill-server"});
  }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  static bool Available() { return !base::LookPath("tmux").error(); }

  void Start(const std::string& command, int width, int height) {
    started_ = true;
    tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height), command});
  }
  // Keys in tmux's names ("M-b", "Enter", "Up") or text typed as it is (literal).
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  void Type(const std::string& text) { tmux({"send-keys", "-t", "t", "-l", text}); }
  // The pane as shown; with history, every line it has held; with escapes, the text's attributes
  // as escape sequences (reverse video shows as "\x1b[7m").
  std::string Screen(bool history = false, bool escapes = false) {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "t"};
    if (history) args.insert(args.end(), {"-S", "-"});
    if (escapes) args.push_back("-e");
    return tmux(args);
  }
  bool WaitForScreen(const std::string& want, bool history = false) {
    return waitFor([&] { return Screen(history).find(want) != std::string::npos; });
  }
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock_, "-f", "/dev/null"});
    base::Command cmd("tmux", args);
    auto [out, err] = cmd.Output();
    err.IgnoreError();  // a failed tmux call shows as a screen without what the test waits for
    return out;
  }

 private:
  std::string sock_;
  bool started_ = false;
};

}  // namespace norvak::askmate::tui::testing
