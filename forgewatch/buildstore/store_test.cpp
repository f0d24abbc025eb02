/*
 * Packs small OCI layouts with tar, imports them into a store in a temporary folder and checks the
 * builds, db.json and blobs that come out. The layout class writes blobs and descriptors, its pack
 * makes the archive, and importFile feeds that to Store::Import. The fixture puts the first
 * background collection an hour off, so tests run collections by calling gc themselves. Two tests
 * use a bare locker and their own threads to check how imports and collections exclude each other,
 * and one races collections against real imports. The tar on the machine must handle gzip and
 * zstd.
 */
#include "forgewatch/buildstore/store.h"

#include <gtest/gtest.h>
#include <atomic>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "platform/env_testing.h"

namespace norvak::forgewatch::buildstore {
namespace {

namespace fs = std::filesystem;

// An exported build-record archive laid out as an OCI layout folder, packed by GNU tar.
class layout {
 public:
  explicit layout(std::string dir) : dir_(std::move(dir)) { fs::create_directories(dir_ + "/blobs/sha256"); }

  std::string blob(const std::string& data) {
    const std::string d = DigestOf(data);
    // Skips the seven characters of "sha256:", as the file is named by the hex alone.
    std::ofstream(dir_ + "/blobs/sha256/" + d.substr(7), std::ios::binary) << data;
    return d;
  }
  // A record's config and manifest; the manifest's descriptor line for an index.
  std::string record(const std::string& ref, const std::string& extra = "", const std::string& annotation = "",
                     const std::string& configType = "application/vnd.craftmill.historyrecord.v0") {
    // Writes four blobs: logs, config, layer and manifest. The result points at the logs blob too,
    // so a collection should keep three of the four. A non-empty extra goes in before the closing
    // brace and must start with a comma.
    const std::string logs = blob("log bytes of " + ref);
    const std::string cfg = blob(R"({"Ref":")" + ref + R"(","FrontendAttrs":{"platform":"linux/arm64"},)" +
                                 R"("logs":{"mediaType":"application/vnd.craftmill.status.v0+gzip","digest":")" +
                                 logs + R"("},"Result":{"ResultDeprecated":{"digest":")" + logs + R"("}},)" +
                                 R"("DefaultPlatform":"linux/amd64","localState":{"Target":"t","LocalPath":"/src",)" +
                                 R"("NorvakfilePath":"/src/Norvakfile"})" + extra + "}");
    const std::string layer = blob("a layer no record needs " + ref);
    const std::string m = blob(R"({"schemaVersion":2,"config":{"mediaType":")" + configType + R"(","digest":")" + cfg +
                               R"(","size":1},"layers":[{"mediaType":"x","digest":")" + layer + R"(","size":1}]})");
    // The size of 1 is not the real one; the import goes by digest and does not compare it.
    std::string d = R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + m + R"(","size":1)";
    if (!annotation.empty()) d += R"(,"annotations":{"vnd.craftmill.history.reference":")" + annotation + R"("})";
    return d + "}";
  }
  // Returns the text without storing it: pack writes it as index.json, and nested makes a blob of
  // it.
  std::string index(const std::vector<std::string>& descriptors) {
    std::string s = R"({"schemaVersion":2,"manifests":[)";
    for (size_t i = 0; i < descriptors.size(); i++) s += (i ? "," : "") + descriptors[i];
    return s + "]}";
  }
  std::string nested(const std::vector<std::string>& descriptors) {
    return R"({"mediaType":"application/vnd.oci.image.index.v1+json","digest":")" + blob(index(descriptors)) +
           R"(","size":1})";
  }
  // Writes the top index and packs the folder: "", "z" (gzip) or "zstd".
  std::string pack(const std::vector<std::string>& descriptors, const std::string& compression) {
    std::ofstream(dir_ + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
    std::ofstream(dir_ + "/index.json") << index(descriptors);
    const std::string out = dir_ + ".tar" + (compression.empty() ? "" : "." + compression);
    // Packing "." gives entries such as "./index.json", so each import also goes through the
    // stripping of "./".
    std::vector<std::string> args = {"-C", dir_, "-cf", out, "."};
    if (compression == "z") args.insert(args.begin(), "-z");
    if (compression == "zstd") args.insert(args.begin(), "--zstd");
    base::Command tar("tar", args);
    // An Error converts to true when it is set, so false means that tar succeeded.
    EXPECT_FALSE(tar.Run()) << "tar " << compression;
    return out;
  }

 private:
  std::string dir_;
};

