#include "common/pkg/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>

#include "base/loop.h"
#include "base/panic.h"
#include "base/strings.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "platform/env_testing.h"

namespace norvak::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string kSeparator = std::string(80, '-') + ">8\n";
const std::string kTime = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{9}Z\])";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The entry lines of a log file, without the separator.
std::vector<std::string> lines(const std::string& path) {
  std::string content = read(path);
  EXPECT_THAT(content, StartsWith(kSeparator));
  content.erase(0, std::min(content.size(), kSeparator.size()));
  auto out = base::Split(content, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    obfuscate::SetIdentityForTesting({"CORP\\alice", "", "C:\\Users\\alice", "", ""});
    env_.Set("LOCALAPPDATA", dir_.Join("local"));
    env_.Unset("DEVHOME");
  }
  void TearDown() override {
    for (const auto& name : opened_) {
      if (auto f = Open(dir_.path(), name); f.ok()) (*f)->Close().IgnoreError();
    }
  }
  // A file-only logger in the test's folder.
  ComponentLogger fileOnly(const std::string& name) {
    opened_.push_back(name);
    return MakeFileOnly(dir_.path(), name);
  }
  std::string logPath(const std::string& name) const { return dir_.Join(name + ".log"); }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::vector<std::string> opened_;
};

TEST_F(LoggerTest, FileOnlyLoggerWritesTheFileLinesWithoutAProgramName) {
  auto log = fileOnly("side");
  log.Infof("count %d of %s", 3, "C:\\Users\\alice\\x");
  log.WithField("component", "ipc").Warn("careful ", 2);
  log.Debugf("hidden at info level");
  log.logger().SetLevel(Level::Trace);
  log.Debugln("shown", "now");
  log.Tracef("never in the file");
  log.WithError(base::Error::New("boom")).Errorf("saving %s", "state");
  EXPECT_THAT(
      lines(logPath("side")),
      ElementsAre(MatchesRegex(kTime + R"( count 3 of <HOME>\\x)"), MatchesRegex(kTime + R"(\[W\] careful 2)"),
                  MatchesRegex(kTime + R"(\[D\] shown now)"), MatchesRegex(kTime + R"(\[E\] saving state: boom)")));
}

TEST_F(LoggerTest, DerivedLoggersKeepTheirFields) {
  auto base = fileOnly("fields");
  auto derived = base.WithFields({{"component", "a"}, {"bold", true}}).WithField("component", "b");
  EXPECT_EQ(*derived.fields().at("component").AsString(), "b");
  EXPECT_TRUE(*derived.fields().at("bold").AsBool());
  EXPECT_TRUE(base.fields().empty());
  const base::Time t = base::FromUnixNano(1714557600000000000);
  derived.WithTime(t).Info("at a fixed time");
  EXPECT_THAT(lines(logPath("fields")), ElementsAre("[2024-05-01T10:00:00.000000000Z] at a fixed time"));
}

// Lines that follow one another on a thread share nothing: neither the error of a line
// before nor the end of a longer message.
TEST_F(LoggerTest, EachLineCarriesOnlyItsOwnMessageAndFields) {
  auto log = fileOnly("follow");
  log.WithError(base::Error::New("boom")).Error("first, with a message longer than the next ones");
  log.Error("second");
  log.Infof("third %d", 3);
  log.Info("4");
  EXPECT_THAT(lines(logPath("follow")),
              ElementsAre(MatchesRegex(kTime + R"(\[E\] first, with a message longer than the next ones: boom)"),
                          MatchesRegex(kTime + R"(\[E\] second)"), MatchesRegex(kTime + " third 3"),
                          MatchesRegex(kTime + " 4")));
}

