/*
 * Exercises the pipe, the multi-writer and the merging of metadata through the public interface.
 * Most tests make a pipe, derive a writer from its context, write and then compare the identifiers
 * of the batch that Read returns. Records with fixed timestamps are fed in as raw writes, since
 * Write stamps the current time. Reads that are expected to return use a background context, so a
 * stream that fails to end would show as a hanging test.
 */
#include "buildengine/util/progress/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace norvak::buildengine::util::progress {
namespace {

// The shared pointer to void still frees the integer properly, as it remembers the deleter of the
// type it was made with. valueOf may be used only on payloads made here.
std::shared_ptr<const void> val(int v) { return std::make_shared<int>(v); }
int valueOf(const ProgressPtr& p) { return *static_cast<const int*>(p->Sys.get()); }

std::vector<std::string> ids(const std::vector<ProgressPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->ID);
  return out;
}

// Small fixed times, in nanoseconds since the epoch, make the expected order independent of the
// clock.
ProgressPtr record(const std::string& id, int64_t ns, int v) {
  auto p = std::make_shared<Progress>();
  p->ID = id;
  p->Timestamp = base::FromUnixNano(ns);
  p->Sys = val(v);
  return p;
}

// The records arrive as b at 200, a at 300 and a at 100. The last replaces the second, so the
// batch is a (100), b (200); had the one at 300 been kept, b would come first.
TEST(Pipe, BatchesHoldTheLatestOfEachIdentifierOldestFirst) {
  auto [r, ctx, cancel] = NewContext(base::Context::Background());
  auto [w, found, wctx] = NewFromContext(ctx);
  ASSERT_TRUE(found);
  auto* raw = dynamic_cast<rawProgressWriter*>(w.get());
  ASSERT_NE(raw, nullptr);
  ASSERT_FALSE(raw->WriteRawProgress(record("b", 200, 1)));
  ASSERT_FALSE(raw->WriteRawProgress(record("a", 300, 1)));
  // The second of one identifier replaces the first, even with an earlier timestamp.
  ASSERT_FALSE(raw->WriteRawProgress(record("a", 100, 2)));
  auto batch = r->Read(base::Context::Background());
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(ids(*batch), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(valueOf((*batch)[0]), 2);

  // Cancelled with a writer still open, the stream waits for it; then ends after what is left.
  cancel(base::ErrCanceled);
  // Still accepted and still delivered: cancelling the pipe does not close its writers.
  ASSERT_FALSE(w->Write("c", val(3)));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w->Close().IgnoreError();
  });
  batch = r->Read(base::Context::Background());
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(ids(*batch), std::vector<std::string>{"c"});
  // Nothing is pending now, so this read waits, if need be, until the other thread closes the
  // writer.
  auto end = r->Read(base::Context::Background());
  closer.join();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), base::ErrEOF);
  // After Close, Write is refused and a raw write still lands.
  EXPECT_EQ(w->Write("d", val(4)).Message(), "writing d to closed progress writer");
  ASSERT_FALSE(raw->WriteRawProgress(record("e", 1, 5)));
}

TEST(Pipe, TheRootWriterNeverHoldsTheStreamOpen) {
  auto [r, ctx, cancel] = NewContext(base::Context::Background());
  cancel(base::ErrCanceled);
  // Returns at once, although the root writer was not closed, because only derived writers are
  // counted.
  EXPECT_EQ(r->Read(base::Context::Background()).error(), base::ErrEOF);
  // Derived after the end: it writes, but nothing reads it.
  auto [late, found, lctx] = NewFromContext(ctx);
  EXPECT_TRUE(found);
  // Success means only that the record was stored; the writer was not registered with the ended
  // pipe.
  EXPECT_FALSE(late->Write("x", val(1)));
}

TEST(Pipe, ACancelledReadKeepsWhatIsPending) {
  auto [r, ctx, cancel] = NewContext(base::Context::Background());
  auto [w, found, wctx] = NewFromContext(ctx);
  ASSERT_FALSE(w->Write("a", val(1)));
  auto [done, stop] = base::WithCancelCause(base::Context::Background());
  const base::Error why = base::Error::New("stopped reading");
  stop(why);
  // The read reports the cause given to stop, even though a record is ready, and the next read
  // finds that record untouched.
  EXPECT_EQ(r->Read(done).error(), why);
  auto batch = r->Read(base::Context::Background());
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(ids(*batch), std::vector<std::string>{"a"});
  cancel(base::ErrCanceled);
  w->Close().IgnoreError();
}

TEST(Pipe, NoWriterInTheContextGivesOneThatDropsEverything) {
  auto [w, found, ctx] = NewFromContext(base::Context::Background());
  EXPECT_FALSE(found);
  EXPECT_FALSE(w->Write("a", val(1)));
}

TEST(MultiWriter, LateWritersGetTheHistoryFirst) {
  auto [r, ctx, cancel] = NewContext(base::Context::Background());
  auto mw = NewMultiWriter();
  ASSERT_FALSE(mw->WriteRawProgress(record("second", 200, 2)));
  ASSERT_FALSE(mw->WriteRawProgress(record("first", 100, 1)));
  auto [w, found, wctx] = NewFromContext(ctx);
  mw->Add(w);
  // Stamped with the current time, so it sorts after the two records from just past the epoch. The
  // three identifiers differ because equal ones would merge in the pipe.
  ASSERT_FALSE(mw->Write("third", val(3)));
  auto batch = r->Read(base::Context::Background());
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(ids(*batch), (std::vector<std::string>{"first", "second", "third"}));
  // A context carrying the multi-writer gives that same writer and leaves the context alone.
  auto mctx = WithProgress(base::Context::Background(), mw);
  auto [same, mfound, same_ctx] = NewFromContext(mctx);
  EXPECT_TRUE(mfound);
  EXPECT_EQ(same.get(), mw.get());
  // Detached before it is closed, since the multi-writer would otherwise go on passing records to
  // it.
  mw->Delete(w);
  cancel(base::ErrCanceled);
  w->Close().IgnoreError();
}

TEST(Meta, ARecordKeepsItsOwnEntries) {
  Progress p;
  p.meta = std::make_shared<Meta>(Meta{{"k", std::string("record")}});
  // The result has "k" from the record and "extra" from the writer: entries are added where
  // missing and never overwritten.
  mergeMeta(p, std::make_shared<Meta>(Meta{{"k", std::string("writer")}, {"extra", 1}}));
  EXPECT_EQ(std::any_cast<std::string>(*p.GetMeta("k")), "record");
  EXPECT_EQ(std::any_cast<int>(*p.GetMeta("extra")), 1);
  auto before = p.meta;
  mergeMeta(p, std::make_shared<Meta>());
  EXPECT_EQ(p.meta, before);  // no metadata of the writer's: the record's map is not copied
}

}  // namespace
}  // namespace norvak::buildengine::util::progress
