/*
 * Runs an interactive terminal program around a model: messages go into its Update, the commands
 * it returns produce further messages, and its View is drawn at most once per frame. Run is the
 * loop and calls the model from its own thread, while a second thread turns input bytes into key
 * messages. Both threads and outside senders meet at a queue guarded by mu_, with cv_ signalling
 * changes. On the way out the loop releases waiting senders, draws a last time, stops the reader
 * and then restores the terminal.
 */
#include "cli/tui/program/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "cli/term/term.h"

namespace norvak::cli::tui::program {

namespace {

using Clock = std::chrono::steady_clock;

// The length of the escape sequence at s[0] (an ESC): CSI up to its final byte, OSC up to BEL
// or ESC "\", any other a two-byte sequence.
size_t escapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  if (s[1] == '[') {
    size_t i = 2;
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
    // An unfinished sequence runs to the end of the text. For ESC [ 3 1 m the final byte is at
    // index 4, so the length is 5.
    return std::min(i + 1, s.size());
  }
  if (s[1] == ']') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\x07') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

// The code point at s[0] and its length in bytes (U+FFFD, one byte, for a malformed one).
std::pair<int32_t, size_t> decode(std::string_view s) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // Reporting one byte for malformed input keeps the callers' loops moving forward.
  if (n <= 0) return {0xFFFD, 1};
  return {cp, static_cast<size_t>(n)};
}

int charWidth(int32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return 0;
  int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : w;
}

std::atomic<int> spinnerIds{0};

}  // namespace

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take just part of the data; the loop goes on with the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a terminal that went away takes nothing more
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Cmd Quit() {
  Cmd c;
  c.quit = true;
  return c;
}

Cmd Batch(std::vector<Cmd> cmds) {
  Cmd c;
  for (auto& cmd : cmds)
    if (cmd) c.batch.push_back(std::move(cmd));
  return c;
}

Cmd Tick(std::chrono::nanoseconds after, std::function<Msg()> make) {
  Cmd c;
  // The function is stored here and runs when the delay is over, so the message reflects that
  // moment.
  c.make = std::move(make);
  c.after = after;
  return c;
}

Cmd Do(std::function<Msg()> make) { return Tick(std::chrono::nanoseconds(0), std::move(make)); }

int DisplayWidth(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      // Escape sequences take no cells: a bold "ab" with its reset has width 2.
      i += escapeLength(text.substr(i));
      continue;
    }
    auto [cp, n] = decode(text.substr(i));
    w += charWidth(cp);
    i += n;
  }
  return w;
}

std::string TruncateToWidth(std::string_view text, int width) {
  std::string out;
  int w = 0;
  bool cut = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      size_t n = escapeLength(text.substr(i));
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    auto [cp, n] = decode(text.substr(i));
    int cw = charWidth(cp);
    // Text exactly as wide as the limit is kept whole. "hello" at width 3 becomes "hel" followed
    // by a reset.
    if (w + cw > width) {
      cut = true;
      i += n;
      continue;  // later escape sequences (resets, link ends) still close what is open
    }
    w += cw;
    out.append(text.substr(i, n));
    i += n;
  }
  if (cut) out.append("\x1b[0m");
  return out;
}

std::vector<std::string> ParseKeys(std::string_view in) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0x1b) {
      // Needs a byte after the bracket; a bare ESC [ at the end of the input is read as esc and
      // then the character.
      if (i + 2 < in.size() && in[i + 1] == '[') {
        size_t n = escapeLength(in.substr(i));
        std::string_view seq = in.substr(i, n);
        if (seq == "\x1b[A") keys.push_back("up");
        else if (seq == "\x1b[B") keys.push_back("down");
        else if (seq == "\x1b[C") keys.push_back("right");
        else if (seq == "\x1b[D") keys.push_back("left");
        else if (seq == "\x1b[Z") keys.push_back("shift+tab");
        // Sequences without a name here are skipped whole, so their bytes do not show up as typed
        // characters.
        i += n;
        continue;
      }
      if (i + 2 < in.size() && in[i + 1] == 'O') {
        const char k = in[i + 2];
        if (k == 'A') keys.push_back("up");
        else if (k == 'B') keys.push_back("down");
        else if (k == 'C') keys.push_back("right");
        else if (k == 'D') keys.push_back("left");
        i += 3;
        continue;
      }
      // A terminal sends Alt with a character as Esc and that character in one write.
      if (i + 1 < in.size() && in[i + 1] >= 0x20 && in[i + 1] < 0x7f && in[i + 1] != '[' && in[i + 1] != 'O') {
        keys.push_back(std::string("alt+") + in[i + 1]);
        i += 2;
        continue;
      }
      keys.push_back("esc");
      ++i;
      continue;
    }
    // Enter, tab and backspace are control bytes too and must be tested before the general rule,
    // which maps 0x03 to 'a' + 3 - 1, that is ctrl+c.
    if (c == '\r' || c == '\n') keys.push_back("enter");
    else if (c == '\t') keys.push_back("tab");
    else if (c == 0x7f || c == 0x08) keys.push_back("backspace");
    else if (c == 0) keys.push_back("ctrl+@");
    else if (c < 0x20) keys.push_back(std::string("ctrl+") + static_cast<char>('a' + c - 1));
    else {
      // A multi-byte character becomes one key, not one key per byte.
      auto [cp, n] = decode(in.substr(i));
      keys.push_back(std::string(in.substr(i, n)));
      i += n;
      continue;
    }
    ++i;
  }
  return keys;
}