// A lone text argument is the message as Go's Sprint makes it; other lone arguments still
// go through the printer.
TEST_F(LoggerTest, LoneArgumentsPrintAsSprint) {
  auto log = fileOnly("lone");
  const std::string text = "a string";
  const std::string_view view = "a view";
  const char* pointer = "a pointer";
  const char* null = nullptr;
  char buffer[16] = "a buffer";
  const base::Error err = base::Error::New("an error");
  log.Info(text);
  log.Info(view);
  log.Info(pointer);
  log.Info(null);
  log.Info(buffer);
  log.Info("a literal");
  log.Info(err);
  log.Info(42);
  std::vector<std::string> want;
  for (const std::string& message : {base::Sprint(text), base::Sprint(view), base::Sprint(pointer), base::Sprint(null),
                                     base::Sprint(buffer), base::Sprint("a literal"), base::Sprint(err), base::Sprint(42)}) {
    want.push_back(kTime + " " + message);
  }
  std::vector<::testing::Matcher<std::string>> matchers;
  for (const std::string& w : want) matchers.push_back(MatchesRegex(w));
  EXPECT_THAT(lines(logPath("lone")), ElementsAreArray(matchers));
}

TEST_F(LoggerTest, WriterLinesBecomeEntries) {
  auto log = fileOnly("writer");
  {
    auto w = log.WriterLevel(Level::Warn);
    ASSERT_FALSE(w->Write("first\nsec").second);
    ASSERT_FALSE(w->Write("ond\n").second);
  }
  EXPECT_THAT(lines(logPath("writer")),
              ElementsAre(MatchesRegex(kTime + R"(\[W\] first)"), MatchesRegex(kTime + R"(\[W\] second)")));
}

TEST_F(LoggerTest, FatalWritesThenExits) {
  auto log = fileOnly("fatal");
  int code = -1;
  log.logger().SetExitFunc([&](int c) { code = c; });
  log.Fatalf("cannot go on: %s", "reason");
  EXPECT_EQ(code, 1);
  auto got = lines(logPath("fatal"));
  ASSERT_GE(got.size(), 2u);
  EXPECT_THAT(got[0], MatchesRegex(kTime + R"(\[F\] cannot go on: reason)"));
  EXPECT_THAT(got[1], StartsWith("["));
}

TEST_F(LoggerTest, PanicWritesThenThrows) {
  auto log = fileOnly("panic");
  try {
    log.Panicf("broken %s", "invariant");
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Message(), "broken invariant");
  }
  EXPECT_THAT(lines(logPath("panic")).at(0), MatchesRegex(kTime + R"(\[P\] broken invariant)"));
}

TEST_F(LoggerTest, ProcessLoggerWritesToTheHostLogFolder) {
  Component("engine").Infof("hello %s", "there");
  auto dir = hostLogDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, dir_.Join("local/Norvak/log/host"));
  const std::string program = program_invocation_short_name;
  EXPECT_THAT(lines(*dir + "/" + program + ".log"),
              ElementsAre(MatchesRegex(kTime + "\\[" + program + R"(\.engine\] hello there)")));
}

TEST_F(LoggerTest, LocalDataFolder) {
  EXPECT_EQ(*appLocalData(), dir_.Join("local/Norvak"));
  env_.Set("DEVHOME", dir_.Join("dev"));
  EXPECT_EQ(*appLocalData(), dir_.Join("dev/Local/Norvak"));
  EXPECT_EQ(*hostLogDir(), dir_.Join("dev/Local/Norvak/log/host"));
  env_.Set("DEVHOME", "");
  EXPECT_EQ(*appLocalData(), "Local/Norvak");
  env_.Set("LOCALAPPDATA", "");
  EXPECT_EQ(appLocalData().error().Message(), "unable to get 'LOCALAPPDATA'");
}

TEST_F(LoggerTest, FileHookFailuresLeaveTheEntryOnStandardError) {
  env_.Set("LOCALAPPDATA", "");
  auto log = MakeFileOnly("", "nowhere");
  ::testing::internal::CaptureStderr();
  log.Info("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Failed to fire hook"));
  EXPECT_THAT(err, HasSubstr("unable to get 'LOCALAPPDATA'"));

  // A later entry tries again.
  env_.Set("LOCALAPPDATA", dir_.Join("later"));
  log.Info("found");
  auto dir = hostLogDir();
  EXPECT_THAT(lines(*dir + "/nowhere.log"), ElementsAre(MatchesRegex(kTime + " found")));
  if (auto f = Open(*dir, "nowhere"); f.ok()) (*f)->Close().IgnoreError();
}

