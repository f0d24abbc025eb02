#include "cli/registry/client/client.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/pkg/logger/logger_testing.h"
#include "engineclient/errdefs/errdefs.h"
#include "registry/manifest/manifestlist/manifestlist.h"
#include "registry/manifest/ocischema/ocischema.h"
#include "standins/registry/registry.h"

namespace norvak::cli::registry::client {
namespace {

using standins::registry::Options;
using standins::registry::Server;

const base::Context kCtx = base::Context::Background();

// An image of one platform in the stand-in: its config, manifest and digest.
struct Image {
  std::string config_digest;
  std::string manifest;
  std::string digest;
};

// The config is pushed first because the manifest embeds its size and the digest the server
// returned for it. The layer list is empty, so the config is the only blob the image needs.
Image PutImage(Server& s, const std::string& repo, const std::string& tag, const std::string& arch) {
  Image img;
  std::string config = R"({"architecture":")" + arch + R"(","os":"linux","variant":"v1"})";
  img.config_digest = s.PutBlob(repo, config);
  img.manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":)" +
                 std::to_string(config.size()) + R"(,"digest":")" + img.config_digest + R"("},"layers":[]})";
  img.digest = s.PutManifest(repo, tag, "application/vnd.oci.image.manifest.v1+json", img.manifest);
  return img;
}

Reference Ref(const std::string& s) {
  auto r = engineclient::reference::ParseNormalizedNamed(s);
  EXPECT_TRUE(r.ok()) << s;
  return *r;
}

// Captures by value, so the resolver stays valid after the arguments are gone. It ignores the
// index it is asked about and gives the same login for any registry.
AuthConfigResolver Creds(std::string user, std::string password, std::string token = "") {
  return [=](const base::Context&, const IndexInfo&) {
    AuthConfig c;
    c.Username = user;
    c.Password = password;
    c.RegistryToken = token;
    return c;
  };
}

TEST(RegistryClient, LoopbackPlainHTTPNeedsTheInsecureFlag) {
  auto s = Server::Start();
  ASSERT_TRUE(s.ok());
  auto img = PutImage(**s, "team/app", "v1", "arm64");
  auto ref = Ref((*s)->Host() + "/team/app:v1");

  // The refusal to use plain HTTP surfaces as a not-found error naming the reference, so callers
  // see the same kind of error as for an absent image.
  auto strict = NewRegistryClient(nullptr, "norvak-test", false)->GetManifest(kCtx, ref);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "no such manifest: " + ref.String());
  EXPECT_TRUE(engineclient::errdefs::IsNotFound(strict.error()));

  auto m = NewRegistryClient(nullptr, "norvak-test", true)->GetManifest(kCtx, ref);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Descriptor.Digest, img.digest);
  // The pushed manifest carries no platform, so these values can only have come from the config
  // blob, which the client must fetch as well.
  EXPECT_EQ(m->Descriptor.Platform->Architecture, "arm64");
  EXPECT_EQ(m->Descriptor.Platform->Variant, "v1");
  EXPECT_EQ(m->Raw, img.manifest);
  ASSERT_NE(m->OCIManifest, nullptr);
  EXPECT_EQ((*s)->Requests().back().Header.Get("User-Agent"), "norvak-test");

  // By digest, the bytes must be the ones asked for.
  auto by_digest = Ref((*s)->Host() + "/team/app@" + img.digest);
  EXPECT_TRUE(NewRegistryClient(nullptr, "", true)->GetManifest(kCtx, by_digest).ok());
  (*s)->Fail("/manifests/" + img.digest, 200, "application/vnd.oci.image.manifest.v1+json", img.manifest + " ", 2);
  // The server now answers with the manifest plus one trailing space. That is still valid JSON
  // with the same content, so only a comparison of the raw bytes with the requested digest can
  // reject it.
  auto forged = NewRegistryClient(nullptr, "", true)->GetManifest(kCtx, by_digest);
  EXPECT_EQ(forged.error().Message(), "manifest verification failed for digest " + img.digest);
}

