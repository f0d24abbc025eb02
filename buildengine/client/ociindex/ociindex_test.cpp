/*
 * Tests the index of an image layout on real folders: what Put writes, which entries it replaces,
 * how Get chooses between matches, and what happens when the index is corrupt or the lock is held.
 * Several tests compare the list refNames builds, which shows the entries and their order at once.
 * The lock tests play the other writer through a second descriptor, the afterLockFileOpen hook or
 * forked processes.
 */
#include "buildengine/client/ociindex/ociindex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "platform/atomicwriter.h"
#include "platform/env_testing.h"
#include <fcntl.h>
#include <sys/file.h>

namespace norvak::buildengine::client::ociindex {
namespace {

Descriptor desc(const std::string& digest) {
  Descriptor d;
  d.MediaType = "application/vnd.oci.image.manifest.v1+json";
  d.Digest = digest;
  d.Size = 42;
  return d;
}

// Gives one "digest=reference name" string per entry, in index order; an entry stored without a
// name ends in "=".
std::vector<std::string> refNames(const Index& idx) {
  std::vector<std::string> out;
  for (const auto& m : idx.Manifests) {
    auto it = m.Annotations.find(kRefNameAnnotation);
    out.push_back(m.Digest + "=" + (it == m.Annotations.end() ? "" : it->second));
  }
  return out;
}

TEST(StoreIndex, PutIntoAnEmptyStore) {
  platform::testing::TempDir dir;
  // The trailing "/./" checks that the store path is cleaned when the file names are joined to it.
  auto s = NewStoreIndex(dir.path() + "/./");
  EXPECT_EQ(s.indexPath(), dir.Join("index.json"));
  ASSERT_FALSE(s.Put(desc("sha256:a")));
  EXPECT_EQ(*base::ReadFile(dir.Join("oci-layout")), R"({"imageLayoutVersion":"1.0.0"})");
  // With no names given, Put inserts the descriptor once and adds no annotations; the schema
  // version and media type are the defaults it fills into a new index.
  EXPECT_EQ(*base::ReadFile(dir.Join("index.json")),
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
            R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:a","size":42}]})");
  EXPECT_FALSE(std::filesystem::exists(s.lockPath()));
  // Nothing is left beside the two files.
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 2);
}

// An entry is replaced only when both its reference name and its image name match. Tag("v2") has
// no image name, so c does not collide with d or e, whose image names differ from each other too.
TEST(StoreIndex, NamesAndTagsReplaceWhatTheyName) {
  platform::testing::TempDir dir;
  auto s = NewStoreIndex(dir.path());
  ASSERT_FALSE(s.Put(desc("sha256:a"), {Tag("v1")}));
  ASSERT_FALSE(s.Put(desc("sha256:b"), {Tag("v1")}));  // replaces a
  ASSERT_FALSE(s.Put(desc("sha256:c"), {Tag("v2")}));  // kept beside it
  ASSERT_FALSE(s.Put(desc("sha256:d"), {Name("example.com/app:v2")}));
  ASSERT_FALSE(s.Put(desc("sha256:e"), {Name("other.example/app:v2")}));
  auto idx = s.Read();
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  // The tag v2 and the names with the reference name v2 differ in image name: all stay.
  EXPECT_EQ(refNames(*idx), (std::vector<std::string>{"sha256:b=v1", "sha256:c=v2", "sha256:d=v2", "sha256:e=v2"}));
  EXPECT_EQ(idx->Manifests[2].Annotations.at(kImageNameAnnotation), "example.com/app:v2");
  // Same image name as d, so d is dropped and f goes to the end of the list, not into d's place.
  ASSERT_FALSE(s.Put(desc("sha256:f"), {Name("example.com/app:v2")}));
  EXPECT_EQ(refNames(*s.Read()), (std::vector<std::string>{"sha256:b=v1", "sha256:c=v2", "sha256:e=v2", "sha256:f=v2"}));

  // An image name's match comes before an earlier reference name's.
  auto got = s.Get("other.example/app:v2");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->Digest, "sha256:e");
  // No entry has the image name "v2", so the second pass runs and finds c, the first of three with
  // that reference name.
  got = s.Get("v2");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->Digest, "sha256:c");
  got = s.Get("nothing");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

TEST(StoreIndex, CorruptIndexIsReportedAndLeftAlone) {
  platform::testing::TempDir dir;
  std::ofstream(dir.Join("index.json")) << "{not json";
  auto s = NewStoreIndex(dir.path());
  auto r = s.Read();
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix: the parser's own text after the colon is left open.
  EXPECT_EQ(r.error().Message().rfind("could not unmarshal " + dir.Join("index.json") + " (\"{not json\"): ", 0), 0u)
      << r.error().Message();
  auto err = s.Put(desc("sha256:a"), {Tag("t")});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("(\"{not json\")"), std::string::npos);
  // Put parses the old index before it writes a new one, so a failed parse returns with the file
  // untouched.
  EXPECT_EQ(*base::ReadFile(dir.Join("index.json")), "{not json");
  EXPECT_FALSE(std::filesystem::exists(s.lockPath()));
}