// Run by the test below in a process of its own: the entry comes after the process's static
// objects have been destroyed, as a thread's does that still logs while the process exits.
TEST(LoggerAtExit, DISABLED_FirstEntryAsTheProcessEnds) {
  std::atexit([] { MakeFileOnly("", "").Info("after the statics"); });
  // Names the program before exit starts, as a process's first line does.
  MakeFileOnly("", "").Info("before");
}

TEST_F(LoggerTest, AFileHookFirstWrittenAsTheProcessEndsOpensItsFile) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=LoggerAtExit.DISABLED_FirstEntryAsTheProcessEnds", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string program = program_invocation_short_name;
  EXPECT_THAT(lines(*hostLogDir() + "/" + program + ".log"),
              ElementsAre(MatchesRegex(kTime + " before"), MatchesRegex(kTime + " after the statics")));
}

// Writes an entry of its own into another logger while the first entry is being written.
class nestingHook : public Hook {
 public:
  explicit nestingHook(ComponentLogger inner) : inner_(std::move(inner)) {}
  std::vector<Level> Levels() override { return {Level::Info}; }
  base::Error Fire(const Entry& e) override {
    inner_.Infof("seen %d bytes", e.message.size());
    return {};
  }

 private:
  ComponentLogger inner_;
};

// The output reuses the line the file hook made for the same entry; an entry written in
// between (by a later hook) must not take its place, and a line longer than the room a thread
// keeps must not spoil the next ones.
TEST_F(LoggerTest, AnEntryWrittenWhileAnotherIsWrittenLeavesTheOuterLineWhole) {
  auto outer = Make();
  auto out = std::make_shared<testing::StringWriter>();
  outer->SetOutput(out);
  outer->AddHook(std::make_shared<nestingHook>(fileOnly("inner")));
  const std::string huge(100 << 10, 'x');
  for (const std::string& message : {std::string("first"), huge, std::string("after")}) {
    ComponentLogger(outer, {{"component", "c"}}).Info(message);
  }
  const std::string program = program_invocation_short_name;
  const std::string path = *hostLogDir() + "/" + program + ".log";
  auto fileLines = lines(path);
  if (auto f = Open(*hostLogDir(), program); f.ok()) (*f)->Close().IgnoreError();
  const std::string label = "\\[" + program + R"(\.c\] )";
  auto outLines = base::Split(out->out, "\n");
  ASSERT_EQ(outLines.size(), 4u);
  EXPECT_THAT(outLines[0], MatchesRegex(kTime + label + "first"));
  EXPECT_THAT(outLines[1], MatchesRegex(kTime + label + "x+"));
  EXPECT_EQ(outLines[1].size() - outLines[1].find(" x"), huge.size() + 1);
  EXPECT_THAT(outLines[2], MatchesRegex(kTime + label + "after"));
  EXPECT_EQ(base::Join(fileLines, "\n") + "\n", out->out);
  EXPECT_THAT(lines(logPath("inner")),
              ElementsAre(MatchesRegex(kTime + " seen 5 bytes"), MatchesRegex(kTime + " seen 102400 bytes"),
                          MatchesRegex(kTime + " seen 5 bytes")));
}

// Counts the entries it is given.
class countingHook : public Hook {
 public:
  std::vector<Level> Levels() override { return {Level::Info}; }
  base::Error Fire(const Entry&) override {
    ++count;
    return {};
  }
  std::atomic<int> count{0};
};