Program::Program(Model& model, Options options) : model_(model), options_(std::move(options)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

Program::~Program() {
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

// Blocks until the loop has taken the message or has ended; true means taken, not yet handled by
// Update. Calling it from the loop's own thread, for instance inside Update, would wait forever,
// since that thread is the one that takes messages.
bool Program::Send(Msg msg) {
  std::unique_lock lock(mu_);
  if (ended_) return false;
  const uint64_t id = nextId_++;
  queue_.emplace_back(id, std::move(msg));
  cv_.notify_all();
  cv_.wait(lock, [&] { return takenId_ >= id || ended_; });
  return takenId_ >= id;
}

void Program::Kill() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

// Must be called with mu_ held. Messages due at once go to now, and the others become timers.
void Program::schedule(Cmd cmd, std::vector<Msg>& now) {
  if (!cmd) return;
  if (cmd.quit) {
    quit_ = true;
    return;
  }
  for (auto& c : cmd.batch) schedule(std::move(c), now);
  if (!cmd.Makes()) return;
  if (cmd.after <= std::chrono::nanoseconds(0)) {
    // Runs on the loop thread under mu_, so the function must not call Send: the loop could never
    // take that message.
    now.push_back(cmd.Make());
    return;
  }
  // The batch has been scheduled above; the timer keeps just the command's own message.
  cmd.batch.clear();
  // The due time is computed before the command is moved, as braces evaluate from left to right.
  // The sequence number orders timers with equal times.
  timers_.push_back({Clock::now() + cmd.after, timerSeq_++, std::move(cmd)});
}

void Program::draw(bool force) {
  std::string view = model_.View();
  if (!force && view == lastView_) return;
  lastView_ = view;
  std::vector<std::string_view> lines;
  std::string_view rest = view;
  while (true) {
    size_t nl = rest.find('\n');
    // The pieces point into view, which must stay unchanged until the output is built.
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Only the lines the terminal can hold are drawn: the cursor cannot move above its top.
  if (height_ > 0 && static_cast<int>(lines.size()) > height_) lines.erase(lines.begin(), lines.end() - height_);
  std::string out;
  // The cursor rests on the last line drawn, so three lines need a move of two up. The move is
  // left out for one line, because terminals treat a count of 0 as 1.
  if (linesDrawn_ > 1) out.append("\x1b[" + std::to_string(linesDrawn_ - 1) + "A");
  out.append("\r");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (width_ > 0) {
      // A line wider than the terminal would wrap and take two rows, and the next move up would
      // then fall short.
      out.append(TruncateToWidth(lines[i], width_));
    } else {
      out.append(lines[i]);
    }
    // Clears what a longer earlier line left behind. The line break goes between lines, not after
    // the last, so the cursor stays where the next draw expects it.
    out.append("\x1b[K");
    if (i + 1 < lines.size()) out.append("\r\n");
  }
  // Erases the leftover rows of a taller earlier view.
  out.append("\x1b[J");
  linesDrawn_ = static_cast<int>(lines.size());
  WriteAll(options_.Output, out);
}

void Program::readInput() {
  char buf[256];
  while (true) {
    pollfd fds[2] = {{options_.Input, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the input, so a stop request wins even when more keys are waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::read(options_.Input, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // input ended: keys stop, the program goes on
    for (auto& key : ParseKeys(std::string_view(buf, static_cast<size_t>(n)))) {
      std::lock_guard lock(mu_);
      if (ended_) return;
      // Id 0 means that nobody waits for this message to be taken.
      queue_.emplace_back(0, KeyMsg{std::move(key)});
      cv_.notify_all();
    }
  }
}

base::Error Program::Run() {
  std::optional<term::State> saved;
  if (term::IsTerminal(options_.Input)) {
    auto raw = term::MakeRaw(options_.Input);
    if (!raw.ok()) {
      // Senders waiting for the program must not wait for one that never ran.
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
      return raw.error();
    }
    saved = *raw;
  }
  WriteAll(options_.Output, "\x1b[?25l");
  std::thread input([this] { readInput(); });

  std::vector<Msg> now;
  auto pollSize = [&] {
    auto ws = term::GetWinsize(options_.Output);
    if (!ws.ok()) return;
    // The size is compared on each pass of the loop, and a message is made just when it changed.
    if (ws->Width == width_ && ws->Height == height_) return;
    width_ = ws->Width;
    height_ = ws->Height;
    now.push_back(WindowSizeMsg{width_, height_});
  };
  // Runs before Init, so a known window size is the first message the model gets.
  pollSize();
  {
    std::lock_guard lock(mu_);
    schedule(model_.Init(), now);
  }
  // Set one frame back so that the first pass draws at once.
  auto lastDraw = Clock::now() - options_.Frame;
  while (true) {
    // schedule may append to now during this loop, so it goes by index; an iterator could be left
    // dangling. Messages added this way are handled in the same pass.
    for (size_t i = 0; i < now.size() && !quit_; ++i) {
      // Called without mu_, so senders and the key reader can queue messages while the model
      // works.
      Cmd cmd = model_.Update(now[i]);
      std::lock_guard lock(mu_);
      schedule(std::move(cmd), now);
    }
    now.clear();
    if (Clock::now() - lastDraw >= options_.Frame || quit_) {
      if (quit_) break;
      draw(false);
      lastDraw = Clock::now();
    }
    std::unique_lock lock(mu_);
    if (quit_) break;
    // Sleeps until the next frame or the earliest timer, whichever comes first. Waking at least
    // once per frame also keeps the size and context checks below going.
    auto deadline = lastDraw + options_.Frame;
    for (const auto& t : timers_) deadline = std::min(deadline, t.at);
    cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || quit_; });
    if (quit_) break;
    while (!queue_.empty()) {
      auto [id, msg] = std::move(queue_.front());
      queue_.pop_front();
      if (id) takenId_ = std::max(takenId_, id);
      now.push_back(std::move(msg));
    }
    cv_.notify_all();
    // Timers that are due, in the order they fall due.
    const auto t = Clock::now();
    // After sorting, the due timers form the front of the list and can be erased as one range.
    std::stable_sort(timers_.begin(), timers_.end(),
                     [](const Timer& a, const Timer& b) { return a.at < b.at || (a.at == b.at && a.seq < b.seq); });
    size_t due = 0;
    while (due < timers_.size() && timers_[due].at <= t) ++due;
    for (size_t i = 0; i < due; ++i) now.push_back(timers_[i].cmd.Make());
    timers_.erase(timers_.begin(), timers_.begin() + static_cast<long>(due));
    lock.unlock();
    if (options_.Context.IsDone()) break;
    pollSize();
  }
  {
    std::lock_guard lock(mu_);
    // Releases senders still waiting, whose messages will not be taken, and makes the reader drop
    // further keys.
    ended_ = true;
    cv_.notify_all();
  }
  // Quitting skips the regular draw, so the model's final state is forced out here.
  draw(true);
  WriteAll(options_.Output, "\r\n\x1b[?25h");
  // The reader may be blocked in poll with no key coming; without this byte the join below could
  // wait forever.
  if (wakeWrite_ >= 0) {
    char one = 1;
    (void)!::write(wakeWrite_, &one, 1);
  }
  input.join();
  if (saved) term::RestoreTerminal(options_.Input, *saved).IgnoreError();  // nothing to tell on the way out
  return {};
}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(++spinnerIds) {}

Cmd Spinner::Tick() const {
  // The id is copied so that the command does not depend on this spinner's lifetime.
  const int id = id_;
  return Do([id] { return Msg(SpinnerTickMsg{id}); });
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* tick = std::any_cast<SpinnerTickMsg>(&msg);
  // Ticks of other spinners are ignored. Answering them would start extra tick chains and speed up
  // the animation.
  if (!tick || tick->id != id_) return {};
  if (!frames_.empty()) frame_ = (frame_ + 1) % frames_.size();
  const int id = id_;
  // Each tick handled asks for the next, which keeps the animation going. The namespace is needed
  // because the member Tick hides the free function.
  return program::Tick(interval_, [id] { return Msg(SpinnerTickMsg{id}); });
}

std::string Spinner::View() const {
  // Also covers an empty frame list, where any index is out of range.
  if (frame_ >= frames_.size()) return "(error)";
  return frames_[frame_];
}

}  // namespace norvak::cli::tui::program
