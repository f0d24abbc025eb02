#include "common/pkg/logger/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <utility>

#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/regex.h"
#include "base/task.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/logger/timestamp_writer.h"
#include "platform/env.h"

namespace norvak::logger {

// A component logger's fields, with the label that each file formatter makes of them, made at
// the first line it formats and kept as long as the fields: the fields never change.
struct componentFields {
  explicit componentFields(Fields f) : fields(std::move(f)), holdsError(desktopFormatter::HoldsError(fields)) {}
  ~componentFields() {
    for (const fileLabel* l = labels.load(std::memory_order_acquire); l != nullptr;) {
      delete std::exchange(l, l->next);
    }
  }
  componentFields(const componentFields&) = delete;
  componentFields& operator=(const componentFields&) = delete;

  // The label of formatter's lines, made at its first use.
  std::string_view LabelFor(const desktopFormatter& formatter) const {
    const fileLabel* first = labels.load(std::memory_order_acquire);
    for (const fileLabel* l = first; l != nullptr; l = l->next) {
      if (l->formatter == &formatter) return l->text;
    }
    // Two threads may both make it: the labels are equal, and either one serves.
    auto* made = new fileLabel{&formatter, formatter.FileLabel(fields), first};
    while (!labels.compare_exchange_weak(made->next, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    return made->text;
  }

  const Fields fields;
  const bool holdsError;  // its lines carry an error text: never written directly

 private:
  struct fileLabel {
    const desktopFormatter* formatter;
    std::string text;
    const fileLabel* next;
  };
  // Newest first, added to without a lock; owned here. The fields serve the component loggers
  // of one logger, whose hooks and their formatters live as long as it does: an address here
  // is never another formatter's while a line can look for it.
  mutable std::atomic<const fileLabel*> labels{nullptr};
};

namespace {

constexpr std::string_view kStackMarker = "[[STACK]]";

// The base name of the program's path as started, extension included. Never destroyed: a file
// hook opens its file on its first entry, which may come from a thread that logs while the
// process exits (the event loop's report of a stalled callback), after static objects are gone.
const std::string& programName() {
  static const base::NoDestructor<std::string> name([] {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    size_t slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  }());
  return *name;
}

// Room for a thread's entry and its lines, reused from entry to entry so that a line costs no
// allocation: the entry that its component loggers fill, and the lines formatted from it. Each
// part is lent to one user at a time; an entry written while a part is in use gets room of its
// own. Whether the room is gone is kept apart, in a flag without a destructor: entries written
// by the destructors of other thread-locals must not touch it after its end.
struct threadRoom {
  static constexpr size_t kKept = 4 << 10;  // a larger text's room is given back: threads are many
  Entry entry;
  std::shared_ptr<const componentFields> fieldsFrom;  // whose fields entry.data holds
  std::string lines[2];
  ~threadRoom();
};
thread_local bool threadRoomGone = false;
thread_local bool entryLent = false;
thread_local bool linesLent = false;
thread_local threadRoom roomOfThread;
threadRoom::~threadRoom() { threadRoomGone = true; }

// The lines made for the entry that this thread is writing, one per formatter, so that an
// output and a hook that share a formatter format the entry once. The outermost write of a
// thread makes them in the thread's room; an entry written while another is being written
// (by a hook or a writer) gets room of its own.
class lineCache {
 public:
  explicit lineCache(const Entry& entry) : entry_(&entry), outer_(current_) {
    current_ = this;
    std::string* room = own_;
    if (!linesLent && !threadRoomGone) {
      linesLent = true;
      borrowed_ = true;
      room = roomOfThread.lines;
    }
    for (size_t i = 0; i < std::size(slots_); ++i) slots_[i].line = &room[i];
  }
  ~lineCache() {
    current_ = outer_;
    if (!borrowed_) return;
    for (std::string& line : roomOfThread.lines) {
      if (line.capacity() > threadRoom::kKept) line = std::string();
    }
    linesLent = false;
  }
  lineCache(const lineCache&) = delete;
  lineCache& operator=(const lineCache&) = delete;

  // The entry's line from formatter: the one made earlier in this write, else made now (kept
  // when there is room, else in scratch). Valid until the next call on this thread.
  static base::Result<const std::string*> Line(Formatter& formatter, const Entry& entry, std::string& scratch) {
    lineCache* c = current_;
    slot* free = nullptr;
    if (c && c->entry_ == &entry) {
      for (slot& s : c->slots_) {
        if (s.formatter == &formatter) return s.line;
        if (!s.formatter && !free) free = &s;
      }
    }
    std::string& line = free ? *free->line : scratch;
    line.clear();
    if (base::Error err = formatter.FormatTo(entry, line)) return err;
    if (free) free->formatter = &formatter;
    return &line;
  }

 private:
  struct slot {
    const Formatter* formatter = nullptr;
    std::string* line = nullptr;
  };
  static thread_local lineCache* current_;
  const Entry* entry_;
  lineCache* outer_;
  bool borrowed_ = false;
  slot slots_[2];
  std::string own_[2];  // the lines of an entry written while the thread's room is in use
};
thread_local lineCache* lineCache::current_ = nullptr;

// Copies entries to a rotating log file, opened at the first entry.
class fileHook final : public Hook {
 public:
  fileHook(std::shared_ptr<desktopFormatter> formatter, std::string logDir, std::string logName)
      : formatter_(std::move(formatter)), logDir_(std::move(logDir)), logName_(std::move(logName)) {}

  // Every level but trace.
  std::vector<Level> Levels() override {
    return {Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info, Level::Debug};
  }

  // Only the first opening takes the hook's lock: the line is made outside any lock and the
  // rotating file keeps concurrent lines whole.
  base::Error Fire(const Entry& entry) override {
    LogFile* file = file_.load(std::memory_order_acquire);
    if (!file) {
      std::lock_guard lock(m_);
      if (!logF_) {
        if (logDir_.empty()) {
          auto dir = hostLogDir();
          if (!dir.ok()) return base::Wrap(dir.error(), "creating the log file hook");
          logDir_ = *dir;
        }
        if (logName_.empty()) logName_ = programName();
        auto opened = Open(logDir_, logName_);
        if (!opened.ok()) {
          return base::Wrap(opened.error(),
                            base::Sprintf("unable to create a log file for %s in directory %s", logName_, logDir_));
        }
        logF_ = *opened;
        file_.store(logF_.get(), std::memory_order_release);
      }
      file = logF_.get();
    }
    std::string scratch;
    auto line = lineCache::Line(*formatter_, entry, scratch);
    if (!line.ok()) return base::Wrap(line.error(), "converting the log entry to text");
    return file->Write(**line).second;
  }

  // The file once an entry has opened it, else null.
  LogFile* file() const { return file_.load(std::memory_order_acquire); }
  const desktopFormatter& formatter() const { return *formatter_; }

 private:
  std::shared_ptr<desktopFormatter> formatter_;
  std::mutex m_;  // serialises the opening of the file
  std::shared_ptr<LogFile> logF_;
  std::atomic<LogFile*> file_{nullptr};  // logF_ once opened, kept for the life of the hook
  std::string logDir_;
  std::string logName_;
};

// Whether this program runs inside the VM: on the VM's own root (its marker file) or in the
// local VM, whose launcher says so in init's environment. A program in a WSL distribution
// (WSL names it in the environment) has no host log folder either: corehost reads its output.
bool InsideVM() {
  const char* local = std::getenv("NORVAK_LOCAL_VM");
  return (local != nullptr && std::string_view(local) == "1") || ::access("/etc/norvak-desktop-vm", F_OK) == 0 ||
         std::getenv("WSL_DISTRO_NAME") != nullptr;
}

// Adds the file hook of the host log folder; gives the formatter of its lines. Inside the VM
// programs log to their output only: init's log capture collects it.
std::shared_ptr<desktopFormatter> platformSpecificCustomisation(Logger& logger, const std::string& name) {
  auto fileForm = std::make_shared<desktopFormatter>(name, false, FileTimeLayout);
  if (!InsideVM()) logger.AddHook(std::make_shared<fileHook>(fileForm, "", ""));
  return fileForm;
}

// The writer that drops everything, compared without touching its reference count.
const std::shared_ptr<Writer>& discarded() {
  static const base::NoDestructor<std::shared_ptr<Writer>> w(Discard());
  return *w;
}

// base::Now without its calls through the C++ library into the C library's.
base::Time now() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return base::Time(std::chrono::nanoseconds(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
}

// Reports "something failed" lines of the logging itself, which has nowhere else to go.
void reportToStderr(std::string_view what, const base::Error& err) {
  // Standard error is the last resort: a failure to write there has no one left to tell.
  Stderr()->Write(base::Sprintf("%s, %v\n", what, err)).IgnoreError();
}

// A line held for the next line of its thread (ComponentLogger::InfofHeld), one per thread.
// The owning thread fills it while it is empty and hands it over as held; whoever takes it from
// held (the owner with its next line, or the flusher at the bound) writes it and leaves it
// empty. The owner that finds the flusher writing it waits for that before writing a later line.
struct heldLine {
  enum : uint32_t { kEmpty, kHeld, kTaken };
  std::atomic<uint32_t> state{kEmpty};
  std::string text;  // the held line, and the line that joins it
  size_t size = 0;   // of the held line in text
  std::chrono::steady_clock::time_point due;
  // When it was last held (steady clock, ns), read by the timer whatever the state: a thread that
  // held a line since the timer last looked keeps it set for one more bound.
  std::atomic<int64_t> heldAt{0};
  // Where it goes: all live as long as their logger, whose end writes what it still holds.
  const Logger* owner = nullptr;
  LogFile* file = nullptr;
  Writer* out = nullptr;  // the output that writes the same line, or null
  std::mutex* outMu = nullptr;
  bool listed = false;  // in heldLines' list
  ~heldLine();
};
thread_local bool heldLineGone = false;
thread_local heldLine heldOfThread;

// Every thread's held line, and the one timer that writes those that reach their bound.
struct heldLines {
  std::mutex mu;  // guards lines; held while the flusher or a thread's end writes one
  std::vector<heldLine*> lines;
  // Whether the timer is set, and for when. A thread that holds a line sets it when it is not;
  // the timer clears it before it looks, so that a line held meanwhile sets it again.
  std::atomic<bool> armed{false};
  std::mutex armMu;
  std::chrono::steady_clock::time_point armedFor;
  base::LoopRegistration timer;
  int64_t lookedAt = 0;  // when the timer last looked (steady clock, ns); the loop thread's own
  // A writing of due lines is on its way to a worker: the timer hands on no second one.
  std::atomic<bool> writeQueued{false};
};
// Writes the line if it is held still, with extra appended when given; false when it was not
// held (empty, or being written by another). Its owner never waits for itself: only others
// wake it.
bool writeTaken(heldLine& l, std::string_view extra = {}, bool byOwner = false) {
  uint32_t expected = heldLine::kHeld;
  if (!l.state.compare_exchange_strong(expected, heldLine::kTaken, std::memory_order_acquire)) return false;
  l.text.resize(l.size);
  l.text.append(extra);
  const std::string_view lines(l.text);
  if (l.file) {
    if (base::Error err = l.file->Write(lines).second) reportToStderr("Failed to fire hook", err);
  }
  if (l.out) {
    base::Error err;
    {
      std::lock_guard lock(*l.outMu);
      err = l.out->Write(lines).second;
    }
    if (err) reportToStderr("Failed to write to log", err);
  }
  if (l.text.capacity() > threadRoom::kKept) l.text = std::string();
  l.state.store(heldLine::kEmpty, std::memory_order_release);
  if (!byOwner) l.state.notify_all();
  return true;
}

void writeAllHeld();

// Set in a child forked after the process loop was made: the loop whose timer writes held lines
// at their bound has no thread there, so the child writes every line at once.
std::atomic<bool> holdingOff{false};
[[maybe_unused]] const bool atForkSet =
    ::pthread_atfork(nullptr, nullptr, [] { holdingOff.store(base::EventLoop::ProcessMade()); }) == 0;

heldLines& held() {
  // Never destroyed: threads end and loggers write after static objects are gone.
  static base::NoDestructor<heldLines> lines;
  // A process that exits while a request runs still writes its arrival.
  static const bool atExit = std::atexit(writeAllHeld) == 0;
  (void)atExit;
  return *lines;
}

void writeAllHeld() {
  heldLines& h = held();
  std::lock_guard lock(h.mu);
  for (heldLine* l : h.lines) writeTaken(*l);
}

void armHeld(std::chrono::steady_clock::time_point due);

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// On a worker: writes every line past its bound.
void writeDue() {
  heldLines& h = held();
  h.writeQueued.store(false);
  std::lock_guard lock(h.mu);
  const auto now = std::chrono::steady_clock::now();
  for (heldLine* l : h.lines) {
    if (l->state.load() == heldLine::kHeld && l->due <= now) writeTaken(*l);
  }
}

// The timer's callback, on the loop thread: it only looks, and hands the writing of lines past
// their bound to a worker. Nearly always the lines were joined by their answers and there is
// nothing to write. While lines are being held it stays set one bound ahead, so that a thread
// holding its next line finds it set and wakes nothing; a bound without a held line lets it go.
void lookAtHeld() {
  heldLines& h = held();
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  bool due = false;
  {
    // Taken by a worker writing lines: the timer then looks again a bound later.
    std::unique_lock lock(h.mu, std::try_to_lock);
    h.armed.store(false);
    bool recent = !lock;
    if (lock) {
      for (heldLine* l : h.lines) {
        recent = recent || l->heldAt.load(std::memory_order_relaxed) > h.lookedAt;
        if (l->state.load() != heldLine::kHeld) continue;
        if (l->due <= now) {
          due = true;
        } else {
          next = std::min(next, l->due);
        }
      }
    }
    h.lookedAt = steadyNanos(now);
    if (recent || due) next = std::min(next, now + ComponentLogger::kHoldBound);
  }
  // What it captures is nothing: never destroyed, the lines outlive any worker.
  if (due && !h.writeQueued.exchange(true)) base::EventLoop::ThenOnThisWorker("held log lines", writeDue);
  if (next != std::chrono::steady_clock::time_point::max()) armHeld(next);
}

// Sets the timer for due unless it is set for then or earlier. The replaced registration goes
// after the lock: its end may wait for the timer's own callback, which sets the timer itself.
void armHeld(std::chrono::steady_clock::time_point due) {
  heldLines& h = held();
  base::LoopRegistration replaced;
  {
    std::lock_guard lock(h.armMu);
    if (h.armed.load() && h.armedFor <= due) return;
    h.armed.store(true);
    h.armedFor = due;
    replaced =
        std::exchange(h.timer, base::EventLoop::Process().At("held log lines", due, lookAtHeld, base::RunOn::kLoop));
  }
}

// Writes this thread's held line before a line that does not join it: waits for the flusher
// when it is writing it.
void writeHeldOfThread() {
  if (heldLineGone) return;
  heldLine& l = heldOfThread;
  for (uint32_t s; (s = l.state.load(std::memory_order_acquire)) != heldLine::kEmpty;) {
    if (s == heldLine::kTaken) {
      l.state.wait(heldLine::kTaken, std::memory_order_acquire);
    } else {
      writeTaken(l, {}, true);
    }
  }
}

heldLine::~heldLine() {
  heldLineGone = true;
  if (!listed) return;
  heldLines& h = held();
  std::lock_guard lock(h.mu);  // a flusher writing this line has finished once it is taken
  writeTaken(*this, {}, true);
  std::erase(h.lines, this);
}

// The lines this logger's entries left held, written as it ends.
void writeHeldOf(const Logger* owner) {
  heldLines& h = held();
  std::lock_guard lock(h.mu);
  for (heldLine* l : h.lines) {
    if (l->owner == owner) writeTaken(*l);
  }
}

}  // namespace

// The process logger: standard error and the program's log file, both in the file form (one
// formatter, so that each entry is formatted once for both).
std::shared_ptr<Logger> Make() {
  auto logger = std::make_shared<Logger>();
  logger->SetFormatter(platformSpecificCustomisation(*logger, programName()));
  // The tracing set-up's log bridge, once there is one, is added here for all levels.
  return logger;
}

// What a write reads: replaced whole on every change and kept until the logger ends, so that
// writers read it without a lock or a reference count.
struct Logger::settings {
  std::shared_ptr<Formatter> formatter;
  std::shared_ptr<Writer> out;
  std::vector<std::shared_ptr<Hook>> hooks[7];
  // Per level, the file hook when it is the level's only hook and the output drops the
  // entries or writes the file hook's line: then writeDirect may write the entries.
  fileHook* direct[7] = {};
  bool outputShares = false;  // the output writes the file hook's line (else drops entries)
  // Per level, the formatter when the output is all there is to the level's entries and its
  // lines are of that plain form (a program in the VM, which has no file of its own): a held
  // line and the line that joins it then go to the output in one write.
  const desktopFormatter* outputOnly[7] = {};

  // Finds the levels written directly.
  void settle() {
    const bool outputDrops = !formatter || out == discarded();
    outputShares = !outputDrops;
    for (int level = 0; level < 7; ++level) {
      direct[level] = nullptr;
      outputOnly[level] = nullptr;
      // Panics and fatal entries carry a stack and stop the program: they go the full way.
      if (level <= static_cast<int>(Level::Fatal)) continue;
      if (hooks[level].empty() && !outputDrops) outputOnly[level] = dynamic_cast<const desktopFormatter*>(formatter.get());
      if (hooks[level].size() != 1) continue;
      auto* hook = dynamic_cast<fileHook*>(hooks[level].front().get());
      if (hook && (outputDrops || formatter.get() == &hook->formatter())) direct[level] = hook;
    }
  }
};

Logger::Logger() : level_(static_cast<int>(Level::Info)), exit_([](int code) { std::exit(code); }) {
  auto first = std::make_unique<settings>();
  first->out = Stderr();
  settings_.store(first.get(), std::memory_order_release);
  published_.push_back(std::move(first));
}

Logger::~Logger() { writeHeldOf(this); }

template <typename F>
void Logger::Publish(F&& change) {
  std::lock_guard lock(m_);
  auto next = std::make_unique<settings>(*settings_.load(std::memory_order_relaxed));
  change(*next);
  next->settle();
  settings_.store(next.get(), std::memory_order_release);
  published_.push_back(std::move(next));
}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  Publish([&](settings& s) { s.formatter = std::move(formatter); });
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  Publish([&](settings& s) { s.out = std::move(out); });
}

void Logger::WrapOutput(const std::function<std::shared_ptr<Writer>(std::shared_ptr<Writer>)>& wrap) {
  Publish([&](settings& s) { s.out = wrap(s.out); });
}

std::shared_ptr<Formatter> Logger::GetFormatter() const { return settings_.load(std::memory_order_acquire)->formatter; }

std::shared_ptr<Writer> Logger::GetOutput() const { return settings_.load(std::memory_order_acquire)->out; }

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::vector<Level> levels = hook->Levels();
  Publish([&](settings& s) {
    for (Level level : levels) s.hooks[static_cast<int>(level)].push_back(hook);
  });
}

void Logger::SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(m_);
  exit_ = std::move(exit);
}

void Logger::Exit(int code) {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(m_);
    exit = exit_;
  }
  exit(code);
}

