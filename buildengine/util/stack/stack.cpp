/*
 * Carries call stacks along error chains and turns them into printable Stack records. Enable puts
 * a local stack on an error and Wrap puts a finished record around one. Traces recurses through
 * the causes, converts or copies what each level holds and compresses the result, which Format
 * prints. The names that Helper collects sit in one process-wide set behind a lock, and they are
 * filtered out when a stack is converted, not when it is captured.
 */
#include "buildengine/util/stack/stack.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/error_stack.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "base/stack.h"
#include "buildengine/util/typeurl/typeurl.h"

namespace norvak::buildengine::util::stack {

namespace {

// Message passes the inner text through unchanged, so wrapping adds a record without altering what
// the error says.
class withStack : public base::ErrorImpl {
 public:
  withStack(base::Error err, Stack record) : err_(std::move(err)), record_(std::move(record)) {}
  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }
  const Stack& Record() const { return record_; }
  Stack& Record() { return record_; }

 private:
  base::Error err_;
  Stack record_;
};

struct Helpers {
  std::shared_mutex mu;
  std::set<std::string, std::less<>> names;
  // Call sites already named, so that a helper called often symbolises its caller once.
  std::set<uintptr_t> sites;
};

Helpers& helpers() {
  static base::NoDestructor<Helpers> h;
  return *h;
}

// Nothing in this program sets them: local records carry them empty.
const std::string version;
const std::string revision;

const std::vector<std::string>& cmdline() {
  static const base::NoDestructor<std::vector<std::string>> args([] {
    std::vector<std::string> out;
    // Each argument ends with a NUL, so the last one leaves no empty entry behind it. If the file
    // can't be opened the list stays empty, and it is not read again.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
  }());
  return *args;
}

// Follows Unwrap alone: members of a joined error are not searched, and a withStack record does
// not count as local.
bool hasLocalStackTrace(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (base::LocalStackOf(e)) return true;
  }
  return false;
}

std::vector<Stack> traces(const base::Error& err) {
  std::vector<Stack> out;
  if (base::Error cause = err.Unwrap()) {
    out = Traces(cause);
  } else {
    for (const auto& member : err.UnwrapMulti()) {
      auto t = Traces(member);
      if (!t.empty()) {
        out = std::move(t);
        break;
      }
    }
  }
  // This level's stack goes in after those of its causes. A local stack takes precedence over a
  // record.
  if (const auto* local = base::LocalStackOf(err)) {
    out.push_back(ConvertStack(*local));
  } else if (const Stack* record = RecordOf(err)) {
    out.push_back(*record);
  }
  return out;
}

bool sameProcess(const Stack& a, const Stack& b) {
  if (a.pid() != b.pid() || a.version() != b.version() || a.cmdline_size() != b.cmdline_size()) return false;
  for (int i = 0; i < a.cmdline_size(); ++i) {
    if (a.cmdline(i) != b.cmdline(i)) return false;
  }
  return true;
}

}  // namespace

base::Error RegisterStack() { return typeurl::Register(Stack::descriptor(), kStackTypeURL); }

__attribute__((noinline)) void Helper() {
  // The return address identifies the call site in the caller; noinline keeps a real call here, so
  // that the address is the caller's.
  auto site = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  Helpers& h = helpers();
  {
    std::shared_lock lock(h.mu);
    if (h.sites.count(site)) return;
  }
  auto frames = base::CurrentStack(1);
  std::unique_lock lock(h.mu);
  // Two threads may both get here for one site, since the shared lock is released before the
  // capture; a second insert changes nothing. The site is stored even when no name was found, so
  // the capture is not repeated.
  h.sites.insert(site);
  if (frames.empty() || frames[0].Func.empty()) return;
  h.names.insert(frames[0].Func);
}

__attribute__((noinline)) base::Error Enable(base::Error err) {
  if (!err) return err;
  // Registers Enable itself, which keeps its own frame out of the records.
  Helper();
  if (hasLocalStackTrace(err)) return err;
  return base::WithStack(std::move(err), 1);
}

base::Error Wrap(base::Error err, Stack record) {
  return base::Error(std::make_shared<withStack>(std::move(err), std::move(record)));
}

