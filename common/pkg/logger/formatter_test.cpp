/*
 * Compares the formatter's log lines byte for byte with expected text, then checks the time
 * layouts and the helpers that shorten stack paths and quote source lines. Entries share one fixed
 * time, so whole lines can be compared, and a made-up identity is installed before the formatter
 * tests run, since redaction depends on it. Lines built in place are compared with those of Bytes,
 * whose own text a separate table pins down. Fatal lines carry a real stack, so they are checked
 * by their shape and by what must be absent. The source quoting tests read small files written to
 * a temporary tree.
 */
#include "common/pkg/logger/formatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "common/pkg/logger/stacks.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "platform/env_testing.h"

namespace stackcaller {
// Formats a fatal entry from outside the logger, so that this frame is one the line keeps.
[[gnu::noinline]] std::string FormatFatalHere(const norvak::logger::desktopFormatter& f,
                                              const norvak::logger::Entry& e) {
  // The tests live in norvak::logger, whose frames the fatal test expects to be dropped. This
  // function therefore has to stay outside that namespace and must not be inlined, or no frame
  // with a predictable name would be left to look for.
  return f.Bytes(e);
}
}  // namespace stackcaller

namespace norvak::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 2024-05-01T10:00:00.12Z
const base::Time kTime = base::FromUnixNano(1714557600120000000);
// All nine fraction digits are written: .12 s becomes .120000000, with its zeros kept.
const std::string kFileTime = "[2024-05-01T10:00:00.120000000Z]";

Entry entry(Level level, std::string message, Fields fields = {}) {
  return Entry{level, kTime, std::move(message), std::move(fields)};
}

// Drops the terminal colour sequences, which appear only when standard output is a terminal.
std::string withoutColours(std::string s) {
  // Cuts from the escape character through the next 'm': in "\x1b[31mW" the 'm' is at 4, so 5
  // characters go and "W" stays. It relies on every sequence ending in 'm', as colour sequences
  // do.
  for (size_t pos; (pos = s.find("\x1b[")) != std::string::npos;) s.erase(pos, s.find('m', pos) - pos + 1);
  return s;
}

// An error that recorded where it was made.
class tracedError : public base::ErrorImpl, public StackCarrier {
 public:
  // The expected line for this error is "init failed" without ": traced failure": for an error
  // that carries frames, the frames are written in place of its text.
  std::string Message() const override { return "traced failure"; }
  // The first frame has a path already relative to the tree, and the second one that must be cut
  // to "common/cmd/corehost/main.cpp". The last two must not appear: the expected stack ends with
  // main, so what follows the C library's start frame is left out too.
  std::vector<base::StackFrame> Frames() const override {
    return {{"norvak::paths::Init()", "common/pkg/paths/paths.cpp", 10},
            {"main", "/home/dev/orlumo/common/cmd/corehost/main.cpp", 3},
            {"__libc_start_call_main", "", 0},
            {"after", "x.cpp", 1}};
  }
};

class FormatterTest : public ::testing::Test {
 protected:
  // The first value is what the expected lines show as <USER>, the third what they show as <HOME>:
  // "C:\Users\alice\x" becomes "<HOME>\x".
  void SetUp() override { obfuscate::SetIdentityForTesting({"CORP\\alice", "", "C:\\Users\\alice", "", ""}); }
  desktopFormatter file_{"corehost.exe", false, FileTimeLayout};
};