// At the end of the file gcount is 0, which is how a Reader reports its end.
base::Result<std::vector<std::string>> importFile(Store& s, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return s.Import(base::Context::Background(), [&in](char* buf, size_t n) -> base::Result<size_t> {
    in.read(buf, static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount());
  });
}

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> open() {
    Opt opt;
    opt.StoragePath = dir_.Join("store");
    // The delay holds back requested collections too, not just the first, so the one each import
    // asks for cannot change blob counts in the middle of a test.
    opt.gcStartDelay = std::chrono::hours(1);
    auto s = Store::New(base::Context::Background(), opt);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  platform::testing::TempDir dir_;
};

TEST_F(StoreTest, ImportsEachCompression) {
  for (const std::string compression : {"", "z", "zstd"}) {
    // Each round starts with an empty store; the store of the round before was closed when its
    // loop body ended.
    fs::remove_all(dir_.Join("store"));
    auto s = open();
    layout l(dir_.Join("layout" + compression));
    auto refs = importFile(*s, l.pack({l.record("ref1")}, compression));
    ASSERT_TRUE(refs.ok()) << compression << ": " << refs.error().Message();
    EXPECT_EQ(*refs, std::vector<std::string>{"ref1"});
    auto b = s->Get("ref1");
    ASSERT_TRUE(b.has_value());
    // The record carries the rewritten reference, while Get and db.json use the bare one.
    EXPECT_EQ(b->Record.ref(), ".imported/_/ref1");
    EXPECT_EQ(b->DefaultPlatform, "linux/amd64");
    ASSERT_TRUE(b->LocalState.has_value());
    EXPECT_EQ(b->LocalState->NorvakfilePath, "/src/Norvakfile");
    // One result and no map of them: the map gets it under the record's platform.
    ASSERT_EQ(b->Record.results().size(), 1u);
    EXPECT_EQ(b->Record.results().begin()->first, "linux/arm64");
    std::ifstream db(dir_.Join("store/db.json"));
    std::string text((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
    // Compares the whole text, so a change of indent, or a newline at the end, fails here.
    EXPECT_EQ(text, "{\n  \"ref1\": \"" + b->digest + "\"\n}");
  }
}

TEST_F(StoreTest, ArchiveForms) {
  // Each case builds the top index's descriptors. With error set the import must fail with that
  // text in its message, else refs are the references expected in sorted order.
  const struct {
    const char* name;
    std::function<std::vector<std::string>(layout&)> index;
    std::vector<std::string> refs;  // empty with error set
    std::string error;
  } cases[] = {
      {"indexes nested in indexes",
       [](layout& l) {
         return std::vector<std::string>{l.record("a"), l.nested({l.record("b"), l.nested({l.record("c")})})};
       },
       {"a", "b", "c"}, ""},
      {"a manifest that is no record is skipped",
       [](layout& l) { return std::vector<std::string>{l.record("a"), l.record("x", "", "", "application/other")}; },
       {"a"}, ""},
      {"an annotation that agrees",
       [](layout& l) { return std::vector<std::string>{l.record("a", "", "a")}; }, {"a"}, ""},
      {"a reference mismatch fails the whole import",
       [](layout& l) { return std::vector<std::string>{l.record("a"), l.record("b", "", "other")}; }, {},
       "ref mismatch"},
      {"no records", [](layout&) { return std::vector<std::string>{}; }, {}, ""},
      {"indexes nested too deep",
       [](layout& l) {
         std::vector<std::string> d{l.record("a")};
         // Wraps nine times, for i from 0 to 8. With index.json at depth 0 the innermost index is
         // at depth 9, the first one refused.
         for (int i = 0; i <= kMaxIndexDepth; i++) d = {l.nested(d)};
         return d;
       },
       {}, "nested deeper"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::remove_all(dir_.Join("store"));
    auto s = open();
    layout l(dir_.Join("layout" + std::to_string(n++)));
    auto refs = importFile(*s, l.pack(c.index(l), "z"));
    if (!c.error.empty()) {
      ASSERT_FALSE(refs.ok()) << c.name;
      EXPECT_NE(refs.error().Message().find(c.error), std::string::npos) << c.name << ": " << refs.error().Message();
      // Records enter the store only after the whole index has been read, so a good record "a"
      // beside a bad one must not appear either.
      EXPECT_TRUE(s->List().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(refs.ok()) << c.name << ": " << refs.error().Message();
    std::sort(refs->begin(), refs->end());
    EXPECT_EQ(*refs, c.refs) << c.name;
    EXPECT_EQ(s->List().size(), c.refs.size()) << c.name;
  }
}

TEST_F(StoreTest, BadArchives) {
  auto s = open();
  // A blob whose content is not what its name says.
  layout l(dir_.Join("forged"));
  l.record("a");
  // Sixty-four hex digits form a valid digest, so the name counts as a promise about the content
  // and the write is refused.
  const std::string forged = dir_.Join("forged/blobs/sha256/" + std::string(64, 'a'));
  std::ofstream(forged) << "not the named content";
  auto refs = importFile(*s, l.pack({}, ""));
  ASSERT_FALSE(refs.ok());
  EXPECT_NE(refs.error().Message().find("has digest"), std::string::npos) << refs.error().Message();
  // A tar of neither layout.
  fs::create_directories(dir_.Join("plain"));
  // Has neither index.json, oci-layout nor manifest.json, so the import reads every file and then
  // finds nothing to go by.
  std::ofstream(dir_.Join("plain/readme")) << "hello";
  base::Command tar("tar", {"-C", dir_.Join("plain"), "-cf", dir_.Join("plain.tar"), "."});
  ASSERT_FALSE(tar.Run());
  refs = importFile(*s, dir_.Join("plain.tar"));
  ASSERT_FALSE(refs.ok());
  EXPECT_EQ(refs.error().Message(), "unrecognized image format");
}

TEST_F(StoreTest, CollectionKeepsWhatRecordsNeed) {
  auto s = open();
  layout l(dir_.Join("layout"));
  const std::string path = l.pack({l.record("a"), l.record("b")}, "z");
  ASSERT_TRUE(importFile(*s, path).ok());
  // Importing the same archive again changes nothing.
  auto again = importFile(*s, path);
  ASSERT_TRUE(again.ok());
  // References that were stored already are reported again, as their entries are replaced and not
  // skipped.
  EXPECT_EQ(again->size(), 2u);
  auto count = [&] {
    int n = 0;
    EXPECT_FALSE(s->content().Walk([&](const BlobInfo&) -> base::Error { return n++, base::Error{}; }));
    return n;
  };
  s->gc();
  // Each record keeps its manifest, config and logs; the index, layout file and layers go.
  EXPECT_EQ(count(), 6);
  // An unknown reference among the known ones is no error.
  ASSERT_FALSE(s->DeleteRefs(base::Context::Background(), {"a", "missing"}));
  s->gc();
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(s->Get("b").has_value());
  EXPECT_TRUE(s->content().ReadAll(s->Get("b")->Record.logs().digest(), 100).ok());
}

TEST_F(StoreTest, ReopenSkipsRecordsThatLostBlobs) {
  // The inner scope closes the first store, and joins its collector, before a blob is taken away
  // and the folder opened again.
  std::string lostManifest;
  {
    auto s = open();
    layout l(dir_.Join("layout"));
    ASSERT_TRUE(importFile(*s, l.pack({l.record("a"), l.record("b")}, "")).ok());
    lostManifest = s->Get("a")->digest;
  }
  // Without its manifest the build cannot be loaded, though its config and logs are still there.
  fs::remove(dir_.Join("store/content/blobs/sha256/" + lostManifest.substr(7)));
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Get("a").has_value());
  EXPECT_TRUE(s->Get("b").has_value());
  // An index that is not JSON keeps the store from starting.
  s.reset();
  std::ofstream(dir_.Join("store/db.json")) << "{not json";
  EXPECT_FALSE(Store::New(base::Context::Background(), {dir_.Join("store")}).ok());
}

TEST_F(StoreTest, ImportCancelsARunningCollection) {
  locker lk;
  // Set from inside the collection, so once it is seen the lock is surely taken. An import that
  // came first would get the lock at once and the collection would be refused.
  std::atomic<bool> started{false};
  base::Error gcResult;
  std::thread gc([&] {
    gcResult = lk.TryExclusiveLock(base::Context::Background(), [&](const base::Context& ctx) -> base::Error {
      started = true;
      // Blocks until the import's cancel ends the context, so the test would hang if
      // WaitSharedLock waited without cancelling.
      ctx.Wait();
      return ctx.Cause();
    });
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto release = lk.WaitSharedLock(base::Context::Background());
  ASSERT_TRUE(release.ok());
  gc.join();
  // gcResult is written by the other thread and may be read only after the join.
  EXPECT_TRUE(base::Is(gcResult, base::ErrCanceled)) << gcResult.Message();
  // While the import holds it, a collection is refused at once.
  EXPECT_EQ(lk.TryExclusiveLock(base::Context::Background(), [](const base::Context&) { return base::Error{}; }),
            errLocked);
  (*release)();
  // With the release called the count is back at zero, so a collection may run again.
  EXPECT_FALSE(lk.TryExclusiveLock(base::Context::Background(), [](const base::Context&) { return base::Error{}; }));
}

// The collector tries again as soon as a collection has stopped: an import waiting for that stop
// still gets its lock, never an error, however often the two meet.
TEST_F(StoreTest, AnImportGetsTheLockFromACollectorThatRetriesAtOnce) {
  locker lk;
  std::atomic<bool> done{false};
  // Each collection runs until an import cancels it (or the test ends).
  std::thread collector([&] {
    while (!done) {
      lk.TryExclusiveLock(base::Context::Background(), [&](const base::Context& ctx) {
        while (!ctx.IsDone() && !done) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // The cause is empty when done ended the loop, and a cancellation when an import did.
        return ctx.Cause();
      }).IgnoreError();  // refused while an import holds it, cancelled by one that waits
    }
  });
  // An import left waiting behind a collection it did not stop gives up here instead of hanging.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  int failed = 0;
  // Many rounds, because the collector slips in between one collection's end and the import's
  // count only by chance of timing.
  for (int i = 0; i < 2000; i++) {
    auto release = lk.WaitSharedLock(ctx);
    if (!release.ok()) {
      ++failed;
      continue;
    }
    (*release)();
  }
  // Ends both the outer loop and a collection in progress, which no import is left to cancel.
  done = true;
  collector.join();
  cancel();
  EXPECT_EQ(failed, 0);
}

// Collections running all through a series of imports take no blob that an imported record keeps:
// an import holds the collector off from its first blob to its record's entry in the index.
TEST_F(StoreTest, CollectionsRacingImportsKeepEveryImportedBlob) {
  auto s = open();
  std::atomic<bool> done{false};
  std::thread collector([&] {
    while (!done) {
      // Calls gc directly, past the collector's spacing, so collections follow one another with
      // hardly a pause.
      s->gc();
      std::this_thread::yield();
    }
  });
  std::vector<std::string> refs;
  for (int i = 0; i < 4; i++) {
    layout l(dir_.Join("layout" + std::to_string(i)));
    const std::string ref = "r" + std::to_string(i);
    auto got = importFile(*s, l.pack({l.record(ref)}, i % 2 ? "z" : ""));
    // Not an ASSERT: leaving the test here would destroy a thread that is still joinable, which
    // ends the whole process.
    EXPECT_TRUE(got.ok()) << got.error().Message();
    refs.push_back(ref);
  }
  done = true;
  collector.join();
  // Whatever the timing was, this collection runs with all four records in the index, so the reads
  // below follow at least one full pass.
  s->gc();
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref);
    auto b = s->Get(ref);
    ASSERT_TRUE(b.has_value());
    // Reads the blobs back from disk, since Get answers from memory and would not notice a deleted
    // one.
    EXPECT_TRUE(s->content().ReadAll(b->digest, 1 << 20).ok());
    EXPECT_TRUE(s->content().ReadAll(b->Record.logs().digest(), 1 << 20).ok());
  }
}

TEST(OrigRefTest, Forms) {
  EXPECT_EQ(origRef(".imported/_/abc"), "abc");
  EXPECT_EQ(origRef(".imported/_/a/b"), "a/b");
  // A single slash is not enough for a prefix, so a plain reference that contains one is left
  // whole.
  EXPECT_EQ(origRef("a/b"), "a/b");
  EXPECT_EQ(origRef("abc"), "abc");
}

}  // namespace
}  // namespace norvak::forgewatch::buildstore