// A line of parts reads as the line of their joined text, whichever way it goes: straight to the
// file, held for the next line, or the whole way through a hook.
TEST_F(LoggerTest, ALineOfPartsReadsAsTheLineOfItsJoinedText) {
  struct Case {
    std::string joined;
    std::function<void(const ComponentLogger&, base::Time, bool hold)> parts;
  };
  const Case cases[] = {
      {"(abc) backend S<-C cli GET /ping",
       [](auto& log, auto t, bool hold) { log.InfoParts(t, {"(", "abc", ") ", "backend", " S<-C ", "cli", " GET /ping"}, hold); }},
      {"", [](auto& log, auto t, bool hold) { log.InfoParts(t, {}, hold); }},
      {"x", [](auto& log, auto t, bool hold) { log.InfoParts(t, {"", "x", ""}, hold); }},
      {"ends its line\n", [](auto& log, auto t, bool hold) { log.InfoParts(t, {"ends its line", "\n"}, hold); }},
      // What is redacted or starts a stack may stand across the parts.
      {"from C:\\Users\\alice\\x", [](auto& log, auto t, bool hold) { log.InfoParts(t, {"from C:\\Us", "ers\\alice\\x"}, hold); }},
      {"get https://u:p@e.com/?token=1",
       [](auto& log, auto t, bool hold) { log.InfoParts(t, {"get https:", "//u:p@e.com/?to", "ken=1"}, hold); }},
      {"boom[[STACK]]a/a.cpp:3 F()\\n",
       [](auto& log, auto t, bool hold) { log.InfoParts(t, {"boom[[STA", "CK]]a/a.cpp:3 F()\\n"}, hold); }},
  };
  const base::Time t = base::FromUnixNano(1714557600123456789);
  int n = 0;
  for (bool viaHook : {false, true}) {
    for (bool hold : {false, true}) {
      SCOPED_TRACE(base::Sprintf("hook %v, held %v", viaHook, hold));
      const std::string partsName = "parts" + std::to_string(n), joinedName = "joined" + std::to_string(n++);
      const ComponentLogger parts = fileOnly(partsName), joined = fileOnly(joinedName);
      if (viaHook) parts.logger().AddHook(std::make_shared<countingHook>());
      parts.WithTime(t).Info("opens the file");
      joined.WithTime(t).Info("opens the file");
      for (const auto& c : cases) {
        c.parts(parts, t, hold);
        joined.WithTime(t).Info(c.joined);
      }
      parts.WithTime(t).Info("end");
      joined.WithTime(t).Info("end");
      const std::string want = read(logPath(joinedName));
      EXPECT_THAT(want, HasSubstr("<HOME>"));
      EXPECT_EQ(read(logPath(partsName)), want);
    }
  }
}

TEST_F(LoggerTest, SettingsChangeWhileOtherThreadsLog) {
  auto shared = std::make_shared<Logger>();
  shared->SetFormatter(std::make_shared<desktopFormatter>("", false, FileTimeLayout));
  auto first = std::make_shared<testing::StringWriter>();
  shared->SetOutput(first);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      ComponentLogger log(shared);
      ++started;
      for (int i = 0; i < kLines; ++i) log.Infof("writer %d line %d", t, i);
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  auto hook = std::make_shared<countingHook>();
  shared->AddHook(hook);
  auto second = std::make_shared<testing::StringWriter>();
  shared->SetOutput(second);
  for (auto& w : writers) w.join();
  // An entry that read the settings before the output changed still went to the first one.
  EXPECT_GE(hook->count.load(), static_cast<int>(base::Split(second->out, "\n").size()) - 1);
  auto all = base::Split(first->out + second->out, "\n");
  ASSERT_EQ(all.size(), size_t{kThreads * kLines + 1});
  all.pop_back();
  for (const auto& line : all) ASSERT_THAT(line, MatchesRegex(kTime + " writer [0-3] line [0-9]+"));
}

// Lines that need neither an error text nor a stack go to the file without an entry: they read
// as those that go through it, reach an output that shares the file's formatter once, and
// reach a hook added later.
TEST_F(LoggerTest, LinesWrittenStraightToTheFileReadAsTheOthers) {
  auto made = Make();
  auto out = std::make_shared<testing::StringWriter>();
  made->SetOutput(out);
  made->SetLevel(Level::Debug);
  const ComponentLogger log(made, {{"component", "c"}});
  log.Info("opens the file");
  log.Info("straight");
  log.WithError(base::Error::New("boom")).Warn("with an error");
  log.Debugf("from C:\\Users\\alice over https://u:p@e.com/?token=%d", 1);
  log.Warn("a stack follows[[STACK]]a/a.cpp:3 F()\\n");
  auto hook = std::make_shared<countingHook>();
  made->AddHook(hook);
  log.Info("seen by the hook too");
  const std::string program = program_invocation_short_name;
  const std::string path = *hostLogDir() + "/" + program + ".log";
  auto fileLines = lines(path);
  if (auto f = Open(*hostLogDir(), program); f.ok()) (*f)->Close().IgnoreError();
  const std::string label = "\\[" + program + R"(\.c\])";
  EXPECT_THAT(fileLines,
              ElementsAre(MatchesRegex(kTime + label + " opens the file"), MatchesRegex(kTime + label + " straight"),
                          MatchesRegex(kTime + label + R"(\[W\] with an error: boom)"),
                          MatchesRegex(kTime + label + R"(\[D\] from <HOME> over https://USERINFO@e\.com/\?token=REDACTED)"),
                          MatchesRegex(kTime + label + R"(\[W\] a stack follows)"), MatchesRegex(R"(\[a/a\.cpp:3 F\(\))"), "[",
                          MatchesRegex(kTime + label + " seen by the hook too")));
  EXPECT_EQ(base::Join(fileLines, "\n") + "\n", out->out);
  EXPECT_EQ(hook->count.load(), 1);
}

