#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <grpcpp/grpcpp.h>
#include <openssl/sha.h>

#include "base/strings.h"
#include "buildengine/session/content/content.grpc.pb.h"
#include "buildengine/session/content/service.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::session::content {
namespace {

namespace pb = containerd::services::content::v1;

std::string sha256(std::string_view b) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), sum);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

std::string readBlob(Store& s, const std::string& dgst) {
  auto r = s.ReaderAt(base::Context::Background(), {0, dgst});
  if (!r.ok()) return "<" + r.error().Message() + ">";
  std::string out((*r)->Size(), '\0');
  auto n = (*r)->ReadAt(out.data(), out.size(), 0);
  return n.ok() ? out.substr(0, *n) : "<" + n.error().Message() + ">";
}

base::Error put(Store& s, const std::string& ref, const std::string& data, const std::string& expected) {
  auto w = s.Writer(base::Context::Background(), {ref, {static_cast<int64_t>(data.size()), expected}});
  if (!w.ok()) return w.error();
  if (auto err = (*w)->Write(data)) return err;
  return (*w)->Commit(base::Context::Background(), static_cast<int64_t>(data.size()), expected, {});
}

TEST(LocalStore, IngestsResumeAndCommitIntoTheImageLayoutBlobs) {
  platform::testing::TempDir dir;
  auto s = NewLocalStore(dir.path());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto ctx = base::Context::Background();
  const std::string blob = "layer bytes, in two pieces";
  const std::string dgst = sha256(blob);

  {
    auto w = (*s)->Writer(ctx, {"layer-1", {static_cast<int64_t>(blob.size()), dgst}});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE((*w)->Write(blob.substr(0, 10)));
    // A second writer of the same ingest waits its turn.
    auto again = (*s)->Writer(ctx, {"layer-1", {}});
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(base::Is(again.error(), ErrUnavailable)) << again.error().Message();
  }  // closed without a commit: the ingest stays
  auto st = (*s)->Status(ctx, "layer-1");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->Offset, 10);
  EXPECT_EQ(st->Total, static_cast<int64_t>(blob.size()));
  EXPECT_EQ(st->Expected, dgst);
  auto all = (*s)->ListStatuses(ctx, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);

  {
    auto w = (*s)->Writer(ctx, {"layer-1", {}});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE((*w)->Write(blob.substr(10)));
    // What was committed must be what was asked for.
    auto bad = (*w)->Commit(ctx, 0, sha256("other"), {});
    EXPECT_TRUE(base::Is(bad, ErrFailedPrecondition)) << bad.Message();
    auto short_ = (*w)->Commit(ctx, 3, "", {});
    EXPECT_TRUE(base::Is(short_, ErrFailedPrecondition)) << short_.Message();
    ASSERT_FALSE((*w)->Commit(ctx, static_cast<int64_t>(blob.size()), dgst, {}));
  }
  const std::string path = dir.Join("blobs/sha256/" + dgst.substr(7));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), blob);
  struct stat fst;
  ASSERT_EQ(::stat(path.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0444u);
  EXPECT_FALSE((*s)->Status(ctx, "layer-1").ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("ingest")));

  EXPECT_EQ(readBlob(**s, dgst), blob);
  auto r = (*s)->ReaderAt(ctx, {0, dgst});
  ASSERT_TRUE(r.ok());
  char part[5];
  auto n = (*r)->ReadAt(part, sizeof part, 6);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(part, *n), "bytes");
  auto info = (*s)->Info(ctx, dgst);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Size, static_cast<int64_t>(blob.size()));

  // Stored once: a writer for a digest already there, or a second commit of the same bytes.
  auto dup = (*s)->Writer(ctx, {"layer-2", {0, dgst}});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(base::Is(dup.error(), ErrAlreadyExists));
  EXPECT_TRUE(base::Is(put(**s, "layer-3", blob, ""), ErrAlreadyExists));
  EXPECT_EQ(readBlob(**s, dgst), blob);

  ASSERT_FALSE(put(**s, "config", "{}", sha256("{}")));
  std::vector<std::string> walked;
  ASSERT_FALSE((*s)->Walk(ctx, [&](const Info& i) { walked.push_back(i.Digest); return base::Error(); }, {}));
  std::sort(walked.begin(), walked.end());
  std::vector<std::string> want = {dgst, sha256("{}")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(walked, want);
  walked.clear();
  ASSERT_FALSE((*s)->Walk(ctx, [&](const Info& i) { walked.push_back(i.Digest); return base::Error(); },
                          {"digest==" + dgst}));
  EXPECT_EQ(walked, std::vector<std::string>{dgst});

  ASSERT_FALSE((*s)->Delete(ctx, dgst));
  EXPECT_TRUE(base::Is((*s)->Delete(ctx, dgst), ErrNotFound));
  EXPECT_TRUE(base::Is((*s)->Info(ctx, dgst).error(), ErrNotFound));
  EXPECT_TRUE(base::Is((*s)->Update(ctx, {.Digest = sha256("{}")}, {}).error(), ErrFailedPrecondition));

  {
    auto w = (*s)->Writer(ctx, {"dropped", {}});
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Write("x"));
  }
  ASSERT_FALSE((*s)->Abort(ctx, "dropped"));
  EXPECT_TRUE(base::Is((*s)->Abort(ctx, "dropped"), ErrNotFound));
  EXPECT_FALSE(NewLocalStore(dir.Join("missing")).ok());
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LocalStore, NamesFromTheEngineNeverBecomePathsOfTheirOwn) {
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("store"));
  std::ofstream(dir.Join("secret")) << "kept";
  auto s = NewLocalStore(dir.Join("store"));
  ASSERT_TRUE(s.ok());
  auto ctx = base::Context::Background();
  const std::string hex = sha256("x").substr(7);
  for (const std::string& d : std::vector<std::string>{"sha256:../../secret", "sha256:" + hex.substr(1), "sha256:" + hex + "0",
                               "SHA256:" + hex, "sha256:" + upper(hex), "md5:0123", "", hex,
                               "sha256:" + hex + "/../../secret"}) {
    EXPECT_TRUE(base::Is(ValidateDigest(d), ErrInvalidArgument)) << d;
    EXPECT_TRUE(base::Is((*s)->Info(ctx, d).error(), ErrInvalidArgument)) << d;
    EXPECT_TRUE(base::Is((*s)->ReaderAt(ctx, {0, d}).error(), ErrInvalidArgument)) << d;
    EXPECT_TRUE(base::Is((*s)->Delete(ctx, d), ErrInvalidArgument)) << d;
    if (!d.empty()) {  // a writer's empty digest is one not checked
      EXPECT_TRUE(base::Is((*s)->Writer(ctx, {"r", {0, d}}).error(), ErrInvalidArgument)) << d;
    }
  }
  // A reference is only ever the name of an ingest, hashed.
  ASSERT_FALSE(put(**s, "../../secret", "y", ""));
  std::ifstream in(dir.Join("secret"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  EXPECT_FALSE(ValidateDigest("sha512:" + std::string(128, 'a')));
}

// A server of registered services on a socket in a temporary folder.
class servedAttachable : public Server {
 public:
  explicit servedAttachable(Attachable& a, const std::string& sock) {
    a.Register(*this);
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
    for (auto* s : services_) b.RegisterService(s);
    server_ = b.BuildAndStart();
    stub_ = pb::Content::NewStub(grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
  }
  ~servedAttachable() override { server_->Shutdown(); }
  void RegisterService(grpc::Service* s, const google::protobuf::ServiceDescriptor* d) override {
    services_.push_back(s);
    names_.push_back(d->full_name());
  }
  pb::Content::Stub& stub() { return *stub_; }
  std::vector<std::string> names_;

 private:
  std::vector<grpc::Service*> services_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::Content::Stub> stub_;
};

TEST(AttachableContentStore, EachRequestReachesTheStoreItsHeaderNames) {
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("a"));
  std::filesystem::create_directories(dir.Join("b"));
  auto a = NewLocalStore(dir.Join("a"));
  auto b = NewLocalStore(dir.Join("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE(put(**b, "r", "in b", ""));
  auto att = NewAttachable({{"local:" + dir.Join("a"), *a}, {"oci:b", *b}});
  servedAttachable srv(*att, dir.Join("content.sock"));
  EXPECT_EQ(srv.names_, std::vector<std::string>{"containerd.services.content.v1.Content"});

  // A blob written through the service into one store, read back through it, absent in the other.
  const std::string blob(3 << 20, 'z');
  {
    grpc::ClientContext cc;
    cc.AddMetadata(kStoreIDHeader, "local:" + dir.Join("a"));
    auto w = srv.stub().Write(&cc);
    pb::WriteContentRequest req;
    req.set_action(pb::STAT);
    req.set_ref("big");
    req.set_total(static_cast<int64_t>(blob.size()));
    req.set_expected(sha256(blob));
    pb::WriteContentResponse res;
    ASSERT_TRUE(w->Write(req) && w->Read(&res));
    EXPECT_EQ(res.offset(), 0);
    for (size_t off = 0; off < blob.size(); off += 1 << 20) {
      req.set_action(off + (1 << 20) >= blob.size() ? pb::COMMIT : pb::WRITE);
      req.set_offset(static_cast<int64_t>(off));
      req.set_data(blob.substr(off, 1 << 20));
      ASSERT_TRUE(w->Write(req) && w->Read(&res));
    }
    w->WritesDone();
    ASSERT_TRUE(w->Finish().ok());
    EXPECT_EQ(res.digest(), sha256(blob));
  }
  {
    grpc::ClientContext cc;
    cc.AddMetadata(kStoreIDHeader, "local:" + dir.Join("a"));
    pb::ReadContentRequest req;
    req.set_digest(sha256(blob));
    auto r = srv.stub().Read(&cc, req);
    std::string got;
    pb::ReadContentResponse msg;
    while (r->Read(&msg)) {
      EXPECT_EQ(msg.offset(), static_cast<int64_t>(got.size()));
      got += msg.data();
    }
    ASSERT_TRUE(r->Finish().ok());
    EXPECT_TRUE(got == blob);
  }
  struct tc {
    const char* name;
    std::vector<std::string> ids;
    std::string dgst;
    grpc::StatusCode code;
    std::string message;
  };
  std::vector<tc> cases = {
      {"no header", {}, sha256("in b"), grpc::StatusCode::INVALID_ARGUMENT,
       "request lacks metadata \"craftmill-attachable-store-id\": invalid argument"},
      {"the first of several", {"oci:b", "local:" + dir.Join("a")}, sha256("in b"), grpc::StatusCode::OK, ""},
      {"the other store", {"local:" + dir.Join("a")}, sha256("in b"), grpc::StatusCode::NOT_FOUND,
       "content digest " + sha256("in b") + ": not found"},
      {"no export folder", {"export"}, sha256("in b"), grpc::StatusCode::NOT_FOUND, "unknown store export: not found"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext cc;
    for (const auto& id : c.ids) cc.AddMetadata(kStoreIDHeader, id);
    pb::InfoRequest req;
    req.set_digest(c.dgst);
    pb::InfoResponse res;
    auto st = srv.stub().Info(&cc, req, &res);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    if (st.ok()) {
      EXPECT_EQ(res.info().size(), 4) << c.name;
    }
  }

  attachableContentStore none({});
  auto noMetadata = none.Info(base::Context::Background(), sha256("x"));
  ASSERT_FALSE(noMetadata.ok());
  EXPECT_EQ(noMetadata.error().Message(), "request lacks metadata: invalid argument");
}

}  // namespace
}  // namespace norvak::buildengine::session::content