// Inlined into the component logger's emit: see LogFile's write.
[[gnu::always_inline]] inline bool Logger::writeDirect(Level level, base::Time t,
                                                      std::span<const std::string_view> message,
                                                      const componentFields& fields, bool hold) {
  const settings& s = *settings_.load(std::memory_order_acquire);
  fileHook* hook = s.direct[static_cast<int>(level)];
  // Without a file the output alone takes the line: here only a line to hold, or one that
  // joins the line held, goes this way (the full way writes a held line first, in order).
  const desktopFormatter* outputOnly = hook ? nullptr : s.outputOnly[static_cast<int>(level)];
  if ((!hook && !outputOnly) || fields.holdsError) return false;
  LogFile* file = hook ? hook->file() : nullptr;
  // The first entry opens the file, and an entry written while another is uses room of its own.
  if ((hook && !file) || linesLent || threadRoomGone || heldLineGone) return false;
  const desktopFormatter& formatter = hook ? hook->formatter() : *outputOnly;
  Writer* const out = outputOnly || s.outputShares ? s.out.get() : nullptr;
  heldLine& mine = heldOfThread;
  if (hold && !holdingOff.load(std::memory_order_relaxed)) {
    writeHeldOfThread();
    const size_t size = formatter.PlainFileLine(mine.text, level, t, fields.LabelFor(formatter), message);
    if (size == 0) return false;
    mine.size = size;
    const auto heldAt = std::chrono::steady_clock::now();
    mine.due = heldAt + ComponentLogger::kHoldBound;
    mine.heldAt.store(steadyNanos(heldAt), std::memory_order_relaxed);
    mine.owner = this;
    mine.file = file;
    mine.out = out;
    mine.outMu = &outMu_;
    heldLines& all = held();
    if (!mine.listed) {
      std::lock_guard lock(all.mu);
      all.lines.push_back(&mine);
      mine.listed = true;
    }
    mine.state.store(heldLine::kHeld);
    if (!all.armed.load()) armHeld(mine.due);
    return true;
  }
  if (outputOnly && mine.state.load(std::memory_order_relaxed) == heldLine::kEmpty) return false;
  std::string& room = roomOfThread.lines[0];
  linesLent = true;
  const size_t size = formatter.PlainFileLine(room, level, t, fields.LabelFor(formatter), message);
  if (size == 0) {
    linesLent = false;
    writeHeldOfThread();
    return false;
  }
  const std::string_view line(room.data(), size);
  if (mine.state.load(std::memory_order_relaxed) != heldLine::kEmpty) {
    // The held line joins this one when both go the same way.
    const bool joins = mine.file == file && mine.out == out;
    if (!joins || !writeTaken(mine, line, true)) {
      if (outputOnly) {
        linesLent = false;
        return false;
      }
      writeHeldOfThread();
    } else {
      if (room.capacity() > threadRoom::kKept) room = std::string();
      linesLent = false;
      return true;
    }
  }
  // Without a file, a line comes here when the held line it was to join was written at its
  // bound meanwhile: it goes to the output alone.
  if (file) {
    if (base::Error err = file->Write(line).second) reportToStderr("Failed to fire hook", err);
  }
  if (out) {
    base::Error err;
    {
      std::lock_guard lock(outMu_);
      err = out->Write(line).second;
    }
    if (err) reportToStderr("Failed to write to log", err);
  }
  if (room.capacity() > threadRoom::kKept) room = std::string();
  linesLent = false;
  return true;
}