// Nothing of a line is held back in the process once its call has returned: a kill right
// after the last call leaves every line, whole, in the file.
TEST_F(LoggerTest, LinesWrittenBeforeAKillAreInTheFile) {
  constexpr int kLines = 200;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = MakeFileOnly(dir_.path(), "killed");
    for (int i = 0; i < kLines; ++i) log.Infof("line %d", i);
    ::kill(::getpid(), SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto got = lines(logPath("killed"));
  ASSERT_EQ(got.size(), size_t{kLines});
  for (int i = 0; i < kLines; ++i) EXPECT_THAT(got[i], MatchesRegex(kTime + " line " + std::to_string(i)));
}

// Keeps each write apart, to show which lines went together.
class chunkWriter : public Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    std::lock_guard lock(m_);
    chunks_.emplace_back(p);
    return {p.size(), {}};
  }
  // The messages of each write so far, each write's lines in order.
  std::vector<std::vector<std::string>> Messages() {
    std::lock_guard lock(m_);
    std::vector<std::vector<std::string>> out;
    for (const auto& chunk : chunks_) {
      auto& lines = out.emplace_back();
      for (auto& line : base::Split(chunk, "\n")) {
        if (line.empty()) continue;
        const size_t blank = line.find("] ");
        lines.push_back(blank == std::string::npos ? line : line.substr(blank + 2));
      }
    }
    return out;
  }
  bool Holds(std::string_view part) {
    std::lock_guard lock(m_);
    return std::any_of(chunks_.begin(), chunks_.end(), [&](const std::string& c) { return base::Contains(c, part); });
  }

 private:
  std::mutex m_;
  std::vector<std::string> chunks_;
};

// Waits, with a generous limit, for the condition.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What out received: the lines in this order, and these writes when the line after the held one
// came within the bound.
void expectWrites(chunkWriter& out, const std::vector<std::string>& order,
                  const std::vector<std::vector<std::string>>& joined, bool inTime) {
  const auto writes = out.Messages();
  std::vector<std::string> seen;
  for (const auto& w : writes) seen.insert(seen.end(), w.begin(), w.end());
  EXPECT_EQ(seen, order);
  if (inTime) {
    EXPECT_EQ(writes, joined);
  }
}

