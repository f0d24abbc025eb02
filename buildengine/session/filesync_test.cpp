/*
 * Calls the handlers of both file services directly, with no session or server running. Byte
 * exports are read from a scripted queue and written to a string the fixture owns, so a test can
 * check the text, the metadata and the number of closes after the handler returns. Trees go
 * through a dirsync pipe: the handler works one end on the test's thread while a second thread
 * works the other. In those tests the handler's end is dropped before the join, so that the peer
 * is let go even when the call was refused.
 */
#include "buildengine/session/filesync.h"

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "buildengine/session/dirsync/dirsync_testing.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::session {
namespace {

namespace stdfs = std::filesystem;

// Bytes messages as the engine sends them; a failure in place of the end when given.
class scriptedBytes final : public BytesStream {
 public:
  scriptedBytes(std::deque<std::string> msgs, base::Error end = base::ErrEOF) : msgs_(std::move(msgs)), end_(end) {}
  base::Error Recv(std::string& data) override {
    // Once the queue is empty, every further call returns the same end and leaves data untouched.
    if (msgs_.empty()) return end_;
    data = std::move(msgs_.front());
    msgs_.pop_front();
    return {};
  }

 private:
  std::deque<std::string> msgs_;
  base::Error end_;
};

// The text and the close count are shared with the fixture, because the handler is given the
// writer as a unique_ptr and the test keeps no handle on it.
class stringWriter final : public sync::stream::WriteCloser {
 public:
  explicit stringWriter(std::shared_ptr<std::string> out, std::shared_ptr<int> closes) : out_(out), closes_(closes) {}
  sync::stream::IOResult Write(const uint8_t* p, size_t n) override {
    out_->append(reinterpret_cast<const char*>(p), n);
    ++writes;
    return {n, {}};
  }
  base::Error Close() override {
    ++*closes_;
    return {};
  }
  int writes = 0;

 private:
  std::shared_ptr<std::string> out_;
  std::shared_ptr<int> closes_;
};

class FileSend : public ::testing::Test {
 protected:
  std::shared_ptr<fsSyncAttachable> target(FileOutputFunc f, int64_t id = 0) { return NewFSSyncTarget({WithFSSync(id, f)}); }
  // Successive exports append to the same string, while meta holds only what the latest call was
  // given. The function captures the fixture, so it must not outlive the test.
  FileOutputFunc toString() {
    return [this](const std::map<std::string, std::string>& md)
               -> base::Result<std::unique_ptr<sync::stream::WriteCloser>> {
      meta = md;
      return std::unique_ptr<sync::stream::WriteCloser>(std::make_unique<stringWriter>(out, closes));
    };
  }
  // The stream is taken by value so that a test can pass a temporary, which handle needs as an
  // lvalue.
  base::Error send(fsSyncAttachable& a, const Metadata& md, scriptedBytes bytes) {
    auto [peer, me] = dirsync::Pipe();
    return a.handle(base::Context::Background(), md, *me, bytes);
  }

  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  std::map<std::string, std::string> meta;
};

TEST_F(FileSend, WritesTheMessagesInOrderWithTheExporterMetadata) {
  auto a = target(toString(), 2);
  // The prefix is stripped and repeated values are joined with a comma, so a and b under
  // exporter-md-name become name = "a,b". The header without the prefix and the identifier are
  // left out.
  Metadata md = {{kKeyExporterID, {"2"}}, {"exporter-md-name", {"a", "b"}}, {"other", {"x"}}};
  // The empty message in the middle must not be taken for the end: "two" still has to arrive.
  ASSERT_FALSE(send(*a, md, scriptedBytes({"one ", "", "two"})));
  EXPECT_EQ(*out, "one two");
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"name", "a,b"}}));
  EXPECT_EQ(*closes, 1);
}