TEST(RegistryClient, ManifestLists) {
  auto s = Server::Start();
  ASSERT_TRUE(s.ok());
  auto amd = PutImage(**s, "multi", "amd", "amd64");
  auto arm = PutImage(**s, "multi", "arm", "arm64");
  std::string list = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
  list += R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":)" + std::to_string(amd.manifest.size()) +
          R"(,"digest":")" + amd.digest + R"(","platform":{"architecture":"amd64","os":"linux"}},)";
  // PutImage wrote variant v1 into this image's config, while the list says v8. The two differ on
  // purpose, so the variant check below shows which source was used.
  list += R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":)" + std::to_string(arm.manifest.size()) +
          R"(,"digest":")" + arm.digest + R"(","platform":{"architecture":"arm64","os":"linux","variant":"v8"}}]})";
  (*s)->PutManifest("multi", "all", "application/vnd.oci.image.index.v1+json", list);
  auto c = NewRegistryClient(nullptr, "", true);
  auto ref = Ref((*s)->Host() + "/multi:all");
  // The same reference fails here and succeeds in GetManifestList: the client does not pick a
  // platform from a list by itself.
  EXPECT_EQ(c->GetManifest(kCtx, ref).error().Message(), ref.String() + " is a manifest list");
  auto entries = c->GetManifestList(kCtx, ref);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Descriptor.Digest, amd.digest);
  EXPECT_EQ((*entries)[1].Descriptor.Platform->Variant, "v8") << "the entry's platform wins";
  // An entry's reference keeps the tag of the list and adds the digest of its own manifest, so it
  // points at one image.
  EXPECT_EQ((*entries)[1].Ref->String(), (*s)->Host() + "/multi:all@" + arm.digest);
  // The reverse case: a tag that holds a single image manifest is an error here, not a list of
  // one.
  auto single = c->GetManifestList(kCtx, Ref((*s)->Host() + "/multi:amd"));
  EXPECT_TRUE(base::HasPrefix(single.error().Message(), "unsupported manifest format: ")) << single.error().Message();
}

TEST(RegistryClient, PutAndMount) {
  auto s = Server::Start(Options{.users = {{"ann", "pw"}}, .token_auth = true});
  ASSERT_TRUE(s.ok());
  auto img = PutImage(**s, "src/app", "v1", "amd64");
  auto c = NewRegistryClient(Creds("ann", "pw"), "", true);
  auto m = NewRegistryClient(Creds("ann", "pw"), "", true)->GetManifest(kCtx, Ref((*s)->Host() + "/src/app:v1"));
  ASSERT_TRUE(m.ok()) << m.error().Message();

  // The source's digest names the blob, and the target names only a repository. This puts the
  // manifest's one blob into dst/app before the manifest that refers to it is pushed there.
  auto mounted = c->MountBlob(kCtx, Ref((*s)->Host() + "/src/app@" + img.config_digest), Ref((*s)->Host() + "/dst/app"));
  EXPECT_FALSE(mounted) << mounted.Message();
  EXPECT_TRUE((*s)->Blob("dst/app", img.config_digest).has_value());

  auto digest = c->PutManifest(kCtx, Ref((*s)->Host() + "/dst/app:v2"), *m->OCIManifest);
  ASSERT_TRUE(digest.ok()) << digest.error().Message();
  // Equal digests mean the manifest arrived byte for byte as it was read; re-encoding it with
  // other spacing or key order would change the digest.
  EXPECT_EQ(*digest, img.digest);
  EXPECT_EQ((*s)->ManifestDigest("dst/app", "v2"), img.digest);

  // A well-formed digest that was never pushed to the source, so the registry has nothing to mount
  // and starts an upload instead. The client reports that as ErrBlobCreated.
  auto absent = "sha256:" + std::string(64, '0');
  auto created = c->MountBlob(kCtx, Ref((*s)->Host() + "/src/app@" + absent), Ref((*s)->Host() + "/dst/app"));
  auto* e = base::As<ErrBlobCreated>(created);
  ASSERT_NE(e, nullptr) << created.Message();
  EXPECT_EQ(created.Message(), "blob mounted from: " + (*s)->Host() + "/src/app@" + absent + " to: " + (*s)->Host() + "/dst/app");
  // With neither tag nor digest there is no name to store the manifest under, and the client
  // returns an error without assuming a default tag.
  EXPECT_EQ(c->PutManifest(kCtx, Ref((*s)->Host() + "/dst/app"), *m->OCIManifest).error().Message(),
            (*s)->Host() + "/dst/app no tag or digest");
}