// A held line and the thread's next line: one write when they go the same way within the bound,
// else the held line first, alone, and never into another file.
TEST_F(LoggerTest, AHeldLineGoesWithTheThreadsNextLineOrAheadOfIt) {
  using Writes = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::function<void(const ComponentLogger& log, const ComponentLogger& other)> next;
    Writes joined;  // what the output received when the next line came within the bound
    std::vector<std::string> order;  // what it received in any case, in this order
  };
  const Case cases[] = {
      {"a plain line joins it", [](auto& log, auto&) { log.Info("answer"); }, {{"arrival", "answer"}}, {"arrival", "answer"}},
      {"a line with an error goes the whole way, after it",
       [](auto& log, auto&) { log.WithError(base::Error::New("boom")).Warn("failed"); },
       {{"arrival"}, {"failed: boom"}},
       {"arrival", "failed: boom"}},
      {"a line of another file goes after it and leaves it in its own",
       [](auto& log, auto& other) {
         other.Info("elsewhere");
         log.Info("answer");
       },
       {{"arrival"}, {"answer"}},
       {"arrival", "answer"}},
      {"a second held line goes after it and joins the next",
       [](auto& log, auto&) {
         log.InfofHeld("second %d", 2);
         log.Info("answer");
       },
       {{"arrival"}, {"second 2", "answer"}},
       {"arrival", "second 2", "answer"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output writes the file's lines, as standard error does in the product.
    auto made = Make();
    made->SetOutput(Discard());
    const ComponentLogger log(made);
    log.Info("opens the file");
    auto out = std::make_shared<chunkWriter>();
    made->SetOutput(out);
    const std::string otherName = "other" + std::to_string(n++);
    const ComponentLogger other = fileOnly(otherName);
    other.Info("opens the other file");
    const auto start = std::chrono::steady_clock::now();
    log.InfofHeld("%s", "arrival");
    c.next(log, other);
    const bool inTime = std::chrono::steady_clock::now() - start < ComponentLogger::kHoldBound;
    expectWrites(*out, c.order, c.joined, inTime);
    EXPECT_FALSE(base::Contains(read(logPath(otherName)), "arrival"));
  }
}

// Where the output is all there is (a program in the VM, whose output is its log), a held line
// and its thread's next one are one write to it; a held line that nothing follows reaches it
// at its bound. Where the output has a form of its own beside the file's (corehost's console),
// nothing is held: each line is its own write, in order.
TEST_F(LoggerTest, AHeldLineJoinsTheNextInAnOutputThatIsTheWholeLog) {
  struct Case {
    const char* name;
    bool withFile;  // a file hook beside an output of the console form
    bool followed;  // a plain line of the thread comes next
    std::vector<std::vector<std::string>> joined;  // the writes when it came within the bound
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"output only, answered", false, true, {{"arrival", "answer"}}, {"arrival", "answer"}},
      {"output only, nothing follows", false, false, {{"arrival"}}, {"arrival"}},
      {"beside a file, in a form of its own", true, true, {{"arrival"}, {"answer"}}, {"arrival", "answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As corehost sets its logger up, and as a program in the VM has it.
    auto made = c.withFile ? Make() : std::make_shared<Logger>();
    made->SetFormatter(std::make_shared<desktopFormatter>(c.withFile ? "main" : "init", false,
                                                          c.withFile ? ConsoleTimeLayout : FileTimeLayout));
    auto out = std::make_shared<chunkWriter>();
    made->SetOutput(out);
    const ComponentLogger log(made);
    const auto start = std::chrono::steady_clock::now();
    log.InfofHeld("%s", "arrival");
    if (c.followed) log.Info("answer");
    const bool inTime = std::chrono::steady_clock::now() - start < ComponentLogger::kHoldBound;
    ASSERT_TRUE(eventually([&] { return out->Holds(c.order.back()); }));
    expectWrites(*out, c.order, c.joined, inTime);
  }
}

// A held line that no line of its thread follows still reaches the file: at its bound, when its
// thread ends, when its logger ends.
TEST_F(LoggerTest, AHeldLineThatNothingFollowsIsWritten) {
  struct Case {
    const char* name;
    bool onAThreadThatEnds;  // else on the test's, which goes on
    bool loggerEnds;
    bool waits;  // for the bound: the file has the line eventually, else at once
    bool answeredBefore = false;  // lines held and joined just before keep the timer set
  };
  const Case cases[] = {
      {"its bound passes", false, false, true},
      {"its bound passes while earlier lines keep the timer set", false, false, true, true},
      {"its thread ends", true, false, false},
      {"its logger ends", false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ends" + std::to_string(n++);
    std::optional<ComponentLogger> log = fileOnly(name);
    log->Info("opens the file");
    for (int i = 0; c.answeredBefore && i < 50; ++i) {
      log->InfofHeld("arrival %d", i);
      log->Infof("answer %d", i);
      std::this_thread::sleep_for(ComponentLogger::kHoldBound / 10);  // spread over bounds, not a wait for anything
    }
    if (c.onAThreadThatEnds) {
      std::thread([&] { log->InfofHeld("%s", "held"); }).join();
    } else {
      log->InfofHeld("%s", "held");
    }
    if (c.loggerEnds) log.reset();  // its only owner
    auto has = [&] { return base::Contains(read(logPath(name)), "held"); };
    if (c.waits) {
      EXPECT_TRUE(eventually(has));
    } else {
      EXPECT_TRUE(has());
    }
    auto written = lines(logPath(name));
    if (c.answeredBefore) {
      ASSERT_EQ(written.size(), 102u);
      written.erase(written.begin() + 1, written.begin() + 101);
    }
    EXPECT_THAT(written, ElementsAre(HasSubstr("opens the file"), HasSubstr(" held")));
  }
}

// A child forked after the process loop was made has that loop without its threads: it writes a
// line it would hold at once, not at a bound that no timer there reaches.
TEST_F(LoggerTest, AChildForkedAfterTheLoopWasMadeWritesWhatItWouldHold) {
  // The loop's threads start with its first registration.
  std::atomic<bool> fired{false};
  auto once = base::EventLoop::Process().At("before the fork", std::chrono::steady_clock::now(), [&] { fired = true; });
  ASSERT_TRUE(eventually([&] { return fired.load(); }));
  ASSERT_TRUE(base::EventLoop::ProcessMade());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = MakeFileOnly(dir_.path(), "forked");
    log.Info("opens the file");
    log.InfofHeld("%s", "arrival");
    for (;;) ::pause();
  }
  const bool written = eventually([&] { return base::Contains(read(logPath("forked")), "arrival"); });
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(written) << "the held line never reached the file";
}

// The per-thread sequence "t<t> n<i> arrival", "t<t> n<i> answer", ... of a file's lines: fails
// on a line out of its thread's order; gives each thread's last line as (i, answered).
std::vector<std::pair<int, bool>> requestLines(const std::vector<std::string>& fileLines, int threads) {
  std::vector<std::pair<int, bool>> last(threads, {-1, true});
  for (const auto& line : fileLines) {
    int t = -1, i = -1;
    char what[16] = {};
    const size_t at = line.find("] t");
    if (at == std::string::npos) continue;  // the line that opened the file
    EXPECT_EQ(std::sscanf(line.c_str() + at + 2, "t%d n%d %15s", &t, &i, what), 3) << line;
    if (t < 0 || t >= threads) {
      ADD_FAILURE() << line;
      continue;
    }
    const bool answer = std::string_view(what) == "answer";
    auto& [n, answered] = last[t];
    if (answer) {
      EXPECT_TRUE(n == i && !answered) << "an answer without its arrival just before it: " << line;
    } else {
      EXPECT_TRUE(n == i - 1 && answered) << "an arrival out of order: " << line;
    }
    last[t] = {i, answer};
  }
  return last;
}

// Threads that each log the arrival (held) and answer lines of their requests, with handle(t, i)
// between the two and done[t] set to i once the answer line is written; returns once all end.
void serveRequests(const ComponentLogger& log, int threads, int requests, const std::function<void(int, int)>& handle,
                   std::atomic<int>* done = nullptr) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < requests; ++i) {
        log.InfofHeld("t%d n%05d arrival", t, i);
        handle(t, i);
        log.Infof("t%d n%05d answer", t, i);
        if (done) done[t].store(i, std::memory_order_release);
      }
    });
  }
  for (auto& th : running) th.join();
}

