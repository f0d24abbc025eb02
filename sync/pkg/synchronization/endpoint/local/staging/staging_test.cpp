/*
 * Drives a real Stager on a directory under the system's temporary path, then two receiver
 * wrappers with hand-made transmissions. The fixture wipes that directory before and after a test,
 * and its Stage helper takes one file through Sink, Write and Close. The store tests follow a
 * store from refusal before Initialize, through staging and lookup by path and digest, to removal
 * by Finalize or a second Stager on the same root. The receiver tests need no disk: they check
 * what the progress callback is told and that cancelling a context stops forwarding.
 */
#include "sync/pkg/synchronization/endpoint/local/staging/staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norvak::sync::endpoint::local::staging {
namespace {

namespace fs = std::filesystem;

// Returns the raw SHA-1 bytes rather than hex text, 20 of them even for empty content, so
// Digest("") is not the empty digest that Contains refuses.
std::string Digest(std::string_view content) {
  auto h = hashing::NewSHA1();
  h->Write(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  auto d = h->Sum();
  return std::string(d.begin(), d.end());
}

class Staging : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once out of each other's directory; tests in
    // one process reuse it, hence the wipe at the start.
    root_ = fs::temp_directory_path() / ("staging-" + std::to_string(getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  base::Error Stage(Stager& s, const std::string& path, std::string_view content) {
    auto sink = s.Sink(path);
    if (!sink.ok()) return sink.error();
    if (auto res = (*sink)->Write(content); res.err) return res.err;
    return (*sink)->Close();
  }
  std::string root_;
};

TEST_F(Staging, ContentIsNamedByWhatWasWritten) {
  Stager s(root_, false, 0, hashing::NewSHA1);
  EXPECT_TRUE(base::Is(s.Contains("a", Digest("x")).error(), ErrStoreUninitialized));
  EXPECT_TRUE(base::Is(s.Provide("a", Digest("x")).error(), ErrStoreUninitialized));
  EXPECT_TRUE(base::Is(s.Sink("a").error(), ErrStoreUninitialized));
  ASSERT_FALSE(s.Initialize());
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(base::Is(s.Contains("a", "").error(), ErrDigestEmpty));

  ASSERT_FALSE(Stage(s, "dir/one", "same content"));
  ASSERT_FALSE(Stage(s, "dir/two", "same content"));
  ASSERT_FALSE(Stage(s, "empty", ""));
  // Stage is given no expected digest, so this write succeeds; the mismatch shows up when Contains
  // is asked for another digest.
  ASSERT_FALSE(Stage(s, "wrong", "not what was expected"));
  EXPECT_TRUE(*s.Contains("dir/one", Digest("same content")));
  EXPECT_TRUE(*s.Contains("dir/two", Digest("same content")));
  EXPECT_TRUE(*s.Contains("empty", Digest("")));
  EXPECT_FALSE(*s.Contains("wrong", Digest("expected")));
  EXPECT_FALSE(*s.Contains("dir/three", Digest("same content")));
  auto one = *s.Provide("dir/one", Digest("same content"));
  auto two = *s.Provide("dir/two", Digest("same content"));
  // The same content at two paths gives two files, so the file name depends on the path as well.
  // They share a parent directory, which is named by the first two characters of the file name.
  EXPECT_NE(one, two);
  EXPECT_EQ(fs::path(one).parent_path(), fs::path(two).parent_path());
  EXPECT_EQ(fs::path(one).parent_path().filename().string(), fs::path(one).filename().string().substr(0, 2));
  EXPECT_EQ(fs::path(one).filename().string().size(), 40u + 32u);
  std::ifstream in(one);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "same content");

  ASSERT_FALSE(s.Finalize());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(base::Is(s.Contains("dir/one", Digest("same content")).error(), ErrStoreUninitialized));
}

TEST_F(Staging, SizeLimitAndRestart) {
  Stager s(root_, false, 10, hashing::NewSHA256);
  ASSERT_FALSE(s.Initialize());
  // The limit is inclusive: these 10 bytes fit, the 11 of the next file do not.
  EXPECT_FALSE(Stage(s, "exact", "0123456789"));
  EXPECT_EQ(Stage(s, "over", "0123456789a").Message(), "maximum file size reached");
  ASSERT_FALSE(Stage(s, "kept", "abc"));

  // A restarted store finds what was staged; stray names are left alone, a file with a
  // prefix name is refused.
  fs::create_directory(fs::path(root_) / "AB");
  std::ofstream(fs::path(root_) / "storage123");
  Stager again(root_, false, 10, hashing::NewSHA256);
  ASSERT_FALSE(again.Initialize());
  auto h = hashing::NewSHA256();
  h->Write(reinterpret_cast<const uint8_t*>("abc"), 3);
  auto d = h->Sum();
  EXPECT_TRUE(*again.Contains("kept", std::string(d.begin(), d.end())));
  // Unlike AB and storage123 above, 0f counts as a prefix name, and being a regular file it makes
  // Initialize fail.
  std::ofstream(fs::path(root_) / "0f");
  Stager broken(root_, false, 10, hashing::NewSHA256);
  EXPECT_EQ(broken.Initialize().Message(), "non-directory content with prefix name (0f) found in storage root");
  // This file sits beside root_, not in it, so TearDown would leave it behind; the test removes it
  // itself.
  std::ofstream(fs::path(root_).string() + "-file");
  Stager onFile(root_ + "-file", false, 10, hashing::NewSHA256);
  EXPECT_EQ(onFile.Initialize().Message(), "storage root exists and is not directory");
  fs::remove(root_ + "-file");
}

class Recorder final : public rsync::Receiver {
 public:
  base::Error Receive(const rsync::Transmission&) override { return {}; }
  base::Error Finalize() override { return {}; }
};

TEST(Receivers, MonitoringReportsProgress) {
  rsync::Signature sig;
  sig.set_blocksize(100);
  sig.set_lastblocksize(30);
  for (int i = 0; i < 3; i++) sig.add_hashes()->set_strong("x");
  Recorder inner;
  std::vector<std::string> reports;
  auto r = NewMonitoringReceiver(&inner, {"a", "b"}, {rsync::Signature(), sig},
                                 [&](const rsync::ReceiverState* s) -> base::Error {
                                   reports.push_back(s ? s->path() + ":" + std::to_string(s->receivedsize()) + ":" +
                                                             std::to_string(s->totalreceivedsize())
                                                       : "cleared");
                                   return {};
                                 });
  ASSERT_TRUE(r.ok());
  rsync::Transmission data, done, blocks;
  data.mutable_operation()->set_data(std::string(10, 'x'));
  data.set_expectedsize(10);
  done.set_done(true);
  // Block 1 is a full 100 bytes and block 2, the last, is 30, so the operation counts as 130
  // received; with the 10 bytes of file a the total becomes 140.
  blocks.mutable_operation()->set_start(1);
  blocks.mutable_operation()->set_count(2);  // reaches the short last block
  for (auto* t : {&data, &done, &blocks, &done}) ASSERT_FALSE((*r)->Receive(*t));
  // Both files were ended by a done transmission, so a fifth has no path left to belong to.
  EXPECT_EQ((*r)->Receive(done).Message(), "unexpected file transmission");
  ASSERT_FALSE((*r)->Finalize());
  EXPECT_EQ(reports, (std::vector<std::string>{"a:10:10", "b:130:140", "cleared"}));

  auto empty = NewMonitoringReceiver(&inner, {"e"}, {rsync::Signature()}, [&](const rsync::ReceiverState* s) {
    reports.push_back(s ? s->path() + ":" + std::to_string(s->receivedsize()) : "cleared");
    return base::Error();
  });
  reports.clear();
  // A file with no operations still gets one report, at size 0, when its done arrives.
  ASSERT_FALSE((*empty)->Receive(done));
  EXPECT_EQ(reports, std::vector<std::string>{"e:0"});
  EXPECT_EQ(NewMonitoringReceiver(&inner, {"a"}, {}, nullptr).error().Message(),
            "path count does not match signature count");
}

TEST(Receivers, PreemptableStopsOnCancel) {
  class Counting final : public rsync::Receiver {
   public:
    base::Error Receive(const rsync::Transmission&) override {
      n++;
      return {};
    }
    base::Error Finalize() override { return {}; }
    int n = 0;
  } inner;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = NewPreemptableReceiver(ctx, &inner);
  rsync::Transmission t;
  EXPECT_FALSE(r->Receive(t));
  cancel();
  EXPECT_EQ(r->Receive(t).Message(), "reception cancelled");
  // The count stays at 1: the cancelled Receive returned its error without calling the inner
  // receiver.
  EXPECT_EQ(inner.n, 1);
}

}  // namespace
}  // namespace norvak::sync::endpoint::local::staging
