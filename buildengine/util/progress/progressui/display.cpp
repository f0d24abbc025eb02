/*
 * Builds the display for a requested mode and feeds it one build's records. NewDisplay applies the
 * options, then picks the display by mode name and by whether the writer is a terminal. UpdateFrom
 * calls init with a limiter, passes each received record to update, calls refresh when a tick
 * passes without a record, and reaches done on every return. The quiet and JSON displays are
 * defined here and ignore the limiter and the ticks.
 */
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/json.h"
#include "buildengine/util/progress/progressui/trace.h"

namespace norvak::buildengine::util::progress::progressui {

// Loops because a write may accept only part of the data. An interrupted call is retried; another
// failure, or a write of nothing, drops the remainder.
void FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the display goes on without its output
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The closure owns the text and copies it out on each call, so one option can be applied to
// several displays.
DisplayOpt WithPhase(std::string phase) {
  return [phase = std::move(phase)](displayOpts& o) { o.phase = phase; };
}

DisplayOpt WithDesc(std::string text, std::string console) {
  return [text = std::move(text), console = std::move(console)](displayOpts& o) {
    o.textDesc = text;
    o.consoleDesc = console;
  };
}

// Gives columns, then rows. An output that isn't a terminal, or one that reports a zero size,
// counts as 80 by 10, so callers never lay out or divide by zero.
std::pair<int, int> consoleSize(int fd) {
  winsize ws{};
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {80, 10};
  return {ws.ws_col, ws.ws_row};
}

namespace {

// An empty error means a console. The attributes read into t are not used: tcgetattr succeeding is
// itself the test, since it fails on pipes and regular files.
base::Error consoleFromWriter(const Writer& w) {
  if (w.Fd() < 0) return base::Error::New("output is not a file");
  termios t{};
  if (tcgetattr(w.Fd(), &t) != 0) return base::Error::New(std::strerror(errno));
  return {};
}

// Draws nothing, yet UpdateFrom still drains the queue and gathers the warnings, so quiet mode
// returns the same ones as the others.
class discardDisplay final : public display {
 public:
  void init(limiter*) override {}
  void update(const client::SolveStatus&) override {}
  void refresh() override {}
  void done() override {}
};

// The JSON form of a status record, as one line.
void appendJSON(std::string& out, const client::SolveStatus& s) {
  namespace d = base::json::detail;
  // The caller's flag decides the comma: none before an object's first member, one before each
  // later one. Every nested object needs a flag of its own.
  auto member = [&out](bool& first, const char* name) {
    out += first ? "\"" : ",\"";
    first = false;
    out += name;
    out += "\":";
  };
  // Empty strings leave no member at all unless always is set; num does the same for zero.
  auto str = [&](bool& first, const char* name, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    member(first, name);
    d::AppendString(out, v, true);
  };
  auto time = [&](bool& first, const char* name, const std::optional<base::Time>& t) {
    if (!t) return;
    member(first, name);
    d::AppendTime(out, *t).IgnoreError();  // a time out of range is written as far as it goes
  };
  auto num = [&](bool& first, const char* name, int64_t v, bool always = false) {
    if (v == 0 && !always) return;
    member(first, name);
    out += std::to_string(v);
  };
  // The items are pointers, dereferenced here. An empty list writes no key, so a record with
  // nothing in it becomes "{}" and a newline.
  auto list = [&](bool& first, const char* name, const auto& items, auto each) {
    if (items.empty()) return;
    member(first, name);
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      each(*items[i]);
    }
    out += ']';
  };
  auto base64 = [&out](std::string_view b) {
    out += '"';
    d::AppendBase64(out, b);
    out += '"';
  };
  bool top = true;
  out += '{';
  list(top, "vertexes", s.Vertexes, [&](const client::Vertex& v) {
    bool f = true;
    out += '{';
    str(f, "digest", v.Digest);
    if (!v.Inputs.empty()) {
      member(f, "inputs");
      out += '[';
      for (size_t i = 0; i < v.Inputs.size(); ++i) {
        if (i) out += ',';
        d::AppendString(out, v.Inputs[i], true);
      }
      out += ']';
    }
    str(f, "name", v.Name);
    time(f, "started", v.Started);
    time(f, "completed", v.Completed);
    // Written only when true; a reader takes a missing member as false.
    if (v.Cached) {
      member(f, "cached");
      out += "true";
    }
    str(f, "error", v.Error);
    if (v.ProgressGroup != nullptr) {
      member(f, "progressGroup");
      bool g = true;
      out += '{';
      str(g, "id", v.ProgressGroup->id());
      str(g, "name", v.ProgressGroup->name());
      if (v.ProgressGroup->weak()) {
        member(g, "weak");
        out += "true";
      }
      out += '}';
    }
    out += '}';
  });
  list(top, "statuses", s.Statuses, [&](const client::VertexStatus& v) {
    bool f = true;
    out += '{';
    // The id is written even when empty, and current below even when 0, while a total of 0 is left
    // out.
    str(f, "id", v.ID, true);
    str(f, "vertex", v.Vertex);
    str(f, "name", v.Name);
    num(f, "total", v.Total);
    num(f, "current", v.Current, true);
    member(f, "timestamp");
    d::AppendTime(out, v.Timestamp).IgnoreError();  // as above
    time(f, "started", v.Started);
    time(f, "completed", v.Completed);
    out += '}';
  });
  list(top, "logs", s.Logs, [&](const client::VertexLog& v) {
    bool f = true;
    out += '{';
    str(f, "vertex", v.Vertex);
    num(f, "stream", v.Stream);
    member(f, "data");
    // Log data is raw bytes that need not be valid UTF-8, so it goes out as base64: "hi" and a
    // newline become "aGkK".
    base64(v.Data);
    member(f, "timestamp");
    d::AppendTime(out, v.Timestamp).IgnoreError();  // as above
    out += '}';
  });
  list(top, "warnings", s.Warnings, [&](const client::VertexWarning& v) {
    bool f = true;
    out += '{';
    str(f, "vertex", v.Vertex);
    num(f, "level", v.Level);
    if (!v.Short.empty()) {
      member(f, "short");
      base64(v.Short);
    }
    if (!v.Detail.empty()) {
      member(f, "detail");
      out += '[';
      for (size_t i = 0; i < v.Detail.size(); ++i) {
        if (i) out += ',';
        base64(v.Detail[i]);
      }
      out += ']';
    }
    str(f, "url", v.URL);
    if (v.SourceInfo != nullptr) {
      member(f, "sourceInfo");
      bool si = true;
      out += '{';
      str(si, "filename", v.SourceInfo->filename());
      if (!v.SourceInfo->data().empty()) {
        member(si, "data");
        base64(v.SourceInfo->data());
      }
      str(si, "language", v.SourceInfo->language());
      out += '}';
    }
    if (!v.Range.empty()) {
      member(f, "range");
      out += '[';
      for (size_t i = 0; i < v.Range.size(); ++i) {
        if (i) out += ',';
        bool r = true;
        out += '{';
        for (auto [name, pos] : {std::pair{"start", &v.Range[i]->start()}, std::pair{"end", &v.Range[i]->end()}}) {
          if (pos->line() == 0 && pos->character() == 0) continue;
          member(r, name);
          bool p = true;
          out += '{';
          num(p, "line", pos->line());
          num(p, "character", pos->character());
          out += '}';
        }
        out += '}';
      }
      out += ']';
    }
    out += '}';
  });
  out += "}\n";
}

// Writes each record as it comes, one Write per line, with no rate limit. The buffer is a member
// so that its storage can be reused.
class rawJSONDisplay final : public display {
 public:
  explicit rawJSONDisplay(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  void init(limiter*) override {}
  void update(const client::SolveStatus& s) override {
    buf_.clear();
    appendJSON(buf_, s);
    w_->Write(buf_);
  }
  void refresh() override {}
  void done() override {}

 private:
  std::shared_ptr<Writer> w_;
  std::string buf_;
};

// The display and tick intervals, in milliseconds from "TTY_DISPLAY_RATE" when it holds a
// usable number.
std::pair<base::Duration, base::Duration> rates() {
  base::Duration display = std::chrono::milliseconds(100), tick = std::chrono::milliseconds(150);
  const char* v = std::getenv("TTY_DISPLAY_RATE");
  if (v == nullptr || *v == '\0') return {display, tick};
  int64_t ms = 0;
  std::string_view s(v);
  // from_chars takes no leading plus, so one is stepped over. The test of p below rejects trailing
  // text: "100ms" falls back to the defaults, as does a lone "+".
  auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), ms);
  // A period must be positive and within what a clock can count.
  if (ec != std::errc() || p != s.data() + s.size() || ms <= 0 || ms > int64_t{1} << 40) return {display, tick};
  // One value sets both intervals: "250" draws at most every 250 ms and ticks after 250 ms of
  // silence.
  return {std::chrono::milliseconds(ms), std::chrono::milliseconds(ms)};
}

}  // namespace

