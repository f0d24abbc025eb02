// A registry that lies about sizes, streams without end, pads its errors and links its tag
// pages in circles: every answer costs the client an error and a bounded read, never its memory
// or its time.
#include <atomic>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "registry/client/client.h"
#include "registry/client/transport/transport.h"

namespace norvak::registry::client {
namespace {

namespace httptest = httpclient::httptest;

const base::Context kCtx = base::Context::Background();
constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";

// The size is written as given and need not fit the config; the list of layers is empty, so the
// config is the one blob referred to.
std::string manifestFor(const std::string& configDigest, int64_t size) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":)"
         R"("application/vnd.oci.image.config.v1+json","size":)" +
         std::to_string(size) + R"(,"digest":")" + configDigest + R"("},"layers":[]})";
}

// A head that promises `length` bytes, then 64 KiB pieces until the client hangs up or
// `most` bytes went out: a stream that, to the client, has no end.
httptest::Reply endless(int64_t length, size_t most, std::string contentType = "application/octet-stream") {
  httptest::Reply r;
  // Everything is captured by value, because the server runs this after endless() has returned.
  r.Raw = [length, most, contentType](netconn::Conn& conn) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                       std::to_string(length) + "\r\n\r\n";
    if (!conn.Write(head.data(), head.size()).ok()) return;
    const std::string piece(64 << 10, ' ');
    // A failed write means the client hung up and ends the loop. Otherwise `most` does: 64 MiB is
    // 1024 pieces of 64 KiB, so even a client that ignores its limits cannot keep the test running
    // forever.
    for (size_t sent = 0; sent < most; sent += piece.size()) {
      if (!conn.Write(piece.data(), piece.size()).ok()) return;
    }
  };
  return r;
}

class HostileRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads server_ through answer(), so server_ has to be set before the first
    // request; the repository that sends requests is made after that.
    auto s = httptest::Server::Start([this](const httptest::RecordedRequest& req) { return answer(req); });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    Named name;
    name.Path = "h";
    auto r = NewRepository(name, server_->URL(), transport::NewTransport(nullptr, {}));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    repo_ = *r;
  }
  void TearDown() override { server_->Close(); }

  httptest::Reply answer(const httptest::RecordedRequest& req) {
    const std::string& t = req.Target;
    // Keeps the colon: an address ending in ":5000" gives ":5000", ready to be put behind another
    // host name.
    const std::string port = server_->Addr().substr(server_->Addr().rfind(':'));
    // Without a link the page has no Link header, which makes it the last one of the listing.
    auto page = [](std::string link) {
      httptest::Reply r{200, {{"Content-Type", "application/json"}}, R"({"tags":["a"]})"};
      if (!link.empty()) r.Headers.emplace_back("Link", "<" + link + ">; rel=\"next\"");
      return r;
    };
    // A listing that never ends: pages stop linking only after the client should have given up.
    const bool enough = ++pages_ > kMaxTagPages + 50;
    // The page links to itself, so the very first link already repeats an address.
    if (t == "/v2/h/tags/list") return page(enough ? "" : "/v2/h/tags/list");
    // Same port but another host name. The "?x" keeps the linked address from matching this
    // branch, so a client that followed it would get the 404 at the end.
    if (t == "/v2/other/tags/list") return page(enough ? "" : "http://localhost" + port + "/v2/other/tags/list?x");
    // Matched by prefix because later requests carry "?last=N". The number grows with each
    // request, so no link repeats and just the page limit can stop the client.
    if (base::HasPrefix(t, "/v2/paged/tags/list")) {
      return page(enough ? "" : "/v2/paged/tags/list?last=" + std::to_string(pages_));
    }
    // The tag alone fills the limit; the 13 bytes of JSON around it push the body over.
    if (t == "/v2/wide/tags/list") {
      return {200, {}, R"({"tags":[")" + std::string(kMaxTagListBytes, 'w') + R"("]})"};
    }
    // Spaces after a JSON value are allowed, so this is a well-formed manifest that can be refused
    // for its size alone.
    if (t == "/v2/h/manifests/padded") {
      return {200, {{"Content-Type", std::string(kOCIManifest)}},
              manifestFor(FromBytes("{}"), 2) + std::string(kMaxManifestBytes, ' ')};
    }
    // Promises 1.5 GiB and sends 64 MiB at most.
    if (t == "/v2/h/manifests/endless") return endless(int64_t{1536} << 20, 64 << 20, std::string(kOCIManifest));
    if (t == "/v2/h/manifests/wordy") {
      return {404, {{"Content-Type", "application/json"}},
              R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":")" + std::string(2 << 20, 'm') + R"("}]})"};
    }
    // Blobs are filed under the digest of the content asked for, while the body may be something
    // else. "wrong" is as long as "right", so its length gives nothing away and the digest has to;
    // "sho" is two bytes short.
    if (t == "/v2/h/blobs/" + FromBytes(kConfig)) return {200, {}, std::string(kConfig)};
    if (t == "/v2/h/blobs/" + FromBytes("right")) return {200, {}, "wrong"};
    if (t == "/v2/h/blobs/" + FromBytes("short")) return {200, {}, "sho"};
    if (t == "/v2/h/blobs/" + FromBytes("big")) return {200, {}, std::string(kMaxInMemoryBlobBytes + 1, 'b')};
    if (t == "/v2/h/blobs/" + FromBytes("endless")) return endless(int64_t{1536} << 20, 64 << 20);
    return {404, {}, ""};
  }

  static constexpr std::string_view kConfig = R"({"config":{"Labels":{"a":"b"}}})";
  std::unique_ptr<httptest::Server> server_;
  std::shared_ptr<Repository> repo_;
  // Atomic because the server's handler counts while the test body, on its own thread, sets it
  // back.
  std::atomic<int> pages_{0};
};