// Requests whose handlers sometimes outlast the bound, on several threads at once: the flusher
// and the threads' next lines take the held lines between them, and each thread's lines keep
// their order with none lost or doubled.
TEST_F(LoggerTest, HeldLinesKeepEachThreadsOrderWhileTheirBoundsPass) {
  constexpr int kThreads = 8, kRequests = 300;
  auto log = fileOnly("order");
  log.Info("opens the file");
  serveRequests(log, kThreads, kRequests, [](int, int i) {
    // A slow handler, up to twice the bound.
    if (i % 3 == 0) std::this_thread::sleep_for(ComponentLogger::kHoldBound * (i % 7) / 3);
  });
  for (const auto& [i, answered] : requestLines(lines(logPath("order")), kThreads)) {
    EXPECT_EQ(i, kRequests - 1);
    EXPECT_TRUE(answered);
  }
  // The same where the output is the whole log, as in the VM.
  auto made = std::make_shared<Logger>();
  made->SetFormatter(std::make_shared<desktopFormatter>("init", false, FileTimeLayout));
  auto out = std::make_shared<testing::StringWriter>();
  made->SetOutput(out);
  serveRequests(ComponentLogger(made), kThreads, kRequests, [](int, int i) {
    if (i % 3 == 0) std::this_thread::sleep_for(ComponentLogger::kHoldBound * (i % 7) / 3);
  });
  made.reset();  // what it still holds is written as it ends
  for (const auto& [i, answered] : requestLines(base::Split(out->out, "\n"), kThreads)) {
    EXPECT_EQ(i, kRequests - 1);
    EXPECT_TRUE(answered);
  }
}

