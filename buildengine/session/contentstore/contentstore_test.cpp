/*
 * Runs the content service on a real gRPC server over a unix socket and checks that the store
 * header decides which local store answers. Two stores are set up in temporary folders, one filled
 * directly and the other through the service's Write stream. Reads and Info calls then show what
 * each store holds, and a final call goes to the routing store without any server.
 */
#include "buildengine/session/contentstore/contentstore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <grpcpp/grpcpp.h>
#include <openssl/sha.h>

#include "base/strings.h"
#include "buildengine/session/contentstore/content.grpc.pb.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::session::contentstore {
namespace {

namespace pb = containerd::services::content::v1;
using content::NewLocalStore;

// Builds a digest in the form the stores use, the algorithm's name, a colon and the hash in hex,
// so tests can name a blob by its bytes.
std::string sha256(std::string_view b) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), sum);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

// Stores a blob by calling the store directly, past the service and its header, so a test can
// prepare a store on its own.
base::Error put(Store& s, const std::string& ref, const std::string& data, const std::string& expected) {
  auto w = s.Writer(base::Context::Background(), {ref, {static_cast<int64_t>(data.size()), expected}});
  if (!w.ok()) return w.error();
  if (auto err = (*w)->Write(data)) return err;
  return (*w)->Commit(base::Context::Background(), static_cast<int64_t>(data.size()), expected, {});
}

// A server of registered services on a socket in a temporary folder.
class servedAttachable : public Server {
 public:
  explicit servedAttachable(Attachable& a, const std::string& sock) {
    // Register calls back into RegisterService, which only gathers pointers. It must run before
    // the builder's loop, as services have to be added before the server starts.
    a.Register(*this);
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
    for (auto* s : services_) b.RegisterService(s);
    server_ = b.BuildAndStart();
    stub_ = pb::Content::NewStub(grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
  }
  // Stops the server before the members go. The gathered services are plain pointers, so the
  // attachable must outlive this object; the test declares it first.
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
  // An error converts to true, so ASSERT_FALSE means the blob was stored.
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
    // Opens the ingest without data. The reference, total and digest stay set in req, so each
    // later message repeats them.
    req.set_action(pb::STAT);
    req.set_ref("big");
    req.set_total(static_cast<int64_t>(blob.size()));
    req.set_expected(sha256(blob));
    pb::WriteContentResponse res;
    // Every request gets exactly one reply, so writing and reading in turn keeps both ends in
    // step.
    ASSERT_TRUE(w->Write(req) && w->Read(&res));
    EXPECT_EQ(res.offset(), 0);
    for (size_t off = 0; off < blob.size(); off += 1 << 20) {
      // The 3 MiB go in three pieces: those at 0 and 1 MiB are writes, and at 2 MiB the sum
      // reaches the blob's size, so the last piece travels in the commit itself.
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
      // Each piece must begin where the bytes received so far end, which shows that none is
      // missing or out of order.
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
  // "in b" lives only in the second store, so the same digest is found or not depending on the
  // header alone.
  std::vector<tc> cases = {
      {"no header", {}, sha256("in b"), grpc::StatusCode::INVALID_ARGUMENT,
       "request lacks metadata \"craftmill-attachable-store-id\": invalid argument"},
      {"the first of several", {"oci:b", "local:" + dir.Join("a")}, sha256("in b"), grpc::StatusCode::OK, ""},
      {"the other store", {"local:" + dir.Join("a")}, sha256("in b"), grpc::StatusCode::NOT_FOUND,
       "content digest " + sha256("in b") + ": not found"},
      {"no export folder", {"export"}, sha256("in b"), grpc::StatusCode::NOT_FOUND, "unknown store export: not found"},
  };
  for (const auto& c : cases) {
    // A client context serves one call only, so each case makes its own.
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

  // The service attaches metadata to every context, so the case of none at all is reached only by
  // calling the routing store directly.
  attachableContentStore none({});
  auto noMetadata = none.Info(base::Context::Background(), sha256("x"));
  ASSERT_FALSE(noMetadata.ok());
  EXPECT_EQ(noMetadata.error().Message(), "request lacks metadata: invalid argument");
}

}  // namespace
}  // namespace norvak::buildengine::session::contentstore