// Options run in order, so a later one wins. Mode names are case-sensitive, and an unknown one is
// an error.
base::Result<Display> NewDisplay(std::shared_ptr<Writer> out, const DisplayMode& mode, const std::vector<DisplayOpt>& opts) {
  displayOpts o;
  for (const auto& opt : opts) opt(o);
  if (o.phase.empty()) o.phase = "Building";
  if (mode.empty() || mode == "auto" || mode == "tty") {
    auto err = consoleFromWriter(*out);
    // out is moved only in the branch that returns, so the plain fallback below still holds it.
    // Only "tty" turns a missing console into an error.
    if (!err) return Display(newConsoleDisplay(std::move(out), o));
    if (mode == "tty") return base::Wrap(err, "failed to get console");
    return Display(newPlainDisplay(std::move(out), o));
  }
  if (mode == "plain") return Display(newPlainDisplay(std::move(out), o));
  if (mode == "quiet") return Display(std::make_shared<discardDisplay>());
  if (mode == "rawjson") return Display(newRawJSONDisplay(std::move(out)));
  return base::Error::New("invalid progress mode " + mode);
}

std::shared_ptr<display> newRawJSONDisplay(std::shared_ptr<Writer> out) { return std::make_shared<rawJSONDisplay>(std::move(out)); }