TEST_F(FileSend, RoutesAndRefuses) {
  // No identifier header, or one that does not parse: exporter 0.
  auto zero = target(toString(), 0);
  EXPECT_FALSE(send(*zero, {}, scriptedBytes({"a"})));
  EXPECT_FALSE(send(*zero, {{kKeyExporterID, {"x"}}}, scriptedBytes({"b"})));
  EXPECT_EQ(*out, "ab");

  // An identifier that parses but has no target is refused; it does not fall back to exporter 0.
  auto err = send(*zero, {{kKeyExporterID, {"7"}}}, scriptedBytes({"c"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exporter 7 not found");

  auto exists = target([](const std::map<std::string, std::string>&)
                           -> base::Result<std::unique_ptr<sync::stream::WriteCloser>> {
    return std::unique_ptr<sync::stream::WriteCloser>();
  });
  err = send(*exists, {}, scriptedBytes({"d"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(util::grpcerrors::Code(err), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(err.Message(), "AlreadyExists: target already exists");
  // Neither refused call wrote its message, so the text is still that of the first two exports.
  EXPECT_EQ(*out, "ab");
}

TEST_F(FileSend, ClosesTheWriterWhenAReceiveFailsAndReportsTheReceive) {
  auto a = target(toString());
  auto err = send(*a, {}, scriptedBytes({"part"}, base::Error::New("stream reset")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stream reset");
  EXPECT_EQ(*closes, 1);
  EXPECT_EQ(*out, "part");
}

TEST(FileSendDir, ReceivesATreeIntoItsOutputFolderMadeFirst) {
  platform::testing::TempDir dir;
  std::ofstream(dir.Join("f")) << "content";
  const std::string outdir = dir.Join("out/nested");
  auto a = NewFSSyncTarget({WithFSSyncDir(1, outdir)});
  auto [peer, me] = dirsync::Pipe();
  base::Error sendErr;
  auto fs = dirsync::NewFS(dir.path());
  ASSERT_TRUE(fs.ok());
  // The output folder lies inside the folder being sent, so the pattern limits the transfer to f
  // and keeps the tree being written out of the tree being read.
  auto only = dirsync::WithPatterns(*fs, {"f"}, {}, {});
  // Sender and handler exchange packets, so they run at the same time. sendErr is read only after
  // the join.
  std::thread t([&, p = peer.get()] { sendErr = dirsync::Send(base::Context::Background(), *p, only, nullptr); });
  scriptedBytes none({});
  auto err = a->handle(base::Context::Background(), {{kKeyExporterID, {"1"}}}, *me, none);
  me.reset();
  t.join();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(sendErr) << sendErr.Message();
  std::ifstream in(outdir + "/f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
  struct stat st;
  // The mode is checked on the parent, which was also missing: folders made on the way get 0700 as
  // well.
  ASSERT_EQ(::stat(dir.Join("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileSync, ServesOnlyTheFoldersItOffersUnderTheirDecodedNames) {
  platform::testing::TempDir dir;
  std::ofstream(dir.Join("f")) << "x";
  auto fs = dirsync::NewFS(dir.path());
  ASSERT_TRUE(fs.ok());
  auto p = NewFSSyncProvider(std::make_shared<StaticDirSource>(std::map<std::string, dirsync::FS>{{"my dir", *fs}}));
  auto call = [&](const std::string& method, const Metadata& md) {
    auto [peer, me] = dirsync::Pipe();
    // Declared before the thread and destroyed after the join, so the folder exists for as long as
    // the receiver writes to it.
    platform::testing::TempDir dest;
    std::thread recv([&, q = peer.get()] {
      dirsync::Receive(base::Context::Background(), *q, dest.path(), {}).IgnoreError();  // the test reads the sender
    });
    auto err = p->handle(base::Context::Background(), method, md, *me);
    me.reset();
    recv.join();
    return err;
  };
  struct testCase {
    const char* name;
    std::string method;
    Metadata md;
    std::string want;  // empty: served
  };
  // The folder is offered as "my dir". With the flag true, my+dir unescapes to that name, since a
  // plus stands for a space. As yes is no boolean, my%20dir is looked up as it stands and refused.
  // The tar stream case names a valid folder, so only its protocol can be the reason for the
  // refusal.
  std::vector<testCase> cases = {
      {"no name", "diffcopy", {}, "NotFound: no access allowed to dir \"\""},
      {"escaped name, decoded", "diffcopy", {{"dir-name", {"my+dir"}}, {"dir-name-encoded", {"true"}}}, ""},
      {"escaped name, flag not a boolean",
       "diffcopy",
       {{"dir-name", {"my%20dir"}}, {"dir-name-encoded", {"yes"}}},
       "NotFound: no access allowed to dir \"my%20dir\""},
      {"tar stream", "tarstream", {{"dir-name", {"my dir"}}}, "failed to negotiate protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = call(c.method, c.md);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_NE(base::As<InvalidSessionError>(err), nullptr);
  }

  // The progress and the done queue go to the next transfer alone.
  int64_t last = -1;
  // Room for one error lets a failure be queued although the test reads the channel only after the
  // call has returned.
  auto done = std::make_shared<base::Channel<base::Error>>(1);
  p->SetNextProgressCallback([&](int64_t n, bool end) { if (end) last = n; }, done);
  ASSERT_FALSE(call("diffcopy", {{"dir-name", {"my dir"}}}));
  EXPECT_EQ(last, 1);
  EXPECT_FALSE(done->Recv().has_value());  // closed, with no failure on it
}

TEST(DecodeOpts, UnescapesOnlyWhatItsFlagSays) {
  // Each value is decoded by itself: x%2Fy becomes x/y, and the malformed %zz becomes an empty
  // string that keeps its place in the list. The flag header stays in the result, and b, which has
  // no flag, is left as it was.
  auto out = decodeOpts({{"a", {"x%2Fy", "%zz"}}, {"a-encoded", {"1"}}, {"b", {"x%2Fy"}}});
  EXPECT_EQ(out["a"], (std::vector<std::string>{"x/y", ""}));
  EXPECT_EQ(out["b"], (std::vector<std::string>{"x%2Fy"}));
  EXPECT_EQ(out["a-encoded"], (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace norvak::buildengine::session