TEST_F(HostileRegistry, ManifestsAndErrorBodiesAreReadOnlyAsFarAsTheirKindReaches) {
  auto ms = repo_->Manifests(kCtx);
  ASSERT_TRUE(ms.ok());
  for (const char* tag : {"padded", "endless"}) {
    SCOPED_TRACE(tag);
    // The digest is left empty; the tag option picks the manifest.
    auto got = (*ms)->Get(kCtx, "", {WithTag(tag)});
    ASSERT_FALSE(got.ok());
    // The limit is 4 MiB. "padded" really sends more than that, "endless" also announces it in its
    // head, and both must end in the same error.
    EXPECT_EQ(got.error().Message(), "manifest is larger than 4194304 bytes");
  }
  auto wordy = (*ms)->Get(kCtx, "", {WithTag("wordy")});
  ASSERT_FALSE(wordy.ok());
  // Cut at its limit, the body is no error list any more; what it held is kept up to the cut.
  auto* u = base::As<UnexpectedHTTPResponseError>(wordy.error());
  ASSERT_NE(u, nullptr) << wordy.error().Message().substr(0, 200);
  EXPECT_EQ(u->Response.size(), kMaxErrorBodyBytes);
  EXPECT_TRUE(base::HasPrefix(u->Response, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"mmm)"));
}

TEST_F(HostileRegistry, BlobsAreReadToTheirDeclaredSizeAndCheckedAgainstTheirDigest) {
  auto blobs = repo_->Blobs(kCtx);
  struct Case {
    std::string content;  // the digest asked for is this content's
    int64_t size;         // declared; negative: through Get, which knows no size
    std::string want;     // the error; empty: the content comes back
  } cases[] = {
      {std::string(kConfig), static_cast<int64_t>(kConfig.size()), ""},
      {std::string(kConfig), -1, ""},
      // The manifest says 2 bytes: the 3rd ends the read.
      {std::string(kConfig), 2, "is longer than its declared 2 bytes"},
      {"right", 5, "does not match its digest: its content is " + FromBytes("wrong")},
      {"right", -1, "does not match its digest"},
      {"short", 5, "ended after 3 of its declared 5 bytes"},
      {"big", -1, "is larger than 16777216 bytes"},
      {"endless", 2, "is longer than its declared 2 bytes"},
      {"endless", -1, "is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    const std::string digest = FromBytes(c.content);
    SCOPED_TRACE(c.content.substr(0, 20) + " declared " + std::to_string(c.size));
    // A placeholder that both branches below overwrite.
    base::Result<std::string> got = base::Error::New("not read");
    if (c.size < 0) {
      got = blobs->Get(kCtx, digest);
    } else {
      auto reader = blobs->Open(kCtx, digest);
      ASSERT_TRUE(reader.ok());
      got = ReadBlob(**reader, digest, c.size, kMaxInMemoryBlobBytes);
      // Closing has to succeed also after a read that stopped before the end of the stream.
      EXPECT_FALSE((*reader)->Close());
    }
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Contains(got.error().Message(), c.want)) << got.error().Message();
      // The error names the digest asked for, also where the content turned out to have another
      // one.
      EXPECT_TRUE(base::HasPrefix(got.error().Message(), "blob " + digest)) << got.error().Message();
    }
  }
}

TEST_F(HostileRegistry, TagListingsStopAtARepeatedOrForeignLinkAndAtThePageLimit) {
  struct Case {
    const char* repo;
    std::string want;
  } cases[] = {
      {"h", "tag listing: the link to " + server_->URL() + "/v2/h/tags/list leads back to a page already read"},
      {"other", "tag listing: the link to http://localhost" + server_->Addr().substr(server_->Addr().rfind(':')) +
                    "/v2/other/tags/list?x leaves the registry " + server_->Addr()},
      {"paged", "tag listing: more than 1000 pages"},
      {"wide", "tag listing is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    // Starts the count afresh, so that requests of earlier cases do not bring the page without a
    // link nearer.
    pages_ = 0;
    Named name;
    name.Path = c.repo;
    auto repo = NewRepository(name, server_->URL(), nullptr);
    ASSERT_TRUE(repo.ok());
    auto all = (*repo)->Tags(kCtx)->All(kCtx);
    // A stopped listing is an error, not a shorter list of tags. The size is evaluated only if the
    // assertion fails, and then there is a list to count.
    ASSERT_FALSE(all.ok()) << all->size() << " tags";
    EXPECT_EQ(all.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace norvak::registry::client