TEST_F(FormatterTest, FileLines) {
  struct Case {
    std::string name;
    desktopFormatter formatter;
    Entry entry;
    std::string want;
  };
  // In the escaped stack row the message holds a backslash and a letter, not real breaks. After
  // the marker, "\n" and "\t" turn into a line feed and a tab, each resulting line gets its "[",
  // and the path is cut to "base/b.cpp:3". The closing quote is dropped, which leaves a bare "[".
  // The text before the marker is still redacted.
  const Case cases[] = {
      {"info has no tag", file_, entry(Level::Info, "started", {{"component", "engine"}}),
       kFileTime + "[corehost.exe.engine] started\n"},
      {"no name, no second bracket", desktopFormatter("", false, FileTimeLayout),
       entry(Level::Warn, "careful", {{"component", "engine"}}), kFileTime + "[W] careful\n"},
      {"tags", file_, entry(Level::Debug, "d"), kFileTime + "[corehost.exe][D] d\n"},
      {"trace tag", file_, entry(Level::Trace, "t"), kFileTime + "[corehost.exe][T] t\n"},
      {"error field", file_, entry(Level::Error, "saving", {{"error", base::Error::New("disk full")}}),
       kFileTime + "[corehost.exe][E] saving: disk full\n"},
      // Error texts often quote what failed: they are redacted like messages.
      {"error field is redacted", file_,
       entry(Level::Error, "fetch for CORP\\alice",
             {{"error", base::Error::New(R"(Get "https://u:p@e.com/?token=1": refused)")}}),
       kFileTime + R"([corehost.exe][E] fetch for <USER>: Get "https://USERINFO@e.com/?token=REDACTED": refused)"
                   "\n"},
      {"an empty error is no error", file_, entry(Level::Warn, "w", {{"error", base::Error()}}),
       kFileTime + "[corehost.exe][W] w\n"},
      {"message redacted", file_, entry(Level::Info, "reading C:\\Users\\alice\\x"),
       kFileTime + "[corehost.exe] reading <HOME>\\x\n"},
      {"line feed not doubled", file_, entry(Level::Info, "done\n"), kFileTime + "[corehost.exe] done\n"},
      {"empty message", file_, entry(Level::Info, ""), kFileTime + "[corehost.exe] \n"},
      {"component that is not a string", file_, entry(Level::Info, "m", {{"component", 3}}),
       kFileTime + "[corehost.exe] m\n"},
      {"escaped stack after the marker", file_,
       entry(Level::Warn,
             "(1) api S->C POST /x: boom CORP\\alice[[STACK]]common/pkg/a/a.cpp:12 norvak::a::F()\\n"
             "\\t/home/dev/orlumo/base/b.cpp:3 G()\\n\"\n"),
       kFileTime + "[corehost.exe][W] (1) api S->C POST /x: boom <USER>\n"
                   "[common/pkg/a/a.cpp:12 norvak::a::F()\n"
                   "[\tbase/b.cpp:3 G()\n"
                   "[\n"},
      {"traced error", file_,
       entry(Level::Error, "init failed", {{"error", base::Error(std::make_shared<tracedError>())}}),
       kFileTime + "[corehost.exe][E] init failed\n"
                   "[norvak::paths::Init()\n[\tcommon/pkg/paths/paths.cpp:10\n"
                   "[main()\n[\tcommon/cmd/corehost/main.cpp:3\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.formatter.Bytes(c.entry), c.want) << c.name;
  }
}

// The line made in place for a common entry is Append's, byte for byte; any other entry is
// left to Append. One room serves every line, shorter ones after longer ones.
TEST_F(FormatterTest, InPlaceFileLinesAreAppendsLines) {
  struct Case {
    std::string name;
    desktopFormatter formatter;
    Entry entry;
    // Whether PlainFileLine is to make the line itself; false means it must give 0.
    bool inPlace;
  };
  const std::string longText(300, 'x');
  // The long row has to stay first: room starts empty, must grow for it, and then holds leftovers
  // behind the shorter lines. The last row shows that a formatter without tty is still refused
  // when its time layout is not FileTimeLayout.
  const Case cases[] = {
      {"long message", file_, entry(Level::Info, longText, {{"component", "engine"}}), true},
      {"component", file_, entry(Level::Info, "started", {{"component", "engine"}}), true},
      {"no name", desktopFormatter("", false, FileTimeLayout),
       entry(Level::Warn, "careful", {{"component", "engine"}}), true},
      {"every mild level's tag", file_, entry(Level::Debug, "d"), true},
      {"trace", file_, entry(Level::Trace, "t"), true},
      {"error level", file_, entry(Level::Error, "e", {{"bold", true}}), true},
      {"an empty error is no error", file_, entry(Level::Warn, "w", {{"error", base::Error()}}), true},
      {"home redacted", file_, entry(Level::Info, "reading C:\\Users\\alice\\x"), true},
      {"URL redacted", file_, entry(Level::Info, "fetching https://u:p@e.com/?token=1 now"), true},
      {"line feed not doubled", file_, entry(Level::Info, "done\n"), true},
      {"empty message", file_, entry(Level::Info, ""), true},
      {"component that is not a string", file_, entry(Level::Info, "m", {{"component", 3}}), true},
      {"error field", file_, entry(Level::Error, "saving", {{"error", base::Error::New("disk full")}}), false},
      {"stack marker", file_, entry(Level::Warn, "boom[[STACK]]a/a.cpp:12 F()\\n"), false},
      {"fatal", file_, entry(Level::Fatal, "bye"), false},
      {"panic", file_, entry(Level::Panic, "bye"), false},
      {"console form", desktopFormatter("main", true, ConsoleTimeLayout), entry(Level::Info, "m"), false},
      {"another time layout", desktopFormatter("main", false, ConsoleTimeLayout), entry(Level::Info, "m"), false},
  };
  std::string room;
  for (const auto& c : cases) {
    // The logger keeps entries whose fields hold an error from PlainFileLine.
    const bool holdsError = desktopFormatter::HoldsError(c.entry.data);
    // PlainFileLine receives the label but not the fields, so it cannot notice an error among
    // them; the caller has to ask HoldsError first. The string from FileLabel lives until this
    // whole expression ends, long enough for the view passed on.
    const size_t size = holdsError ? 0
                                   : c.formatter.PlainFileLine(room, c.entry.level, c.entry.time,
                                                               c.formatter.FileLabel(c.entry.data), c.entry.message);
    EXPECT_EQ(size != 0, c.inPlace) << c.name;
    if (size != 0) {
      // Only the first size bytes belong to this line, because room is not shrunk. The
      // 300-character row makes a line of 355 bytes; the next one takes 62, and the rest of room
      // is stale.
      EXPECT_EQ(room.substr(0, size), c.formatter.Bytes(c.entry)) << c.name;
    }
  }
}

TEST(TimeLayoutTest, MatchesTheFullFormatting) {
  const int64_t second = 1714557600000000000;
  // The times move within one second, on to 10:00:01.5, back to 09:59:59.999999999 and then to the
  // epoch, so that a layout reusing text from an earlier call would show up.
  for (int64_t ns : {second, second + 1, second + 999999999, second + 1500000000, second - 1, int64_t{0}}) {
    const base::Time t = base::FromUnixNano(ns);
    EXPECT_EQ(FileTimeLayout(t), base::FormatRFC3339NanoFixed(t)) << ns;
    EXPECT_EQ(ConsoleTimeLayout(t), base::FormatClockNanoFixed(t)) << ns;
  }
}

TEST_F(FormatterTest, ConsoleLines) {
  desktopFormatter console("main", true, ConsoleTimeLayout);
  // The console form neither redacts the home folder nor splits at the stack marker. "main.engine"
  // has 11 characters and gets 11 spaces to reach the width of 22.
  EXPECT_EQ(withoutColours(console.Bytes(entry(Level::Warn, "C:\\Users\\alice[[STACK]]x", {{"component", "engine"}}))),
            "[10:00:00.120000000Z][main.engine           ][W] C:\\Users\\alice[[STACK]]x\r\n");
  // An error field adds nothing to a console line, whereas the file form would append ": e".
  EXPECT_EQ(withoutColours(console.Bytes(entry(Level::Error, "m", {{"error", base::Error::New("e")}}))),
            "[10:00:00.120000000Z][main                  ][E] m\r\n");
  // A label longer than the width is never cut.
  desktopFormatter longName("a-rather-long-program-name", true, ConsoleTimeLayout);
  EXPECT_EQ(withoutColours(longName.Bytes(entry(Level::Info, "m"))),
            "[10:00:00.120000000Z][a-rather-long-program-name] m\r\n");
  // A fatal console line has no stack either.
  EXPECT_EQ(withoutColours(console.Bytes(entry(Level::Fatal, "bye"))),
            "[10:00:00.120000000Z][main                  ][F] bye\r\n");
}

TEST_F(FormatterTest, FatalLinesCarryTheCallersStack) {
  const std::string line = stackcaller::FormatFatalHere(file_, entry(Level::Fatal, "giving up"));
  // An assertion that ends the test, because the loop below depends on the first line feed.
  // Without one, find gives npos, npos + 1 wraps to 0, and the header would be checked as if it
  // were stack.
  ASSERT_THAT(line, ::testing::StartsWith(kFileTime + "[corehost.exe][F] giving up\n["));
  EXPECT_THAT(line, HasSubstr("[stackcaller::FormatFatalHere"));
  for (const std::string& l : base::Split(line.substr(line.find('\n') + 1), "\n")) {
    // The text ends in a line feed, so splitting can give an empty last piece, which has no front
    // character to look at.
    if (l.empty()) continue;
    EXPECT_EQ(l.front(), '[') << l;
    for (const char* noise : {"[running]", "norvak::logger::", "common/pkg/logger", "testing::", "boost::stacktrace"}) {
      EXPECT_THAT(l, Not(HasSubstr(noise)));
    }
  }
  // Below fatal, no stack.
  EXPECT_EQ(file_.Bytes(entry(Level::Error, "e")), kFileTime + "[corehost.exe][E] e\n");
}

class CodeSourceSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders come first, since opening an ofstream does not create them. Each stream is a
    // temporary, so its file is written out and closed by the end of its statement.
    std::filesystem::create_directories(root_.Join("src"));
    std::filesystem::create_directories(root_.Join("vendor/lib"));
    std::ofstream(root_.Join("src/a.cpp")) << "l1\nl2\nl3\nl4\nl5\nl6\nl7\n";
    std::ofstream(root_.Join("b.cs")) << "b1\nb2\nb3\nb4\nb5\n";
    // Stored only below vendor, so the row asking for "lib/v.cpp" passes only if that folder is
    // searched as well.
    std::ofstream(root_.Join("vendor/lib/v.cpp")) << "v1\nv2\n";
  }
  platform::testing::TempDir root_;
};

TEST_F(CodeSourceSectionTest, SourceLinesAroundTheReportedLine) {
  const std::string end = "[------------------\n";
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"\tsrc/a.cpp:1", "[\n[+-->l1\n[+   l2\n[+   l3\n" + end},
      {"\tsrc/a.cpp:4 +0x1f", "[\n[+   l2\n[+   l3\n[+-->l4\n[+   l5\n[+   l6\n" + end},
      {"\tsrc/a.cpp:7", "[\n[+   l5\n[+   l6\n[+-->l7\n" + end},
      {"   at Foo.Bar() in C:\\w\\orlumo\\b.cs:line 3", "[\n[+   b1\n[+   b2\n[+-->b3\n[+   b4\n[+   b5\n" + end},
      {"lib/v.cpp:2", "[\n[+   v1\n[+-->v2\n" + end},
      {"\tsrc/missing.cpp:2", ""},
      {"\tsrc/a.cpp:x", ""},
      {"no line number", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeSourceSection(c.line, root_.path()), c.want) << c.line;
  }
  // Without a source root there is no section, even for a path that exists in the tree.
  EXPECT_EQ(codeSourceSection("\tsrc/a.cpp:1", ""), "");
  EXPECT_EQ(sanitizeStackFromMarker("src/a.cpp:2", root_.path()),
            "[src/a.cpp:2\n[\n[+   l1\n[+-->l2\n[+   l3\n[+   l4\n" + end);
}

TEST(SanitizeStackPathTest, ShortensPathsBelowTheSourceTree) {
  // Everything through the "orlumo" folder is cut while the leading tab, which marks a location
  // line, is kept.
  EXPECT_EQ(sanitizeStackPath("\t/home/dev/orlumo/common/x.cpp:5"), "\tcommon/x.cpp:5");
  EXPECT_EQ(sanitizeStackPath("/home/dev/orlumo/common/x.cpp:5"), "common/x.cpp:5");
  EXPECT_EQ(sanitizeStackPath("/orlumo/common/x.cpp:5"), "common/x.cpp:5");
  // A path without that folder comes back unchanged, so shortening an already short path does no
  // harm.
  EXPECT_EQ(sanitizeStackPath("\tcommon/x.cpp:5"), "\tcommon/x.cpp:5");
}

}  // namespace
}  // namespace norvak::logger