// The pointer reaches into err's own object, so it must not be used after the last holder of that
// error is gone.
const Stack* RecordOf(const base::Error& err) {
  auto* w = dynamic_cast<const withStack*>(err.get());
  return w ? &w->Record() : nullptr;
}

std::vector<Stack> Traces(const base::Error& err) { return CompressStacks(traces(err)); }

Stack ConvertStack(const base::CapturedStack& captured) {
  Helpers& h = helpers();
  // Held through the loop, as Helper may add names from another thread.
  std::shared_lock lock(h.mu);
  Stack out;
  for (const auto& f : captured.Frames()) {
    // A frame is kept only when it names its function, its file and a line that fits.
    if (f.Func.empty() || f.File.empty() || h.names.count(f.Func)) continue;
    if (f.Line < INT32_MIN || f.Line > INT32_MAX) continue;
    Frame* frame = out.add_frames();
    frame->set_name(f.Func);
    frame->set_file(f.File);
    frame->set_line(static_cast<int32_t>(f.Line));
  }
  for (const auto& arg : cmdline()) out.add_cmdline(arg);
  out.set_pid(static_cast<int32_t>(getpid()));
  out.set_version(version);
  out.set_revision(revision);
  return out;
}

bool Equal(const Frame& a, const Frame& b) { return a.file() == b.file() && a.line() == b.line() && a.name() == b.name(); }

std::vector<Stack> CompressStacks(std::vector<Stack> stacks) {
  if (stacks.empty()) return stacks;
  // Longest first: a short stack can be dropped in favour of a longer one only if the longer one
  // is already kept.
  std::sort(stacks.begin(), stacks.end(),
            [](const Stack& a, const Stack& b) { return a.frames_size() > b.frames_size(); });
  std::vector<Stack> kept;
  kept.push_back(std::move(stacks[0]));
  for (size_t i = 1; i < stacks.size(); ++i) {
    Stack& s = stacks[i];
    int cut = -1;
    bool dropped = false;
    for (const Stack& p : kept) {
      // Frames run from innermost to outermost, so the comparison starts at the last index and
      // moves inwards.
      int si = s.frames_size() - 1, pi = p.frames_size() - 1, equal = 0;
      while (si >= 0 && pi >= 0 && Equal(s.frames(si), p.frames(pi))) {
        ++equal;
        --si;
        --pi;
      }
      const int match = equal - 1;
      // Nothing shared. A stack without frames also ends here, so it is kept.
      if (match == -1) continue;
      // Every frame of s stands at the outer end of p: p shows all of s already.
      if (match == s.frames_size() - 1 && sameProcess(s, p)) {
        dropped = true;
        break;
      }
      cut = std::max(cut, match);
    }
    if (dropped) continue;
    // With [a1 a2 x y z] kept, [b1 x y z] shares 3 frames: cut is 2, keep is 4 - 2 = 2, and [b1 x]
    // remains. One shared frame gives cut 0 and removes nothing.
    if (cut > 0) {
      const int keep = s.frames_size() - cut;
      s.mutable_frames()->DeleteSubrange(keep, s.frames_size() - keep);
    }
    kept.push_back(std::move(s));
  }
  return kept;
}

std::string Format(const base::Error& err, std::string_view verb) {
  if (!err) return "<nil>";
  if (verb == "%+v") {
    std::string out = err.Message() + "\n";
    for (const Stack& st : Traces(err)) {
      std::string cmd;
      for (int i = 0; i < st.cmdline_size(); ++i) {
        if (i) cmd += ' ';
        cmd += st.cmdline(i);
      }
      // One block per stack: a process line, two lines for each frame, then a blank line.
      out += base::Sprintf("%d %s %s\n", st.pid(), st.version(), cmd);
      for (const Frame& f : st.frames()) out += base::Sprintf("%s\n\t%s:%d\n", f.name(), f.file(), f.line());
      out += "\n";
    }
    return out;
  }
  if (verb == "%v" || verb == "%s") return err.Message();
  if (verb == "%q") return base::Sprintf("%q", err.Message());
  return "";
}

}  // namespace norvak::buildengine::util::stack
