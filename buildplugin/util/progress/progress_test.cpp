/*
 * Exercises the printer against the real progress display and the decorating writers against
 * in-memory recorders. Several printer tests send scriptedBoot through a chain of writers, call
 * Wait so that the drawing is over, and only then read the collected text. Others look at the
 * cycle itself: cancellation, pausing, and process log lines held back during a drawing. The
 * environment variable and the process logger's output belong to the whole process, so the tests
 * that change them set them back.
 */
#include "buildplugin/util/progress/progress.h"

#include <stdlib.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/writer.h"

namespace norvak::buildplugin::util::progress {
namespace {

// The display task writes here while the test thread may be reading, so both sides take the mutex
// and get returns a copy.
class stringOut final : public progressui::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard held(mu);
    out += data;
  }
  std::string get() {
    std::lock_guard held(mu);
    return out;
  }
  std::mutex mu;
  std::string out;
};

// Keeps every record written to it.
class recorder final : public Writer {
 public:
  void ClearLogSource(LogSource) override {}
  bool ValidateLogSource(const std::string&, LogSource) override { return true; }
  // Needs no lock, because the writer tests write from their own thread only.
  void Write(StatusPtr st) override { got.push_back(std::move(st)); }
  void WriteBuildRef(const std::string&, const std::string&) override {}
  // Holds the very pointers it was handed, so a test can tell a forwarded record from a copied
  // one.
  std::vector<StatusPtr> got;
};

// Sets a variable for one scope and puts the former state back at its end. A null value removes
// the variable, while an empty string sets it to empty, which is a case of its own in the mode
// test.
class envVar {
 public:
  envVar(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the setenv or unsetenv that follows may invalidate the
    // pointer getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~envVar() {
    // No old value means the variable was absent, so it is removed again and not left behind as an
    // empty one.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A driver's boot as the container driver reports it: a step with a sub-step, a log line and,
// for a failure, the error text.
base::Error scriptedBoot(Writer& w, bool fail) {
  return Wrap("[internal] booting craftmill", LoggerOf(w), [&](SubLogger& sl) -> base::Error {
    auto err = sl.Wrap("pulling image tavro/craftmill", [] { return base::Error(); });
    sl.Log(1, "starting\n");
    // The returned error becomes the text of the completed vertex as well as the result of
    // scriptedBoot.
    if (fail) return base::Error::New("container exited");
    return err;
  });
}

TEST(PrinterTest, ModesAndTheEnvironment) {
  struct Case {
    const char* mode;
    const char* env;  // CRAFTMILL_PROGRESS; none: unset
    bool drawn;
  } cases[] = {
      {"auto", "plain", true},   {"auto", "quiet", false}, {"quiet", "plain", false},
      {"plain", "quiet", true},  {"auto", "", true},       {"", "quiet", true},  // only "auto" itself gives way
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " with " + (c.env ? c.env : "(unset)"));
    // Must precede NewPrinter, which reads the variable once while choosing the mode. Declared
    // inside the loop, it is undone before the next case.
    envVar env("CRAFTMILL_PROGRESS", c.env);
    auto out = std::make_shared<stringOut>();
    auto p = NewPrinter(base::Context::Background(), out, c.mode);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // With force set, "[internal] booting craftmill" should reach the display as "[node1 internal]
    // booting craftmill".
    auto w = WithPrefix(*p, "node1", true);
    EXPECT_FALSE(scriptedBoot(*w, false));
    // Closes the queue and waits for the drawing to end, so the text read below is complete.
    EXPECT_FALSE((*p)->Wait());
    if (c.drawn) {
      EXPECT_NE(out->get().find("[node1 internal] booting craftmill"), std::string::npos) << out->get();
      EXPECT_NE(out->get().find("DONE"), std::string::npos) << out->get();
    } else {
      // A quiet display still has to take each record, or scriptedBoot would have blocked in
      // Write; it just draws nothing.
      EXPECT_EQ(out->get(), "");
    }
  }
}

TEST(PrinterTest, FailedStepShowsItsError) {
  envVar env("CRAFTMILL_PROGRESS", nullptr);
  auto out = std::make_shared<stringOut>();
  auto p = NewPrinter(base::Context::Background(), out, "plain");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The time writer sees each record first and passes it to the prefix writer, which leaves names
  // alone because force is false.
  auto w = ResetTime(WithPrefix(*p, "node1", false));
  base::Error err = scriptedBoot(*w, true);
  EXPECT_EQ(err.Message(), "container exited");
  // A failed step is ordinary content to draw, so the drawing itself ends without an error.
  EXPECT_FALSE((*p)->Wait());
  const std::string text = out->get();
  EXPECT_NE(text.find("[internal] booting craftmill"), std::string::npos) << text;
  EXPECT_EQ(text.find("[node1"), std::string::npos) << text;
  EXPECT_NE(text.find("container exited"), std::string::npos) << text;
  EXPECT_NE(text.find("starting"), std::string::npos) << text;
}

TEST(PrinterTest, InvalidModeStartsNothing) {
  envVar env("CRAFTMILL_PROGRESS", nullptr);
  auto p = NewPrinter(base::Context::Background(), std::make_shared<stringOut>(), "fancy");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "invalid progress mode fancy");
  // A mode from the environment is judged the same way.
  envVar bad("CRAFTMILL_PROGRESS", "fancy");
  // The inner guard is destroyed first, which leaves the variable unset again, and the outer one
  // then restores what was there before the test.
  EXPECT_FALSE(NewPrinter(base::Context::Background(), std::make_shared<stringOut>(), "auto").ok());
}

