#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "registry/client/auth/auth.h"
#include "registry/client/client.h"
#include "registry/client/transport/transport.h"
#include "registry/manifest/ocischema/ocischema.h"
#include "registry/manifest/schema2/schema2.h"
#include "standins/registry/registry.h"

namespace norvak::registry {
namespace {

namespace fs = std::filesystem;
using standins::registry::Options;
using standins::registry::Server;

const base::Context kCtx = base::Context::Background();

// A folder of the test's own (the clients' stores, temporary files and credentials), removed
// at the end.
class Folder {
 public:
  Folder() {
    // mkdtemp overwrites the six X's in place with a unique suffix, so the template has to be a
    // writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "norvak-registry-peers-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    // With an error code passed in, a file that can't be deleted is reported there instead of
    // thrown, which from a destructor would end the whole test program.
    fs::remove_all(path_, ec);
  }
  // Returns a string, not a path, so that results can go straight into argument lists. As / binds
  // tighter than +, "HOME=" + dir / "home" joins the folder and the name first and then adds the
  // prefix. An absolute name would replace the folder altogether.
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Runs a client with its state in the test's folder; the output and whether it succeeded.
std::pair<std::string, base::Error> RunClient(const Folder& dir, std::vector<std::string> args) {
  // The first argument is the program and the rest are its arguments, so args must not be empty.
  base::Command cmd(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  // getenv gives null for an unset variable, and a std::string can't be built from null, hence the
  // fallback for PATH.
  cmd.Env = std::vector<std::string>{"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                                     "HOME=" + dir / "home", "TMPDIR=" + dir / "tmp",
                                     "XDG_RUNTIME_DIR=" + dir / "run", "REGISTRY_AUTH_FILE=" + dir / "auth.json"};
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "run");
  // Written only when absent, so that anything an earlier command stored there survives. The
  // stream is a temporary that closes at the end of the statement, so the file is complete before
  // the command starts.
  if (!fs::exists(dir / "auth.json")) std::ofstream(dir / "auth.json") << "{}";
  return cmd.CombinedOutput();
}

std::vector<std::string> Podman(const Folder& dir, std::vector<std::string> args) {
  // Podman's global options have to stand before the subcommand, so the caller's arguments are
  // appended after them. Every call must name the same root and runroot, or a push would not find
  // what an import stored. The vfs driver copies whole layers and so needs no overlay mounts.
  std::vector<std::string> out{"podman",         "--root",          dir / "storage", "--runroot",
                               dir / "runroot", "--storage-driver", "vfs",           "--cgroup-manager",
                               "cgroupfs",       "--events-backend", "none",          "--tmpdir", dir / "tmp"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::shared_ptr<Repository> Repo(const Server& server, const std::string& path, const std::string& auth) {
  httpclient::Header h;
  // The header goes in as a request modifier of the transport, so callers of the repository pass
  // no credentials themselves.
  h.Set("Authorization", auth);
  Named name;
  name.Path = path;
  auto r = client::NewRepository(name, server.URL(),
                                 client::transport::NewTransport(nullptr, {client::transport::NewHeaderRequestModifier(h)}));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

// Reads an image through our client and checks every digest against the bytes.
void ExpectReadable(Repository& repo, const std::string& tag) {
  // A failed ASSERT leaves only this function: the calling test carries on after it.
  auto d = repo.Tags(kCtx)->Get(kCtx, tag);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto ms = repo.Manifests(kCtx);
  auto m = (*ms)->Get(kCtx, "", {WithTag(tag)});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto payload = (*m)->Payload();
  // Two separate lookups have to agree: the digest reported for the tag, and the one computed here
  // from the manifest's own bytes.
  EXPECT_EQ(FromBytes(payload->Bytes), d->Digest);
  auto refs = (*m)->References();
  // Two is the least for a config and one layer; with fewer, the loop below could pass having
  // checked next to nothing.
  ASSERT_GE(refs.size(), 2u) << payload->Bytes;
  for (const auto& ref : refs) {
    auto blob = repo.Blobs(kCtx)->Get(kCtx, ref.Digest);
    ASSERT_TRUE(blob.ok()) << blob.error().Message();
    EXPECT_EQ(FromBytes(*blob), ref.Digest);
    EXPECT_EQ(static_cast<int64_t>(blob->size()), ref.Size);
  }
}

TEST(RealPeers, PodmanPushesAndPullsThroughTheStandIn) {
  if (!base::LookPath("podman").ok()) GTEST_SKIP() << "podman is not installed (scripts/setup installs it)";
  Folder dir;
  auto server = Server::Start(Options{.users = {{"ann", "pw"}}});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  fs::create_directories(dir / "rootfs");
  std::ofstream(dir / "rootfs/hello.txt") << "hello from a layer\n";
  auto [tar_out, tar_err] = RunClient(dir, {"tar", "-C", dir / "rootfs", "-cf", dir / "rootfs.tar", "."});
  ASSERT_FALSE(tar_err) << tar_out;
  auto [imp, imp_err] = RunClient(dir, Podman(dir, {"import", dir / "rootfs.tar", "localhost/peer:1"}));
  ASSERT_FALSE(imp_err) << imp;

  std::string target = (*server)->Host() + "/team/peer:1";
  // The registry speaks plain HTTP, which podman accepts only with TLS verification turned off.
  auto [push, push_err] =
      RunClient(dir, Podman(dir, {"push", "--tls-verify=false", "--creds", "ann:pw", "localhost/peer:1", target}));
  ASSERT_FALSE(push_err) << push;
  EXPECT_FALSE((*server)->ManifestDigest("team/peer", "1").empty());

  auto repo = Repo(**server, "team/peer", "Basic " + base::Base64Encode("ann:pw"));
  ExpectReadable(*repo, "1");

  // What our client pushes, podman pulls: the same manifest under a second tag.
  auto ms = repo->Manifests(kCtx);
  auto m = (*ms)->Get(kCtx, "", {WithTag("1")});
  ASSERT_TRUE(m.ok());
  // Only the manifest is put: the blobs it refers to are already in this repository from podman's
  // push.
  auto put = (*ms)->Put(kCtx, **m, {WithTag("2")});
  ASSERT_TRUE(put.ok()) << put.error().Message();
  auto [pull, pull_err] = RunClient(dir, Podman(dir, {"pull", "--tls-verify=false", "--creds", "ann:pw",
                                                (*server)->Host() + "/team/peer:2"}));
  ASSERT_FALSE(pull_err) << pull;
  auto [tags, tags_err] = RunClient(dir, Podman(dir, {"images", "--format", "{{.Repository}}:{{.Tag}}"}));
  // The import stored the image under localhost/peer:1, and a push adds no local name, so this
  // name can only come from the pull.
  EXPECT_NE(tags.find((*server)->Host() + "/team/peer:2"), std::string::npos) << tags;
}

// Gives the same account whatever URL asks, and drops any refresh token it is handed, so nothing
// is remembered from one token request to the next.
class staticCreds : public client::auth::CredentialStore {
 public:
  std::pair<std::string, std::string> Basic(const base::URL&) override { return {"ann", "pw"}; }
  std::string RefreshToken(const base::URL&, const std::string&) override { return ""; }
  void SetRefreshToken(const base::URL&, const std::string&, const std::string&) override {}
};

// The transport of skopeo that speaks to registries, found by behaviour: the one whose inspect
// of the stand-in's image succeeds.
std::string RegistryTransport(const Folder& dir, const std::string& image) {
  auto [help, err] = RunClient(dir, {"skopeo", "copy", "--help"});
  auto at = help.find("Supported transports:");
  if (at == std::string::npos) return "";
  std::string line = help.substr(at);
  // Drops the heading's line, and the next statement cuts at the following newline, so just one
  // line is split. From "Supported transports:\n a, b, c\n more" the names tried are a, b and c,
  // each trimmed of its spaces.
  line = line.substr(line.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  for (auto& t : base::Split(line, ",")) {
    std::string name(base::TrimSpace(t));
    auto [out, e] = RunClient(dir, {"skopeo", "inspect", "--tls-verify=false", "--creds", "ann:pw", name + "://" + image});
    if (!e) return name;
  }
  // Empty when no name worked, as when the help text has no such list; the caller has to check for
  // it.
  return "";
}

TEST(RealPeers, SkopeoCopiesWithTokenAuthAndOurClientReadsTheCopy) {
  if (!base::LookPath("skopeo").ok()) GTEST_SKIP() << "skopeo is not installed (scripts/setup installs it)";
  Folder dir;
  auto server = Server::Start(Options{.users = {{"ann", "pw"}}, .token_auth = true});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  // A compressed layer, so that the copy moves it as it is.
  std::ofstream(dir / "layer") << "bytes of a layer";
  // -n leaves the file's name and time out of the gzip header, so that they don't alter the
  // layer's bytes and digest.
  auto [layer, gzip_err] = RunClient(dir, {"gzip", "-c", "-n", dir / "layer"});
  ASSERT_FALSE(gzip_err) << layer;
  std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  std::string layer_digest = (*server)->PutBlob("src/app", layer);
  std::string config_digest = (*server)->PutBlob("src/app", config);
  // Sizes and digests come from the very strings stored above, so the descriptors match the blobs.
  // The raw string pieces that begin with a quote close the digest value opened by the piece
  // before.
  std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":)" +
                         std::to_string(config.size()) + R"(,"digest":")" + config_digest +
                         R"("},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","size":)" +
                         std::to_string(layer.size()) + R"(,"digest":")" + layer_digest + R"("}]})";
  (*server)->PutManifest("src/app", "v1", std::string(manifest::ocischema::MediaTypeImageManifest), manifest);

  std::string transport = RegistryTransport(dir, (*server)->Host() + "/src/app:v1");
  ASSERT_FALSE(transport.empty()) << "no skopeo transport inspects the stand-in";
  auto [inspect, inspect_err] = RunClient(dir, {"skopeo", "inspect", "--raw", "--tls-verify=false", "--creds", "ann:pw",
                                          transport + "://" + (*server)->Host() + "/src/app:v1"});
  ASSERT_FALSE(inspect_err) << inspect;
  // Trimming allows for a newline after the output; the manifest begins and ends with a brace, so
  // it loses nothing itself.
  EXPECT_EQ(base::TrimSpace(inspect), manifest);
  // Every request but the token's carried a bearer token once challenged.
  bool bearer = false;
  // One request with a bearer token is enough to set the flag.
  for (const auto& r : (*server)->Requests()) bearer |= base::HasPrefix(r.Header.Get("Authorization"), "Bearer ");
  EXPECT_TRUE(bearer);

  (*server)->ClearRequests();
  auto [copy, copy_err] = RunClient(dir, {"skopeo", "copy", "--insecure-policy", "--src-tls-verify=false",
                                    "--dest-tls-verify=false", "--src-creds", "ann:pw", "--dest-creds", "ann:pw",
                                    transport + "://" + (*server)->Host() + "/src/app:v1",
                                    transport + "://" + (*server)->Host() + "/dst/app:v2"});
  ASSERT_FALSE(copy_err) << copy;
  // The digest covers the manifest's exact bytes, so equality shows that the copy rewrote neither
  // the manifest nor the layer digest in it.
  EXPECT_EQ((*server)->ManifestDigest("dst/app", "v2"), FromBytes(manifest));
  // A second copy within the registry moves the layers by mount, which needs the token's
  // scope on the source repository too.
  (*server)->ClearRequests();
  auto [again, again_err] = RunClient(dir, {"skopeo", "copy", "--insecure-policy", "--src-tls-verify=false",
                                      "--dest-tls-verify=false", "--src-creds", "ann:pw", "--dest-creds", "ann:pw",
                                      transport + "://" + (*server)->Host() + "/dst/app:v2",
                                      transport + "://" + (*server)->Host() + "/third/app:v3"});
  ASSERT_FALSE(again_err) << again;
  bool mounted = false;
  for (const auto& r : (*server)->Requests()) {
    // A mount is an upload POST that names an existing blob in its query. The request log was
    // cleared just before this copy, so a match can't stem from the first one.
    mounted |= r.Method == "POST" && r.Target.find("mount=") != std::string::npos;
  }
  EXPECT_TRUE(mounted);
  EXPECT_EQ((*server)->Blob("third/app", layer_digest), layer);

  // Our client reads the copy with a token of the realm, as the registry's ping asked.
  auto base = std::make_shared<httpclient::Transport>();
  std::shared_ptr<client::auth::challenge::Manager> challenges = client::auth::challenge::NewSimpleManager();
  auto ping = httpclient::NewRequestWithContext(kCtx, "GET", (*server)->URL() + "/v2/");
  // Sent through the bare transport, with no authorizer, so that the registry's challenge comes
  // back as the answer.
  auto pinged = httpclient::Client{base}.Do(*ping);
  ASSERT_TRUE(pinged.ok()) << pinged.error().Message();
  (*pinged)->Body->Close().IgnoreError();
  // This has to come before the repository is used: the authorizer below shares this manager and
  // learns from it which scheme and realm the registry asks for.
  ASSERT_FALSE(challenges->AddResponse(**pinged));
  auto creds = std::make_shared<staticCreds>();
  // The token handler is tied to pulling from dst/app, so the repository opened below must have
  // that same path.
  auto authorizer = client::auth::NewAuthorizer(
      challenges, {client::auth::NewTokenHandler(base, creds, "dst/app", {"pull"}), client::auth::NewBasicHandler(creds)});
  Named name;
  name.Path = "dst/app";
  auto opened = client::NewRepository(name, (*server)->URL(), client::transport::NewTransport(base, {authorizer}));
  ASSERT_TRUE(opened.ok());
  auto repo = *opened;
  ExpectReadable(*repo, "v2");
}

}  // namespace
}  // namespace norvak::registry