// A process killed while it serves keeps both lines of every request whose answer line was
// written, and the arrival line of every request that was still running past the bound.
TEST_F(LoggerTest, AKilledProcessKeepsTheLinesOfAnsweredRequestsAndTheArrivalsOfOlderOnes) {
  constexpr int kThreads = 8, kHung = 4, kRequests = 1000, kHangAt = 20;
  // Per thread, the last request whose answer line was written, or the one that hangs.
  auto* done = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>) * kThreads, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(done, MAP_FAILED);
  for (int t = 0; t < kThreads; ++t) new (&done[t]) std::atomic<int>(-1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = MakeFileOnly(dir_.path(), "killed");
    log.Info("opens the file");
    serveRequests(
        log, kThreads, kRequests,
        [&](int t, int i) {
          if (t < kHung && i == kHangAt) {
            done[t].store(i, std::memory_order_release);
            for (;;) ::pause();  // a handler that never answers
          }
        },
        done);
    for (;;) ::pause();
  }
  // Killed once every hung request's arrival is in the file, while the others may still serve.
  auto ready = [&] {
    int answered = 0;
    for (int t = kHung; t < kThreads; ++t) answered += done[t].load(std::memory_order_acquire) + 1;
    if (answered < (kThreads - kHung) * kRequests / 4) return false;
    const std::string file = read(logPath("killed"));
    for (int t = 0; t < kHung; ++t) {
      if (!base::Contains(file, base::Sprintf("t%d n%05d arrival", t, kHangAt))) return false;
    }
    return true;
  };
  const bool arrived = eventually(ready);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  EXPECT_TRUE(arrived) << "the arrival lines of the hung requests never reached the file";
  const auto last = requestLines(lines(logPath("killed")), kThreads);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    if (t < kHung) {
      EXPECT_EQ(last[t], std::make_pair(kHangAt, false));
    } else if (last[t].second) {
      EXPECT_GE(last[t].first, done[t].load()) << "answered requests lost their lines";
    } else {
      // Killed while its next request's arrival line was held, or just after it.
      EXPECT_GE(last[t].first, done[t].load() + 1);
    }
  }
  ::munmap(done, sizeof(std::atomic<int>) * kThreads);
}

TEST(IsClosedTest, ClosedFilesAndConnections) {
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"closed file", base::NewPathError("read", "/f", base::ErrFileClosed), true},
      {"wrapped closed file", base::Wrap(base::NewPathError("read", "/f", base::ErrFileClosed), "copying"), true},
      {"path error mentioning a closed connection",
       base::NewPathError("read", "/f", base::Error::New("close tcp: use of closed network connection")), false},
      {"closed connection", base::Error::New("close tcp 127.0.0.1:80: use of closed network connection"), true},
      {"other", base::Error::New("use of closed network connection"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsClosed(c.err), c.want) << c.name;
  }
}

TEST_F(LoggerTest, MaybeWarnAndClose) {
  struct closer {
    base::Error err;
    base::Error Close() { return err; }
  };
  auto log = fileOnly("ignored");
  MaybeWarn(log, base::Error());
  MaybeWarn(log, base::NewPathError("close", "/f", base::ErrFileClosed));
  MaybeWarn(log, base::Error::New("first"));
  closer quiet{base::Error()};
  Close(log, quiet);
  auto loud = std::make_shared<closer>(closer{base::Error::New("second")});
  Close(log, loud);
  EXPECT_THAT(lines(logPath("ignored")), ElementsAre(MatchesRegex(kTime + R"(\[W\] ignored error: first)"),
                                                     MatchesRegex(kTime + R"(\[W\] ignored error: second)")));
}

}  // namespace
}  // namespace norvak::logger