TEST(PrinterTest, WaitTwiceAndIsDoneAndContextEnd) {
  auto p = NewPrinter(base::Context::Background(), std::make_shared<stringOut>(), "quiet");
  ASSERT_TRUE(p.ok());
  // Nothing has closed the queue or ended the context yet, so the first cycle is still drawing.
  EXPECT_FALSE((*p)->IsDone());
  EXPECT_FALSE((*p)->Wait());
  EXPECT_TRUE((*p)->IsDone());
  // done_ stays true after a cycle, so a repeated Wait returns at once with the same result.
  EXPECT_FALSE((*p)->Wait());

  // A context that ends while drawing ends the cycle with its cause, and a later write does not hang.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = NewPrinter(ctx, std::make_shared<stringOut>(), "plain");
  ASSERT_TRUE(q.ok());
  cancel();
  // The cycle ends by itself once it sees the context end; a Wait before that would close the
  // cycle's queue first, and the display would end with no error.
  ASSERT_TRUE(testmain::WaitUntil([&] { return (*q)->IsDone(); }, std::chrono::seconds(30)));
  auto first = (*q)->Wait();
  EXPECT_TRUE(base::Is(first, base::ErrCanceled)) << first.Message();
  (*q)->Write(std::make_shared<client::SolveStatus>());
  // The late write finds a closed queue and does not touch the stored error, so the second Wait
  // repeats the first one's message.
  EXPECT_EQ((*q)->Wait().Message(), first.Message());
}

TEST(PrinterTest, PauseAndUnpauseStartAnotherCycle) {
  auto out = std::make_shared<stringOut>();
  auto p = NewPrinter(base::Context::Background(), out, "plain");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(scriptedBoot(**p, false));
  // Ends the first cycle but keeps the display task parked; a plain Wait here would let the task
  // end, and no second cycle could follow.
  EXPECT_FALSE((*p)->Pause());
  EXPECT_TRUE((*p)->IsDone());
  (*p)->Unpause();
  // Unpause returns only after the task has reset done_ for the second cycle, so this cannot still
  // see the first cycle's true.
  EXPECT_FALSE((*p)->IsDone());
  EXPECT_FALSE(Wrap("second step", LoggerOf(**p), [](SubLogger&) { return base::Error(); }));
  EXPECT_FALSE((*p)->Wait());
  // Both cycles draw on the same output, since the second display is built on the writer given to
  // NewPrinter.
  EXPECT_NE(out->get().find("second step"), std::string::npos) << out->get();
}

