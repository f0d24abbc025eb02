/*
 * Tests the displays with scripted status records at fixed times. record builds a response and
 * turns it into a SolveStatus; scriptedBuild strings six of them into one build, which the plain
 * and terminal tests compare with exact or leading text. Some tests go through NewDisplay and
 * UpdateFrom with a filled, closed queue, while others call init, update and done themselves under
 * a limiter that doesn't hold them back. The rest check the trace helpers and the colour settings
 * directly.
 */
#include "buildengine/util/progress/progressui/progressui.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "buildengine/util/progress/progressui/progressui_testing.h"
#include "buildengine/util/progress/progressui/trace.h"

namespace norvak::buildengine::util::progress::progressui {
namespace {

// Collects the output in memory. Fd() stays at the inherited -1, so "auto" falls back to plain and
// "tty" fails.
class stringWriter final : public Writer {
 public:
  void Write(std::string_view data) override { out += data; }
  std::string out;
};

// Seconds after 2026-01-01T00:00:00Z, the start time the JSON test expects; at(0.5) is 500000000
// ns later. Fixed times keep durations in the output exact.
base::Time at(double seconds) {
  return base::FromUnixNano(1767225600LL * 1000000000LL + static_cast<int64_t>(seconds * 1e9));
}

// Splits nanoseconds into the two protobuf fields. Times from at() with seconds of 0 or more lie
// after 1970, so the remainder is never negative.
void setTime(google::protobuf::Timestamp* ts, base::Time t) {
  int64_t ns = base::UnixNano(t);
  ts->set_seconds(ns / 1000000000);
  ts->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

// One status response being scripted.
struct record {
  // Public, so tests can set fields that the chained methods don't cover, such as warning ranges.
  client::controlpb::StatusResponse r;
  // A time left out stays unset in the message, which differs from time 0. Calling this twice with
  // one digest adds two entries, as when a step is reported again.
  record& vertex(const std::string& dgst, const std::string& name, std::optional<double> started,
                 std::optional<double> completed = std::nullopt, bool cached = false, const std::string& err = "") {
    auto* v = r.add_vertexes();
    v->set_digest(dgst);
    v->set_name(name);
    if (started) setTime(v->mutable_started(), at(*started));
    if (completed) setTime(v->mutable_completed(), at(*completed));
    v->set_cached(cached);
    v->set_error(err);
    return *this;
  }
  // ts is the moment of the report, started and completed the span of the work itself; without
  // completed the status is still open.
  record& status(const std::string& dgst, const std::string& id, int64_t current, int64_t total, double started,
                 double ts, std::optional<double> completed = std::nullopt) {
    auto* s = r.add_statuses();
    s->set_vertex(dgst);
    s->set_id(id);
    s->set_current(current);
    s->set_total(total);
    setTime(s->mutable_started(), at(started));
    setTime(s->mutable_timestamp(), at(ts));
    if (completed) setTime(s->mutable_completed(), at(*completed));
    return *this;
  }
  // data goes in as given, newline included. Text without a final newline is how the tests make an
  // unfinished line.
  record& log(const std::string& dgst, int64_t stream, const std::string& data, double ts) {
    auto* l = r.add_logs();
    l->set_vertex(dgst);
    l->set_stream(stream);
    l->set_msg(data);
    setTime(l->mutable_timestamp(), at(ts));
    return *this;
  }
  record& warning(const std::string& dgst, const std::string& text) {
    auto* w = r.add_warnings();
    w->set_vertex(dgst);
    w->set_short_(text);
    return *this;
  }
  // Copies r, so a record can be extended and finished again without changing the statuses handed
  // out before.
  std::shared_ptr<const client::SolveStatus> done() const {
    return std::make_shared<const client::SolveStatus>(
        client::NewSolveStatus(std::make_shared<const client::controlpb::StatusResponse>(r)));
  }
};

// A build with a cached step, one with a progress counter, logs in two streams and a warning
// that another step interrupts, a failed step and a cancelled one.
std::vector<std::shared_ptr<const client::SolveStatus>> scriptedBuild() {
  // The order matters to the expected texts. The step sha256:c stays open across records 2 to 5,
  // sha256:f finishes in between, and record 5 ends sha256:c and sha256:d together. The tab in
  // "RUN\tmake" stays in plain output and shows as a space on the terminal.
  return {
      record().vertex("sha256:a", "[internal] load definition", 0, 0.3).vertex("sha256:b", "FROM base", 0.1, 0.1, true).done(),
      record()
          .vertex("sha256:c", "RUN\tmake", 0.5)
          .status("sha256:c", "fetch", 500000, 1000000, 0.5, 0.6)
          .warning("sha256:c", "deprecated flag")
          .done(),
      record().log("sha256:c", 1, "compiling a\n", 1.0).vertex("sha256:f", "COPY . /src", 1.1, 1.3).done(),
      record().log("sha256:c", 2, "compiling b\n", 1.2).done(),
      record()
          .vertex("sha256:d", "RUN test", 2, 3, false, "process \"test\" did not complete successfully: exit code: 1")
          .log("sha256:d", 1, "FAIL x\n", 2.5)
          .status("sha256:c", "fetch", 1000000, 1000000, 0.5, 0.9, 0.9)
          .vertex("sha256:c", "RUN\tmake", 0.5, 4)
          .done(),
      record().vertex("sha256:e", "RUN slow", 2, 2.5, false, "context canceled").done(),
  };
}

TEST(Display, ModesAndTheirErrors) {
  auto w = std::make_shared<stringWriter>();
  // "" and "auto" succeed here because the writer has no descriptor and they fall back to plain.
  for (const char* mode : {"", "auto", "plain", "quiet", "rawjson"}) EXPECT_TRUE(NewDisplay(w, mode).ok()) << mode;
  // Mode names are matched exactly, so upper case is an unknown mode.
  auto upper = NewDisplay(w, "TTY");
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().Message(), "invalid progress mode TTY");
  auto notFile = NewDisplay(w, "tty");
  ASSERT_FALSE(notFile.ok());
  EXPECT_EQ(notFile.error().Message(), "failed to get console: output is not a file");
  // A pipe has a valid descriptor but isn't a terminal, so this reaches the second check in
  // consoleFromWriter. Only the prefix is compared, as the rest is the system's own error text.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto pipeOut = NewDisplay(std::make_shared<FdWriter>(fds[1]), "tty");
  ASSERT_FALSE(pipeOut.ok());
  EXPECT_TRUE(pipeOut.error().Message().starts_with("failed to get console: ")) << pipeOut.error().Message();
  close(fds[0]);
  close(fds[1]);
}

TEST(Display, UpdateFromReturnsWarningsOrTheCause) {
  auto w = std::make_shared<stringWriter>();
  // Closed before anything was sent: UpdateFrom returns at once with an empty list and no error.
  StatusQueue closed;
  closed.Close();
  auto none = NewDisplay(w, "quiet")->UpdateFrom(base::Context::Background(), closed);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  for (const char* mode : {"quiet", "rawjson", "plain"}) {
    // Room for all seven records, so the sends finish before anyone reads. Closing the queue lets
    // UpdateFrom return once it has drained it.
    StatusQueue ch(16);
    for (const auto& s : scriptedBuild()) ASSERT_FALSE(ch.Send(s));
    ASSERT_FALSE(ch.Send(record().warning("sha256:a", "second").done()));
    ch.Close();
    auto got = NewDisplay(w, mode)->UpdateFrom(base::Context::Background(), ch);
    ASSERT_TRUE(got.ok());
    // One warning comes from the script and one from the extra record, in the order sent. The mode
    // must not change what is returned.
    ASSERT_EQ(got->size(), 2u) << mode;
    EXPECT_EQ((*got)[0].VertexWarning->Short, "deprecated flag");
    EXPECT_EQ((*got)[1].VertexWarning->Short, "second");
  }

  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  // Never fed or closed, so the cancel from the other thread is the only way out. The error must
  // be the cause given there, not a general message about cancellation.
  StatusQueue open;
  std::thread stopper([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel(base::Error::New("build abandoned"));
  });
  auto cancelled = NewDisplay(w, "plain")->UpdateFrom(ctx, open);
  // Joined before the assertions, since a failed one returns early and destroying a joinable
  // thread ends the program.
  stopper.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(), "build abandoned");
}

// Every record printed as it comes: the limiter always has a token.
std::string plainOf(const std::vector<std::shared_ptr<const client::SolveStatus>>& records, const displayOpts& o = {}) {
  // Drives the display by hand in the order UpdateFrom uses: init, the updates, done. Without the
  // queue no tick can add output, so the text is the same on each run.
  auto w = std::make_shared<stringWriter>();
  auto d = newPlainDisplay(w, o);
  limiter always(std::chrono::nanoseconds(1));
  d->init(&always);
  for (const auto& r : records) d->update(*r);
  d->done();
  return w->out;
}

TEST(Plain, NumberedStepLog) {
  displayOpts o;
  o.textDesc = "builder default";
  // FROM base comes first because it stopped at 0.1, before the other step's 0.3. COPY interrupts
  // RUN make, hence "#3 ..." and a second header. RUN make then ends before RUN test, though it
  // stopped later, because it is the current step. Log times count from the step's start: 1.0 less
  // 0.5 gives 0.500. The error summary repeats the failed step's log and leaves out the cancelled
  // step.
  EXPECT_EQ(plainOf(scriptedBuild(), o),
            "#0 builder default\n"
            "\n"
            "#1 FROM base\n"
            "#1 CACHED\n"
            "\n"
            "#2 [internal] load definition\n"
            "#2 DONE 0.3s\n"
            "\n"
            "#3 RUN\tmake\n"
            "#3 fetch 500.00kB / 1.00MB 0.1s\n"
            "#3 WARN: deprecated flag\n"
            "#3 ...\n"
            "\n"
            "#4 COPY . /src\n"
            "#4 DONE 0.2s\n"
            "\n"
            "#3 RUN\tmake\n"
            "#3 0.500 compiling a\n"
            "#3 0.700 compiling b\n"
            "#3 fetch 1.00MB / 1.00MB 0.4s done\n"
            "#3 DONE 3.5s\n"
            "\n"
            "#5 RUN test\n"
            "#5 0.500 FAIL x\n"
            "#5 ERROR: process \"test\" did not complete successfully: exit code: 1\n"
            "\n"
            "#6 RUN slow\n"
            "#6 CANCELED\n"
            "------\n"
            " > RUN test:\n"
            "#5 0.500 FAIL x\n"
            "------\n");
}

TEST(Plain, PartialLinesAndLongNames) {
  // A line without its newline is continued without a prefix by the next record.
  auto out = plainOf({record().vertex("sha256:a", "step", 0).log("sha256:a", 1, "a\nb", 0.25).done(),
                      record().log("sha256:a", 1, "c\n", 0.5).vertex("sha256:a", "step", 0, 1).done()});
  // "c" joins the line begun by "b" and the line keeps its first time, 0.250, though the second
  // piece came at 0.5.
  EXPECT_EQ(out, "#1 step\n#1 0.250 a\n#1 0.250 bc\n#1 DONE 1.0s\n");

  std::string name(80, 'n');
  // Set only for one run and removed before the checks, so the last expectation sees the full
  // 80-character name and later tests are not affected.
  setenv("PROGRESS_NO_TRUNC", "0", 1);
  auto cut = plainOf({record().vertex("sha256:a", name, 0, 1).done()});
  unsetenv("PROGRESS_NO_TRUNC");
  EXPECT_EQ(cut, "#1 " + std::string(72, 'n') + "...\n#1 DONE 1.0s\n");
  EXPECT_EQ(plainOf({record().vertex("sha256:a", name, 0, 1).done()}), "#1 " + name + "\n#1 DONE 1.0s\n");
}

TEST(RawJSON, OneLinePerRecord) {
  StatusQueue ch(4);
  ASSERT_FALSE(ch.Send(record()
                           .vertex("sha256:a", "<b>&", 0, 1.5, true)
                           .status("sha256:a", "fetch", 10, 0, 0, 0.5)
                           .log("sha256:a", 2, "hi\n", 1)
                           .warning("sha256:a", "w")
                           .done()));
  // Without times only digest and name remain in the JSON, and the three other lists are absent.
  ASSERT_FALSE(ch.Send(record().vertex("sha256:b", "x", std::nullopt).done()));
  record located;
  // Level, source info and ranges have no chained method, so they are set on the message itself.
  auto* lw = located.r.add_warnings();
  lw->set_vertex("sha256:b");
  lw->set_level(1);
  lw->mutable_info()->set_filename("Containerfile");
  lw->mutable_info()->set_data("FROM x");
  auto* r = lw->add_ranges();
  // The start has a line but no character, so only "line" is expected for it; the end has both.
  r->mutable_start()->set_line(3);
  r->mutable_end()->set_line(3);
  r->mutable_end()->set_character(7);
  ASSERT_FALSE(ch.Send(located.done()));
  ch.Close();
  auto w = std::make_shared<stringWriter>();
  ASSERT_TRUE(NewDisplay(w, "rawjson")->UpdateFrom(base::Context::Background(), ch).ok());
  EXPECT_EQ(w->out,
            "{\"vertexes\":[{\"digest\":\"sha256:a\",\"name\":\"\\u003cb\\u003e\\u0026\",\"started\":\"2026-01-01T00:00:00Z\","
            "\"completed\":\"2026-01-01T00:00:01.5Z\",\"cached\":true}],"
            "\"statuses\":[{\"id\":\"fetch\",\"vertex\":\"sha256:a\",\"current\":10,\"timestamp\":\"2026-01-01T00:00:00.5Z\","
            "\"started\":\"2026-01-01T00:00:00Z\"}],"
            "\"logs\":[{\"vertex\":\"sha256:a\",\"stream\":2,\"data\":\"aGkK\",\"timestamp\":\"2026-01-01T00:00:01Z\"}],"
            "\"warnings\":[{\"vertex\":\"sha256:a\",\"short\":\"dw==\"}]}\n"
            "{\"vertexes\":[{\"digest\":\"sha256:b\",\"name\":\"x\"}]}\n"
            "{\"warnings\":[{\"vertex\":\"sha256:b\",\"level\":1,\"sourceInfo\":{\"filename\":\"Containerfile\",\"data\":\"RlJPTSB4\"},"
            "\"range\":[{\"start\":{\"line\":3},\"end\":{\"line\":3,\"character\":7}}]}]}\n");
}

TEST(Trace, IntervalsLogsAndGroups) {
  // An interval without a stop is still running. The input may be out of order, as in the third
  // case; in the last one the interval without a start is dropped and the two separate ones stay
  // apart.
  struct tc {
    std::vector<interval> in;
    std::vector<interval> want;
  } cases[] = {
      {{}, {}},
      {{{at(0), at(1)}, {at(1), at(2)}}, {{at(0), at(2)}}},                    // touching
      {{{at(2), at(3)}, {at(0), std::nullopt}}, {{at(0), std::nullopt}}},        // an open one swallows the rest
      {{{at(0), at(1)}, {at(0.5), std::nullopt}}, {{at(0), std::nullopt}}},      // overlapping an open one
      {{{at(0), at(1)}, {at(3), at(4)}, {std::nullopt, at(5)}}, {{at(0), at(1)}, {at(3), at(4)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeIntervals(c.in), c.want);

  // The second result tells whether the text ended in a newline. An empty first line is kept as a
  // piece, and empty text counts as not ended.
  auto [pieces, ended] = split("\nx");
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"", "x"}));
  EXPECT_FALSE(ended);
  EXPECT_FALSE(split("").second);
  // Short times keep three decimals, while 123.46 s is rounded to one. Sizes use decimal units:
  // 1536000 bytes are 1.536 MB, shown as 1.54MB.
  EXPECT_EQ(logTime(std::chrono::milliseconds(1234)), "1.234");
  EXPECT_EQ(logTime(std::chrono::milliseconds(123460)), "123.5");
  EXPECT_EQ(byteSize(999), "999B");
  EXPECT_EQ(byteSize(1536000), "1.54MB");

  trace t(nullptr, false);
  t.update(*record().vertex("sha256:a", "a", 0).done(), 80);
  // A repeat of the step without a start time must not replace the name already stored.
  t.update(*record().vertex("sha256:a", "again", std::nullopt).done(), 80);
  EXPECT_EQ(t.byDigest.at("sha256:a")->Vertex.Name, "a");
  // Two edge cases in one record: an empty message still leaves the step with an unfinished line,
  // and a log for an unknown step must be passed over without failing.
  t.update(*record().log("sha256:a", 1, "", 0).log("sha256:nowhere", 1, "x", 0).done(), 80);
  EXPECT_TRUE(t.byDigest.at("sha256:a")->logsPartial);

  // Weak members keep their group hidden until one of them fails.
  record g;
  // Adds a finished step and attaches the group to the entry just added, the last one. g keeps
  // growing, so each later done() also sends the earlier members again.
  auto addMember = [&g](const std::string& dgst, bool weak, const std::string& err, bool cached) {
    g.vertex(dgst, dgst, 0, 1, cached, err);
    auto* pg = g.r.mutable_vertexes(g.r.vertexes_size() - 1)->mutable_progressgroup();
    pg->set_id("group");
    pg->set_name("pulling");
    pg->set_weak(weak);
  };
  addMember("sha256:m1", true, "", true);
  trace tg(nullptr, false);
  tg.update(*g.done(), 80);
  // The group is stored under its own id as if it were a step. The pointer is kept and compared at
  // the end, so the trace must go on using the same object.
  vertex* gv = tg.byDigest.at("group");
  EXPECT_TRUE(gv->hidden);
  EXPECT_TRUE(gv->Vertex.Cached);
  // One member that wasn't cached and failed must show the group, clear its Cached flag and pass
  // on its error.
  addMember("sha256:m2", true, "failed", false);
  tg.update(*g.done(), 80);
  // The same record once more: the group must still be listed a single time.
  tg.update(*g.done(), 80);
  EXPECT_FALSE(gv->hidden);
  EXPECT_FALSE(gv->Vertex.Cached);
  EXPECT_EQ(gv->Vertex.Error, "failed");
  ASSERT_EQ(tg.vertexes.size(), 1u);
  EXPECT_EQ(tg.vertexes[0], gv);
}

TEST(Colors, StartUpSettings) {
  // The expected colours run in the order run, cancel, error, warning. An RGB value maps to the
  // 256-colour cube as 16 + 36r + 6g + b, with levels 0 to 5: 255,0,0 gives 16 + 180 = 196,
  // 0,0,255 gives 16 + 5 = 21, and 255,165,0 with green at level 3 gives 214. In "bad fields
  // skipped" only the last field, cancel=blue, takes effect. NO_COLOR also leaves the log line
  // count at its default.
  struct tc {
    const char* name;
    std::map<std::string, std::string> env;
    std::string run, cancel, error, warning;
    int lines;
  } cases[] = {
      {"defaults", {}, "\x1b[36m", "\x1b[33m", "\x1b[31m", "\x1b[33m", 6},
      {"names and rgb", {{"CRAFTMILL_COLORS", "run=green:error=255,0,0"}}, "\x1b[32m", "\x1b[33m", "\x1b[38;5;196m", "\x1b[33m", 6},
      {"case-blind", {{"CRAFTMILL_COLORS", "RUN=Light-Blue:warning=255,165,0"}}, "\x1b[94m", "\x1b[33m", "\x1b[31m", "\x1b[38;5;214m", 6},
      {"bad fields skipped",
       {{"CRAFTMILL_COLORS", "error=255, 0, 0:warning=1,2:cancel=300,0,0:a=b=c:run=nocolour:colour=red:cancel=blue"}},
       "\x1b[36m", "\x1b[34m", "\x1b[31m", "\x1b[33m", 6},
      {"quoted field", {{"CRAFTMILL_COLORS", "\"run=0,0,255\""}}, "\x1b[38;5;21m", "\x1b[33m", "\x1b[31m", "\x1b[33m", 6},
      {"empty", {{"CRAFTMILL_COLORS", ""}}, "\x1b[36m", "\x1b[33m", "\x1b[31m", "\x1b[33m", 6},
      {"log lines", {{"CRAFTMILL_TTY_LOG_LINES", "12"}}, "\x1b[36m", "\x1b[33m", "\x1b[31m", "\x1b[33m", 12},
      {"bad log lines", {{"CRAFTMILL_TTY_LOG_LINES", "-3"}}, "\x1b[36m", "\x1b[33m", "\x1b[31m", "\x1b[33m", 6},
      {"no colour", {{"NO_COLOR", "1"}, {"CRAFTMILL_COLORS", "run=green"}, {"CRAFTMILL_TTY_LOG_LINES", "12"}}, "", "", "", "", 6},
  };
  for (const auto& c : cases) {
    // Stands in for the environment, so the process's own variables play no part. nullopt means
    // unset, which differs from a variable set to empty text.
    auto s = readTermSettings([&c](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.colorRun, c.run) << c.name;
    EXPECT_EQ(s.colorCancel, c.cancel) << c.name;
    EXPECT_EQ(s.colorError, c.error) << c.name;
    EXPECT_EQ(s.colorWarning, c.warning) << c.name;
    EXPECT_EQ(s.termHeightInitial, c.lines) << c.name;
  }
}

// What a terminal of cols by rows shows after the display drew the scripted build on it.
std::vector<std::string> terminalAfter(int cols, int rows) {
  // Declared first so that it outlives the display writing to it and can still be read after the
  // last drawing.
  testing::PseudoTerminal pty(cols, rows);
  EXPECT_TRUE(pty.Ok());
  auto d = NewDisplay(pty.Output(), "tty");
  EXPECT_TRUE(d.ok());
  StatusQueue ch(16);
  for (const auto& s : scriptedBuild()) EXPECT_FALSE(ch.Send(s));
  // With every record queued and the queue closed, UpdateFrom runs through without waiting, and
  // the screen holds the final state.
  ch.Close();
  EXPECT_TRUE(d->UpdateFrom(base::Context::Background(), ch).ok());
  return pty.Screen();
}

TEST(Terminal, DrawnInPlaceAndReadBack) {
  auto wide = terminalAfter(80, 24);
  // The first drawing starts a line below the cursor.
  ASSERT_GE(wide.size(), 13u);
  EXPECT_EQ(wide[0], "");
  EXPECT_TRUE(wide[1].starts_with("[+] Building ")) << wide[1];
  // Six steps in all. The cached, failed and cancelled ones count as finished too.
  EXPECT_TRUE(wide[1].ends_with("(6/6) FINISHED")) << wide[1];
  // Rows start at index 2, under the blank line and the header. Only their beginnings are
  // compared, because a timer follows on the right.
  const char* want[] = {" => [internal] load definition", " => CACHED FROM base", " => RUN make", " => => fetch 1.00MB / 1.00MB",
                        " => WARN: deprecated flag", " => COPY . /src", " => ERROR RUN test", " => CANCELED RUN slow"};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_TRUE(wide[2 + i].starts_with(want[i])) << i << ": " << wide[2 + i];
  EXPECT_TRUE(wide[2].ends_with(" 0.3s")) << wide[2];
  EXPECT_TRUE(wide[4].ends_with(" 3.5s")) << wide[4];
  // The timer ends a line one column short of the right edge.
  EXPECT_EQ(wide[2].size(), 79u);
  // The block was redrawn over itself: nothing of it repeats below, only the summary follows.
  EXPECT_EQ(wide[10], "------");
  // Unlike the plain display's summary, this one has no "#5" before the log line.
  EXPECT_EQ(wide[11], " > RUN test:");
  EXPECT_EQ(wide[12], "0.500 FAIL x");

  // A narrow terminal cuts names to what is left beside the timer; the final block and the
  // summary scroll the small screen.
  auto narrow = terminalAfter(30, 12);
  // Looks for whole rows anywhere on the screen, since scrolling moves them. Both timed rows are
  // 29 wide, one less than the 30 columns: the warning is cut to 23 characters, then come two
  // spaces and the 4 of "3.5s".
  auto has = [&narrow](const std::string& row) { return std::find(narrow.begin(), narrow.end(), row) != narrow.end(); };
  EXPECT_TRUE(has(" => RUN make             3.5s"));
  EXPECT_TRUE(has(" => WARN: deprecated fl  3.5s"));
  EXPECT_TRUE(has(" > RUN test:"));
}

TEST(Terminal, TheBusiestRunningStepShowsItsLogWindow) {
  testing::PseudoTerminal pty(80, 24);
  ASSERT_TRUE(pty.Ok());
  // Made directly, without NewDisplay, so the test can supply its own limiter. done() is not
  // called, and the screen is read while both steps are still running.
  auto d = newConsoleDisplay(pty.Output(), displayOpts{"Building", "", ""});
  limiter always(std::chrono::nanoseconds(1));
  d->init(&always);
  d->update(*record().vertex("sha256:quiet", "RUN sleep", 0).done());
  // This log output is what makes the second step the busier one, so the window belongs under it.
  d->update(*record().vertex("sha256:busy", "RUN make", 0).log("sha256:busy", 1, "compiling a\ncompiling b\n", 0.5).done());
  auto rows = pty.Screen();
  // A window of the step's last lines under it, faint; the quiet step gets none.
  ASSERT_GE(rows.size(), 6u);
  EXPECT_TRUE(rows[2].starts_with(" => RUN sleep")) << rows[2];
  EXPECT_TRUE(rows[3].starts_with(" => RUN make")) << rows[3];
  EXPECT_EQ(rows[4], " => => # compiling a");
  EXPECT_EQ(rows[5], " => => # compiling b");
  EXPECT_EQ(rows[6], "");
  // Screen() gives plain text, so the faint attribute is looked for in the captured bytes.
  EXPECT_NE(pty.Captured().find("\x1b[2m => => # compiling a"), std::string::npos);
}

}  // namespace
}  // namespace norvak::buildengine::util::progress::progressui
