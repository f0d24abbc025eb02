// A small terminal UI layer in the model–update–view style. A model turns messages into a new
// state and a command; its view is drawn inline (no alternate screen), at most once a frame,
// and only when it changed. Every Update and View runs on the task that called Run. Commands
// are cheap message makers the program runs on that same task, at once or after a delay, so
// a tick costs a timer entry rather than a thread.
//
// Keys reach the model as KeyMsg with the usual string forms ("q", "esc", "ctrl+c", "enter",
// " ", "tab", "left", "right", "up", "down", "backspace", "alt+b", a character as itself). The program
// installs no signal handler: with the input raw, an interrupt key arrives as "ctrl+c".
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace norvak::cli::tui::program {

using Msg = std::any;

// What a model asks the program to do after an update: make a message (now or after a delay),
// several of those, or end the program. An empty command does nothing.
struct Cmd {
  std::function<Msg()> make;
  // A maker with no state of its own, as a tick's: a model that asks for one every frame then
  // builds no std::function for it.
  Msg (*makePlain)() = nullptr;
  std::chrono::nanoseconds after{0};
  std::vector<Cmd> batch;
  bool quit = false;

  explicit operator bool() const { return Makes() || !batch.empty() || quit; }
  bool Makes() const { return make || makePlain; }
  // The message, from whichever maker the command holds.
  Msg Make() const { return make ? make() : makePlain(); }
};

Cmd Quit();
Cmd Batch(std::vector<Cmd> cmds);
// A message made after the delay.
Cmd Tick(std::chrono::nanoseconds after, std::function<Msg()> make);
// A message made at once.
Cmd Do(std::function<Msg()> make);
// A message made after the delay by a maker with no state.
inline Cmd Later(std::chrono::nanoseconds after, Msg (*make)()) {
  Cmd c;
  c.makePlain = make;
  c.after = after;
  return c;
}

struct KeyMsg {
  std::string Key;
  const std::string& String() const { return Key; }
};
struct WindowSizeMsg {
  int Width = 0, Height = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct Options {
  int Input = 0, Output = 1;
  // The program ends when the context ends.
  base::Context Context = base::Context::Background();
  std::chrono::nanoseconds Frame = std::chrono::nanoseconds(1'000'000'000 / 60);
};

// The display width of a text: escape sequences take none, a wide character two columns.
int DisplayWidth(std::string_view text);
// The text cut to a display width, escape sequences kept; a reset is added after a cut.
std::string TruncateToWidth(std::string_view text, int width);
// Writes all of data to the descriptor; a terminal that went away takes nothing more.
void WriteAll(int fd, std::string_view data);
// The keys in a run of input bytes.
std::vector<std::string> ParseKeys(std::string_view input);

class Program {
 public:
  Program(Model& model, Options options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a quit command, the context's end or a failure of the terminal; the last frame
  // stays on the screen.
  base::Error Run();
  // Hands a message to the model from another task: waits until the program has taken it;
  // returns false (the message dropped) once the program has ended or when it ends first.
  bool Send(Msg msg);
  // Ends the program from another task.
  void Kill();

 private:
  struct Timer {
    std::chrono::steady_clock::time_point at;
    uint64_t seq;
    Cmd cmd;
  };

  void schedule(Cmd cmd, std::vector<Msg>& now);
  void draw(bool force);
  void readInput();

  Model& model_;
  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, Msg>> queue_;
  uint64_t nextId_ = 1, takenId_ = 0, timerSeq_ = 0;
  bool ended_ = false, quit_ = false;
  std::vector<Timer> timers_;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::string lastView_;
  int linesDrawn_ = 0, width_ = 0, height_ = 0;
};

// A spinner: frames shown in turn, one per interval.
struct SpinnerTickMsg {
  int id = 0;
};
class Spinner {
 public:
  Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval);
  // The first tick, at once.
  Cmd Tick() const;
  // Advances on its own ticks (wrapping) and schedules the next one.
  Cmd Update(const Msg& msg);
  std::string View() const;
  size_t frame() const { return frame_; }
  void setFrame(size_t f) { frame_ = f; }

 private:
  std::vector<std::string> frames_;
  std::chrono::nanoseconds interval_;
  size_t frame_ = 0;
  int id_;
};

}  // namespace norvak::cli::tui::program