TEST(RegistryClient, RegistryTokenSkipsTheTokenService) {
  auto s = Server::Start(Options{.users = {{"ann", "pw"}}, .token_auth = true});
  ASSERT_TRUE(s.ok());
  PutImage(**s, "team/app", "v1", "amd64");
  // User and password stay empty, leaving the ready-made token as the only credential.
  auto r = NewRegistryClient(Creds("", "", "given-token"), "", true)->GetManifest(kCtx, Ref((*s)->Host() + "/team/app:v1"));
  ASSERT_FALSE(r.ok()) << "the stand-in did not issue that token";
  // The read fails either way, so the proof lies in the recorded requests: none may go to /token,
  // and at least one must carry the given token.
  bool sent = false;
  for (const auto& req : (*s)->Requests()) {
    EXPECT_FALSE(base::HasPrefix(req.Target, "/token")) << req.Target;
    sent |= req.Header.Get("Authorization") == "Bearer given-token";
  }
  EXPECT_TRUE(sent);
}

// Passwords and tokens reach the registry and never a log line, at any level.
TEST(RegistryClient, NoCredentialInALogLine) {
  auto& capture = logger::testing::CapturedLog::Get();
  logger::ProcessLogger()->SetLevel(logger::Level::Debug);
  capture.Take();
  auto s = Server::Start(Options{.users = {{"ann", "s3cret-pw"}}, .token_auth = true});
  ASSERT_TRUE(s.ok());
  PutImage(**s, "team/app", "v1", "amd64");
  auto c = NewRegistryClient(Creds("ann", "s3cret-pw"), "", true);
  ASSERT_TRUE(c->GetManifest(kCtx, Ref((*s)->Host() + "/team/app:v1")).ok());
  // A failed read is included because error paths log too.
  EXPECT_FALSE(c->GetManifest(kCtx, Ref((*s)->Host() + "/team/missing:v1")).ok());
  NewRegistryClient(Creds("", "", "tok-123-secret"), "", true)->GetManifest(kCtx, Ref((*s)->Host() + "/team/app:v1")).IgnoreError();
  std::vector<std::string> tokens;
  // Tokens issued during the run can't be known beforehand, so they are gathered from the headers
  // the server received; 7 is the length of "Bearer ".
  for (const auto& req : (*s)->Requests()) {
    auto a = req.Header.Get("Authorization");
    if (base::HasPrefix(a, "Bearer ")) tokens.push_back(a.substr(7));
  }
  // Without this check an empty list would let the token search below pass without testing
  // anything.
  ASSERT_FALSE(tokens.empty());
  auto lines = capture.Take();
  EXPECT_FALSE(lines.empty()) << "the client logs its endpoints at debug level";
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << line;
    // Basic authentication sends user and password joined by a colon in Base64, so the encoded
    // form would reveal the password just as well.
    EXPECT_EQ(line.find(base::Base64Encode("ann:s3cret-pw")), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-123-secret"), std::string::npos) << line;
    for (const auto& t : tokens) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }
  logger::ProcessLogger()->SetLevel(logger::Level::Info);
}

}  // namespace
}  // namespace norvak::cli::registry::client