TEST(PrinterTest, LogSourcesAndBuildRefs) {
  auto p = NewPrinter(base::Context::Background(), std::make_shared<stringOut>(), "quiet");
  ASSERT_TRUE(p.ok());
  // Only the addresses matter: they stand for two different log sources.
  int a = 0, b = 0;
  EXPECT_TRUE((*p)->ValidateLogSource("sha256:1", &a));
  EXPECT_TRUE((*p)->ValidateLogSource("sha256:1", &a));
  // The first source to name a digest holds it, so another source is refused until that claim is
  // cleared.
  EXPECT_FALSE((*p)->ValidateLogSource("sha256:1", &b));
  (*p)->ClearLogSource(&a);
  EXPECT_TRUE((*p)->ValidateLogSource("sha256:1", &b));
  // Nothing has been written yet, which is reported as no map at all and not as an empty one.
  EXPECT_FALSE((*p)->BuildRefs());
  (*p)->WriteBuildRef("default", "ref1");
  (*p)->WriteBuildRef("default", "ref2");
  ASSERT_TRUE((*p)->BuildRefs());
  // A later ref for the same target replaces the earlier one.
  EXPECT_EQ((*p)->BuildRefs()->at("default"), "ref2");
  EXPECT_FALSE((*p)->Wait());
}

// Captures what the process logger writes to its output.
class capture final : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    std::lock_guard held(mu);
    out += p;
    // Reports the full length and no error, so the logger takes the line as completely written.
    return {p.size(), {}};
  }
  std::string get() {
    std::lock_guard held(mu);
    return out;
  }
  std::mutex mu;
  std::string out;
};

TEST(PrinterTest, LogLinesAreHeldWhileDrawing) {
  auto& lg = *logger::ProcessLogger();
  auto cap = std::make_shared<capture>();
  // Installed before the printer starts, so that this is the output the printer holds back and
  // later gives back.
  lg.SetOutput(cap);
  logger::ComponentLogger log(logger::ProcessLogger());
  {
    // The printer lives in an inner block so that its task has been joined before the logger's
    // output is changed below.
    auto p = NewPrinter(base::Context::Background(), std::make_shared<stringOut>(), "quiet");
    ASSERT_TRUE(p.ok());
    log.Info("first held line");
    log.Info("second held line");
    EXPECT_EQ(cap->get(), "");
    EXPECT_FALSE((*p)->Wait());
    // The display task releases the held lines before it marks the cycle done, so they are here as
    // soon as Wait returns, with no polling.
    const std::string held = cap->get();
    const auto first = held.find("first held line"), second = held.find("second held line");
    ASSERT_NE(first, std::string::npos) << held;
    ASSERT_NE(second, std::string::npos) << held;
    EXPECT_LT(first, second);
    log.Info("after the drawing");
    EXPECT_NE(cap->get().find("after the drawing"), std::string::npos);
    // The holding writer is gone again: a process that boots often keeps one output.
    EXPECT_EQ(lg.GetOutput(), cap);
  }
  // The logger is shared by the whole process, so later tests must not go on writing into this
  // capture.
  lg.SetOutput(logger::Stderr());
}