TEST(StoreIndex, ALongerIndexIsReplacedWhole) {
  platform::testing::TempDir dir;
  auto s = NewStoreIndex(dir.path());
  std::vector<NameOrTag> many;
  for (int i = 0; i < 20; ++i) many.push_back(Tag("t" + std::to_string(i)));
  // Each tag gets its own copy of the descriptor, so one Put makes twenty entries.
  ASSERT_FALSE(s.Put(desc("sha256:a"), many));
  Index idx = *s.Read();
  idx.Manifests.resize(1);
  ASSERT_FALSE(platform::atomicwriter::WriteFile(s.indexPath(), *base::json::Marshal(idx), 0644));
  // The one entry left is t0, which this Put replaces, so a single entry must remain.
  ASSERT_FALSE(s.Put(desc("sha256:b"), {Tag("t0")}));
  EXPECT_EQ(refNames(*s.Read()), std::vector<std::string>{"sha256:b=t0"});
}

TEST(StoreIndex, ABusyLockFailsAtOnce) {
  platform::testing::TempDir dir;
  auto s = NewStoreIndex(dir.path());
  ASSERT_FALSE(s.Put(desc("sha256:a")));
  // The earlier Put removed its lock file, so this makes a new one. A flock belongs to the open
  // file, not to the process, so this descriptor blocks the store's own even within one process.
  int fd = ::open(s.lockPath().c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The bare message, without a system error after it, is what marks a busy lock. A failed take
  // leaves the holder's file in place, so the Read below meets the same lock.
  EXPECT_EQ(s.Put(desc("sha256:b")).Message(), "could not lock " + s.lockPath());
  EXPECT_EQ(s.Read().error().Message(), "could not lock " + s.lockPath());
  ::close(fd);
}

// A writer that opened the lock file just before its holder released and removed it must not
// take the removed file's lock while a third writer holds the new one.
TEST(StoreIndex, ALockOnARemovedLockFileIsTakenAgain) {
  platform::testing::TempDir dir;
  auto s = NewStoreIndex(dir.path());
  ASSERT_FALSE(s.Put(desc("sha256:a"), {Tag("t")}));
  int third = -1;
  detail::afterLockFileOpen = [&] {
    // The hook runs again when Put retries on the new file; acting once leaves that file in place,
    // and Put finds it locked.
    if (third >= 0) return;
    ::unlink(s.lockPath().c_str());
    third = ::open(s.lockPath().c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_EQ(::flock(third, LOCK_EX), 0);
  };
  base::Error err = s.Put(desc("sha256:b"), {Tag("t")});
  // Cleared before the test returns, since the hook is global and refers to this test's locals.
  detail::afterLockFileOpen = nullptr;
  EXPECT_EQ(err.Message(), "could not lock " + s.lockPath());
  ::close(third);
  EXPECT_EQ(refNames(*s.Read()), std::vector<std::string>{"sha256:a=t"});
}

// Two processes putting at once, each retrying a busy lock: every entry of both is there.
TEST(StoreIndex, TwoProcessesPutIntoOneIndex) {
  platform::testing::TempDir dir;
  constexpr int kEach = 40;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      auto s = NewStoreIndex(dir.path());
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = "p" + std::to_string(k) + "-" + std::to_string(i);
        for (;;) {
          base::Error err = s.Put(desc("sha256:" + tag), {Tag(tag)});
          if (!err) break;
          // Another kind of failure is not retried: exit status 2 makes the parent's check fail.
          // _exit also keeps the child from running the destructors and exit handlers it shares
          // with the parent.
          if (err.Message().rfind("could not lock", 0) != 0) ::_exit(2);
          ::usleep(200);
        }
      }
      ::_exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto idx = NewStoreIndex(dir.path()).Read();
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  std::set<std::string> tags;
  for (const auto& m : idx->Manifests) tags.insert(m.Annotations.at(kRefNameAnnotation));
  // The 80 tags differ, from p0-0 to p1-39, so an update lost between the two processes would show
  // as a smaller set.
  EXPECT_EQ(tags.size(), 2u * kEach);
}

TEST(OCIReferenceName, ObjectOfAName) {
  // In "localhost:5000/app" the last colon stands before the last slash, so it belongs to the port
  // and there is no tag. "/no-host" has no host, is no reference, and comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"example.com/app:v1", "v1"},
      {"example.com/app@sha256:abc", "@sha256:abc"},
      {"example.com/app:v1@sha256:abc", "v1@sha256:abc"},
      {"localhost:5000/app", ""},
      {"example.com/app", ""},
      {"/no-host", "/no-host"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ociReferenceName(name), want) << name;
}

}  // namespace
}  // namespace norvak::buildengine::client::ociindex