// The line is made outside any lock, once for the output and the hooks that share its
// formatter, and only the write itself is serialised.
void Logger::Write(const Entry& entry) {
  writeHeldOfThread();
  const settings& s = *settings_.load(std::memory_order_acquire);
  lineCache lines(entry);
  for (const auto& hook : s.hooks[static_cast<int>(entry.level)]) {
    if (base::Error err = hook->Fire(entry)) reportToStderr("Failed to fire hook", err);
  }
  if (s.formatter && s.out != discarded()) {
    std::string scratch;
    auto line = lineCache::Line(*s.formatter, entry, scratch);
    if (!line.ok()) {
      reportToStderr("Failed to obtain reader", line.error());
    } else {
      base::Error err;
      {
        std::lock_guard lock(outMu_);
        err = s.out->Write(**line).second;
      }
      if (err) reportToStderr("Failed to write to log", err);
    }
  }
  if (entry.level == Level::Panic) base::ThrowPanic(entry.message);
}

ComponentLogger::ComponentLogger(std::shared_ptr<Logger> logger, Fields fields)
    : logger_(std::move(logger)), fields_(std::make_shared<const componentFields>(std::move(fields))) {}

const Fields& ComponentLogger::fields() const { return fields_->fields; }

ComponentLogger ComponentLogger::WithField(std::string key, FieldValue value) const {
  Fields fields = fields_->fields;
  fields.insert_or_assign(std::move(key), std::move(value));
  ComponentLogger copy = *this;
  copy.fields_ = std::make_shared<const componentFields>(std::move(fields));
  return copy;
}