TEST(WriterTest, PrefixNames) {
  struct Case {
    bool force;
    std::string name, group, wantName, wantGroup;
  } cases[] = {
      {false, "[internal] x", "g", "[internal] x", "g"},
      {true, "[internal] x", "[internal] g", "[p internal] x", "[p internal] g"},
      {true, "y", "", "[p] y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<recorder>();
    auto resp = std::make_shared<client::controlpb::StatusResponse>();
    auto* v = resp->add_vertexes();
    v->set_digest("sha256:1");
    v->set_name(c.name);
    // The message field is created only for a named group; with an empty one the vertex must keep
    // a null group through the prefixing.
    if (!c.group.empty()) v->mutable_progressgroup()->set_name(c.group);
    auto st = std::make_shared<client::SolveStatus>(client::NewSolveStatus(resp));
    // The prefix writer edits the record it receives, so the recorder gets the same record with
    // new names.
    WithPrefix(rec, "p", c.force)->Write(st);
    ASSERT_EQ(rec->got.size(), 1u);
    const auto& got = *rec->got[0]->Vertexes[0];
    EXPECT_EQ(got.Name, c.wantName);
    if (c.group.empty()) {
      EXPECT_EQ(got.ProgressGroup, nullptr);
    } else {
      ASSERT_NE(got.ProgressGroup, nullptr);
      EXPECT_EQ(got.ProgressGroup->name(), c.wantGroup);
      resp.reset();  // the renamed group outlives everyone else's hold on the response
      st.reset();
      // The renamed group is a copy owned through the record's source, so it is still readable
      // with the test's own pointers gone.
      EXPECT_EQ(rec->got[0]->Vertexes[0]->ProgressGroup->name(), c.wantGroup);
    }
  }
}

TEST(WriterTest, ResetTimeShiftsFromTheFirstStartedRecord) {
  auto rec = std::make_shared<recorder>();
  auto w = ResetTime(rec);
  // Read just after the writer took its own time, so the two differ by very little; the 200 ms
  // tolerance below absorbs the gap.
  const base::Time made = base::Now();
  const base::Time t0 = made - std::chrono::hours(5);

  auto unstarted = std::make_shared<client::SolveStatus>();
  unstarted->Vertexes.push_back(std::make_shared<client::Vertex>(client::Vertex{.Digest = "a", .Name = "a"}));
  // No vertex here has started, so there is no shift to compute yet and the writer must not fix
  // one.
  w->Write(unstarted);

  auto first = std::make_shared<client::SolveStatus>();
  // Started an hour before c, which is last and so sets the shift: t0 minus made is -5h, and
  // subtracting that moves b from six hours ago to one hour ago.
  first->Vertexes.push_back(std::make_shared<client::Vertex>(client::Vertex{.Digest = "b", .Started = t0 - std::chrono::hours(1)}));
  first->Vertexes.push_back(std::make_shared<client::Vertex>(
      client::Vertex{.Digest = "c", .Started = t0, .Completed = t0 + std::chrono::seconds(3)}));
  first->Statuses.push_back(std::make_shared<client::VertexStatus>(
      client::VertexStatus{.ID = "s", .Timestamp = t0 + std::chrono::seconds(1), .Started = t0}));
  first->Logs.push_back(std::make_shared<client::VertexLog>(client::VertexLog{.Timestamp = t0 + std::chrono::seconds(2)}));
  auto warn = std::make_shared<client::VertexWarning>();
  first->Warnings.push_back(warn);
  w->Write(first);

  ASSERT_EQ(rec->got.size(), 2u);
  EXPECT_EQ(rec->got[0], unstarted);  // forwarded unchanged
  const auto& out = *rec->got[1];
  EXPECT_NE(rec->got[1], first);
  // The last started vertex of the first record sets the shift: c starts when the writer was made.
  const auto near = [&](base::Time got, base::Time want) {
    EXPECT_LT(std::chrono::abs(got - want), std::chrono::milliseconds(200));
  };
  near(*out.Vertexes[1]->Started, made);
  near(*out.Vertexes[1]->Completed, made + std::chrono::seconds(3));
  near(*out.Vertexes[0]->Started, made - std::chrono::hours(1));
  near(out.Statuses[0]->Timestamp, made + std::chrono::seconds(1));
  near(*out.Statuses[0]->Started, made);
  near(out.Logs[0]->Timestamp, made + std::chrono::seconds(2));
  EXPECT_EQ(out.Warnings[0], warn);
  EXPECT_EQ(*first->Vertexes[1]->Started, t0);  // the received record is left as it was
}

TEST(WriterTest, WrapReportsStartAndCompletionWithTheError) {
  std::vector<StatusPtr> got;
  Logger l = [&](StatusPtr st) { got.push_back(std::move(st)); };
  base::Error err = Wrap("loading", l, [](SubLogger& sl) {
    // The sub-step's error comes back from sl.Wrap, but the step goes on and decides its own
    // result.
    EXPECT_FALSE(sl.Wrap("sub", [] { return base::Error::New("inner"); }).Message().empty());
    auto st = std::make_shared<client::VertexStatus>();
    st->ID = "layer";
    sl.SetStatus(st);
    return base::Error::New("boom");
  });
  EXPECT_EQ(err.Message(), "boom");
  // In order: the step's start, the sub-step's start and completion, the "layer" status, and the
  // step's completion.
  ASSERT_EQ(got.size(), 5u);
  const auto& start = *got.front()->Vertexes.at(0);
  const auto& end = *got.back()->Vertexes.at(0);
  EXPECT_TRUE(start.Digest.starts_with("sha256:"));
  // The prefix "sha256:" has 7 characters and the hash follows as 64 hex digits.
  EXPECT_EQ(start.Digest.size(), 7u + 64u);
  EXPECT_EQ(start.Digest, end.Digest);
  EXPECT_EQ(start.Name, "loading");
  EXPECT_EQ(end.Name, "loading");
  // The start is measured once and repeated in the completion, so both records agree exactly.
  EXPECT_EQ(start.Started, end.Started);
  EXPECT_FALSE(start.Completed);
  EXPECT_TRUE(end.Completed);
  EXPECT_EQ(start.Error, "");
  EXPECT_EQ(end.Error, "boom");
  // The sub-step: a start and a completion of the same ID, no error text; the status points at the step.
  const auto& subStart = *got[1]->Statuses.at(0);
  const auto& subEnd = *got[2]->Statuses.at(0);
  EXPECT_EQ(subStart.ID, "sub");
  EXPECT_EQ(subEnd.ID, "sub");
  EXPECT_EQ(subStart.Vertex, start.Digest);
  EXPECT_FALSE(subStart.Completed);
  EXPECT_TRUE(subEnd.Completed);
  EXPECT_EQ(subStart.Started, subEnd.Started);
  // The test left Vertex empty; SetStatus filled in the step's digest.
  EXPECT_EQ(got[3]->Statuses.at(0)->Vertex, start.Digest);
}

TEST(WriterTest, DedupWarnings) {
  auto resp = std::make_shared<client::controlpb::StatusResponse>();
  auto add = [&](const std::string& vtx, const std::string& shortText, const std::string& def) {
    auto* w = resp->add_warnings();
    w->set_vertex(vtx);
    w->set_short_(shortText);
    w->mutable_info()->set_filename("Norvakfile");
    w->mutable_info()->mutable_definition();
    if (!def.empty()) w->mutable_info()->mutable_definition()->add_def(def);
  };
  add("sha256:1", "old syntax", "a");
  add("sha256:2", "old syntax", "b");  // differs only in vertex and definition
  add("sha256:1", "other", "a");
  auto st = client::NewSolveStatus(resp);
  std::vector<progressui::Warning> in;
  for (const auto& w : st.Warnings) in.push_back({w, resp});
  auto out = dedupWarnings(in);
  // The second warning has the same key as the first, so three warnings leave two.
  ASSERT_EQ(out.size(), 2u);
  // Of the repeats the earliest survives, which shows in its vertex: sha256:1 and not sha256:2.
  EXPECT_EQ(out[0].VertexWarning->Vertex, "sha256:1");
  EXPECT_EQ(out[1].VertexWarning->Short, "other");
}

}  // namespace
}  // namespace norvak::buildplugin::util::progress