base::Result<std::vector<Warning>> Display::UpdateFrom(const base::Context& ctx, StatusQueue& ch) {
  auto [displayRate, tickRate] = rates();
  // The display keeps a pointer to this local limiter, valid only during this call. atExit is
  // declared later and so destroyed first, which lets done() run while the limiter still exists.
  limiter l(displayRate);
  disp_->init(&l);
  struct doneOnExit {
    display* d;
    ~doneOnExit() { d->done(); }
  } atExit{disp_.get()};
  std::vector<Warning> warnings;
  base::Time nextTick = base::Now() + tickRate;
  while (true) {
    // Records that are there already are taken without a timer.
    bool closed = false;
    auto s = ch.TryRecv(&closed);
    if (!s && !closed) {
      // Looked at only once the queue has run empty, so records already waiting are drawn even
      // after a cancel.
      if (ctx.Err()) return ctx.Cause();
      auto [waitCtx, cancel] = base::WithDeadline(ctx, nextTick);
      s = ch.Recv(waitCtx);
      cancel();
      // No record can mean three things: ctx ended, the queue closed, or the tick came. The
      // caller's ctx is asked, not waitCtx, whose deadline is just the tick.
      if (!s) {
        if (ctx.Err()) return ctx.Cause();
        // A closed queue may still hold records, so the loop ends only when it is empty too.
        closed = ch.Closed() && ch.Len() == 0;
      }
    }
    if (s) {
      disp_->update(**s);
      for (const auto& w : (*s)->Warnings) warnings.push_back({w, (*s)->source});
      // Each record pushes the tick back, so refresh comes only after a full tick interval without
      // records.
      nextTick = base::Now() + tickRate;
      continue;
    }
    if (closed) return warnings;
    disp_->refresh();
    nextTick = base::Now() + tickRate;
  }
}

}  // namespace norvak::buildengine::util::progress::progressui