ComponentLogger ComponentLogger::WithFields(const Fields& fields) const {
  Fields merged = fields_->fields;
  for (const auto& [k, v] : fields) merged.insert_or_assign(k, v);
  ComponentLogger copy = *this;
  copy.fields_ = std::make_shared<const componentFields>(std::move(merged));
  return copy;
}

ComponentLogger ComponentLogger::WithError(base::Error err) const { return WithField("error", std::move(err)); }

ComponentLogger ComponentLogger::WithTime(base::Time t) const {
  ComponentLogger copy = *this;
  copy.time_ = t;
  return copy;
}

std::shared_ptr<Writer> ComponentLogger::Writer() const { return WriterLevel(Level::Info); }

std::shared_ptr<Writer> ComponentLogger::WriterLevel(Level level) const {
  return NewLineWriter("log writer", [log = *this, level](std::string_view line) {
    log.Log(level, line);
    return true;
  });
}

std::string ComponentLogger::TrimLineFeed(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void ComponentLogger::Emit(Level level, std::string message) const { emit(level, &message, {}); }

void ComponentLogger::EmitText(Level level, std::string_view message) const { emit(level, nullptr, message); }

void ComponentLogger::InfoParts(base::Time t, std::initializer_list<std::string_view> parts, bool hold) const {
  if (!logger_->IsLevelEnabled(Level::Info)) return;
  if (time_) t = *time_;
  if (logger_->writeDirect(Level::Info, t, std::span(parts.begin(), parts.size()), *fields_, hold)) return;
  std::string message;
  for (std::string_view part : parts) message += part;
  emitAt(Level::Info, t, &message, {}, hold, false);
}

void ComponentLogger::emit(Level level, std::string* owned, std::string_view text, bool hold) const {
  emitAt(level, time_ ? *time_ : now(), owned, text, hold, true);
}

void ComponentLogger::emitAt(Level level, base::Time t, std::string* owned, std::string_view text, bool hold,
                             bool direct) const {
  const std::string_view message = owned ? std::string_view(*owned) : text;
  if (direct && logger_->writeDirect(level, t, std::span(&message, 1), *fields_, hold)) return;
  if (entryLent || threadRoomGone) {
    const Entry entry{level, t, owned ? std::move(*owned) : std::string(text), fields_->fields};
    logger_->Write(entry);
    return;
  }
  entryLent = true;
  Entry& entry = roomOfThread.entry;
  struct release {
    Entry& entry;
    ~release() {
      if (entry.message.capacity() > threadRoom::kKept) entry.message = std::string();
      entryLent = false;
    }
  } const released{entry};
  entry.level = level;
  entry.time = t;
  if (owned) {
    entry.message = std::move(*owned);
  } else {
    entry.message.assign(text);
  }
  // The fields of a logger do not change: a thread's lines through one logger copy them once.
  // The room keeps the fields it copied alive, so that their address is not another's.
  if (roomOfThread.fieldsFrom != fields_) {
    entry.data = fields_->fields;
    roomOfThread.fieldsFrom = fields_;
  }
  logger_->Write(entry);
}

std::shared_ptr<Logger> ProcessLogger() {
  // Never destroyed: tasks stopped at exit may still log.
  static const base::NoDestructor<std::shared_ptr<Logger>> logger([] {
    auto made = Make();
    // Panics caught at task boundaries reach the log with the stack of their throw.
    base::SetPanicHook([made](const std::string& task, const base::Panic& panic) {
      ComponentLogger(made).Errorf("panic in task %s: %s%s%s", task, panic.Message(), kStackMarker, panic.stack());
    });
    // So do callbacks that held the event loop, with the stack they were in.
    base::SetStallHook([made](const base::LoopStall& stall) {
      ComponentLogger(made).Warnf("event loop held for %v by %s%s%s", stall.held, stall.name, kStackMarker, stall.stack);
    });
    return made;
  }());
  return *logger;
}

ComponentLogger Component(std::string_view name) {
  return ComponentLogger(ProcessLogger(), {{"component", std::string(name)}});
}

ComponentLogger MakeFileOnly(std::string_view folder, std::string_view name) {
  auto logger = std::make_shared<Logger>();
  logger->SetOutput(Discard());
  logger->AddHook(std::make_shared<fileHook>(std::make_shared<desktopFormatter>("", false, FileTimeLayout),
                                             std::string(folder), std::string(name)));
  return ComponentLogger(logger);
}

base::Result<std::string> appLocalData() {
  std::string local = platform::Getenv("LOCALAPPDATA");
  if (local.empty()) return base::Error::New("unable to get 'LOCALAPPDATA'");
  if (auto devHome = platform::LookupEnv("DEVHOME")) local = JoinPath(*devHome, "Local");
  return JoinPath(local, "Norvak");
}

base::Result<std::string> hostLogDir() {
  auto local = appLocalData();
  if (!local.ok()) return local.error();
  return JoinPath(JoinPath(*local, "log"), "host");
}

bool IsClosed(const base::Error& err) {
  if (const auto* pathErr = base::As<base::PathError>(err)) return base::Is(pathErr->err, base::ErrFileClosed);
  static const base::Regexp closedConnection = base::Regexp::MustCompile("close.*: use of closed network connection");
  return closedConnection.MatchString(err.Message());
}

void MaybeWarn(const ComponentLogger& log, const base::Error& err) {
  if (err && !IsClosed(err)) log.Warnf("ignored error: %v", err);
}

}  // namespace norvak::logger
