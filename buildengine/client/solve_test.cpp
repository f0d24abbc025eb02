/*
 * Drives Solve and its helpers against a testing::Node that listens on a Unix socket in a
 * temporary folder, answers from a JSON state and records the calls it gets. A test builds a graph
 * and a SolveOpt, runs the solve while a second thread takes the status records, then compares the
 * result, the records and the node's call log. The Ref chosen picks the canned status: "b1" ends
 * after three responses, "held" stays open. Other tests call prepareSyncedFiles, prepareMounts and
 * updateIndexes directly and need no node.
 */
#include "buildengine/client/solve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "buildengine/client/client_testing.h"
#include "buildengine/client/ociindex/ociindex.h"
#include "buildengine/client/graph/fileop.h"
#include "buildengine/solver/pb/ops.pb.h"

namespace norvak::buildengine::client {
namespace {

using testing::Node;

// Three status responses for "b1", and a stream that the node keeps open for "held".
constexpr const char* kState = R"({
  "info": {"package": "craftmill", "version": "v0.19.0"},
  "exporterResponse": {"image.name": "x"},
  "status": {
    "b1": {"responses": [
      {"vertexes": [{"digest": "sha256:a", "name": "[1/2] FROM scratch"}]},
      {"logs": [{"vertex": "sha256:a", "msg": "aGkK"}]},
      {"vertexes": [{"digest": "sha256:a", "name": "[1/2] FROM scratch", "cached": true}]}
    ]},
    "held": {"responses": [{"vertexes": [{"digest": "sha256:h", "name": "RUN sleep"}]}], "holdOpen": true}
  }
})";

// A graph whose source is op and whose result is its output.
std::shared_ptr<graph::Definition> graphOf(const ::pb::Op& src) {
  auto def = std::make_shared<graph::Definition>();
  std::string bytes = src.SerializeAsString();
  // Def holds ops in serialized form, so a graph under test can be made by hand from a single op,
  // without going through State and Marshal.
  def->Def.push_back(bytes);
  return def;
}

// A build that makes a folder, marshalled as the node checks it.
std::shared_ptr<graph::Definition> aBuild() {
  auto def = graph::State().Dir("/").File(graph::Mkdir("/out", 0755)).Marshal(base::Context::Background());
  EXPECT_TRUE(def.ok()) << def.error().Message();
  // A failed marshal is recorded as a test failure and yields null, which a solve without a
  // frontend refuses as an "invalid empty definition".
  return def.ok() ? *def : nullptr;
}

::pb::Op sourceOp(const std::string& id) {
  ::pb::Op op;
  op.mutable_source()->set_identifier(id);
  return op;
}

// Gives each test its own node and a client connected to it. The socket lives in the test's
// temporary folder, so tests do not meet on one address. The node is constructed before the client
// dials it.
class SolveOnNode : public ::testing::Test {
 protected:
  SolveOnNode() : node_(kState, {"unix://" + dir_.Join("node.sock")}) {
    auto c = New(base::Context::Background(), "unix://" + dir_.Join("node.sock"));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    // A constructor cannot use the ASSERT macros, which return from the function; the failure is
    // recorded above and c_ stays null.
    if (c.ok()) c_ = std::move(*c);
  }

  // What one solve left behind: its result, the records taken from the queue, and whether the
  // queue was already closed when the call returned.
  struct outcome {
    base::Result<SolveResponse> res;
    std::vector<SolveStatus> records;
    bool closed = false;
  };
  // Runs f with a status queue whose records are taken as they come.
  template <typename F>
  outcome withQueue(F f) {
    base::Channel<SolveStatus> ch(0);
    std::vector<SolveStatus> records;
    // The taker needs its own thread: f sends records while it runs, and the receiver has to keep
    // taking until it returns. The loop ends when Recv gives nothing more, which is after the
    // queue is closed.
    std::thread take([&] {
      while (auto s = ch.Recv()) records.push_back(std::move(*s));
    });
    auto res = f(&ch);
    // A queue left open would keep the taker waiting: close it for the failing case.
    auto [done, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the probe, so that Send has no reason to wait on a queue that is still
    // open. A closed queue answers ErrChanClosed, which is how closed is found out. The probe must
    // come before the Close below, or it would report closed for every f.
    cancel();
    bool closed = ch.Send(SolveStatus{}, done) == base::ErrChanClosed;
    ch.Close();
    // The thread appends to records by reference, so it has to finish before records is moved into
    // the outcome.
    take.join();
    return {std::move(res), std::move(records), closed};
  }
  std::vector<std::string> calls(const std::string& method) const { return node_.Calls(method); }

  // Order matters: node_ takes its socket path from dir_, so dir_ must be declared first.
  // Destruction runs the other way: client, node, then folder.
  platform::testing::TempDir dir_;
  Node node_;
  std::unique_ptr<Client> c_;
};

// Each case is one rule of the request check with its exact message. The call log is looked at
// once, after all cases, so a single request that reached the node would fail the test.
TEST_F(SolveOnNode, RefusesBadRequestsBeforeSendingAnything) {
  auto withLocal = graphOf(sourceOp("local://context"));
  auto plain = graphOf(sourceOp("norvak-image://scratch"));
  // Gives a null writer without an error. The cases that use it are about Output being set at all,
  // not about what it returns.
  session::FileOutputFunc noWriter = [](const std::map<std::string, std::string>&)
      -> base::Result<std::unique_ptr<sync::stream::WriteCloser>> { return std::unique_ptr<sync::stream::WriteCloser>(); };
  struct tc {
    const char* name;
    std::shared_ptr<graph::Definition> def;
    SolveOpt opt;
    const char* want;
  };
  std::vector<tc> cases = {
      {"no graph, no frontend", nullptr, {}, "invalid empty definition"},
      {"both", plain, {.Frontend = "containerfile.v0"}, "invalid definition for frontend containerfile.v0"},
      {"local folder not given", withLocal, {.LocalDirs = {{"other", "/tmp"}}}, "local directory context not enabled"},
      {"tar without a writer", plain, {.Exports = {{.Type = "tar"}}}, "output file writer is required for tar exporter"},
      {"local without a folder", plain, {.Exports = {{.Type = "local"}}},
       "output directory is required for local exporter"},
      {"image with a folder", plain, {.Exports = {{.Type = "image", .OutputDir = "/tmp/x"}}},
       "output directory is not supported by image exporter"},
      {"local with a writer", plain, {.Exports = {{.Type = "local", .Output = noWriter}}},
       "output file writer is not supported by local exporter"},
      {"oci with both", plain, {.Exports = {{.Type = "oci", .Output = noWriter, .OutputDir = "/tmp/x"}}},
       "both file and directory output is not supported by oci exporter"},
      {"preinitialized without a session", plain, {.SessionPreInitialized = true},
       "no session provided for preinitialized option"},
  };
  for (const auto& c : cases) {
    auto out = withQueue([&](base::Channel<SolveStatus>* ch) { return c_->Solve(base::Context::Background(), c.def, c.opt, ch); });
    ASSERT_FALSE(out.res.ok()) << c.name;
    EXPECT_EQ(out.res.error().Message(), c.want) << c.name;
    // The queue must be closed on a refusal too, or a caller's receiving thread would wait for
    // ever.
    EXPECT_TRUE(out.closed) << c.name;
  }
  auto cb = [](const base::Context&, const std::string&, const std::shared_ptr<session::Session>&,
               const std::map<std::string, std::string>&) { return base::Error(); };
  // The lower-case solve is called directly because Client::Solve takes no callback. It also shows
  // that a null status channel is accepted.
  auto both = solve(*c_, base::Context::Background(), plain, cb, {}, nullptr);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Message(), "invalid with def and cb");
  EXPECT_TRUE(calls("Solve").empty());
  EXPECT_TRUE(calls("Session").empty());
}

TEST(PrepareSyncedFiles, OffersOnlyTheFoldersTheGraphNamesOwnedByRoot) {
  platform::testing::TempDir dir;
  auto a = session::dirsync::NewFS(dir.path());
  ASSERT_TRUE(a.ok());
  // One folder under two names, so that the lookups below can differ by name alone.
  std::map<std::string, session::dirsync::FS> mounts = {{"a", *a}, {"b", *a}};
  // An image source names no local folder, so nothing is offered although two mounts were given.
  auto none = prepareSyncedFiles(graphOf(sourceOp("norvak-image://scratch")).get(), mounts);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->empty());
  // With no definition there is nothing to select by, as in a frontend build, so every mount is
  // offered.
  auto all = prepareSyncedFiles(nullptr, mounts);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE((*all)->LookupDir("a") && (*all)->LookupDir("b"));
  auto named = prepareSyncedFiles(graphOf(sourceOp("local://b")).get(), mounts);
  ASSERT_TRUE(named.ok());
  auto b = (*named)->LookupDir("b");
  ASSERT_TRUE(b);
  EXPECT_FALSE((*named)->LookupDir("a"));
  session::dirsync::Stat st;
  st.set_uid(1000);
  st.set_gid(1000);
  // The filters work on the entry in place: each returns true to keep it, and together they turn
  // owner 1000:1000 into 0:0.
  for (auto& f : b->filters) EXPECT_TRUE(f(st));
  EXPECT_EQ(st.uid(), 0u);
  EXPECT_EQ(st.gid(), 0u);
  graph::Definition bad;
  // Both bytes have the top bit set, so the protobuf tag they begin never ends and the op cannot
  // be parsed.
  bad.Def.push_back("\xff\xff");
  auto broken = prepareSyncedFiles(&bad, mounts);
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 tests for a prefix; the parser's own words after it are left open.
  EXPECT_EQ(broken.error().Message().rfind("failed to parse graph proto op: ", 0), 0u) << broken.error().Message();

  // LocalMounts and LocalDirs share one set of names, so the same name in both is an error and
  // neither silently wins.
  SolveOpt twice;
  twice.LocalMounts = {{"a", *a}};
  twice.LocalDirs = {{"a", dir.path()}};
  auto m = prepareMounts(twice);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "local mount a already exists");
}

TEST_F(SolveOnNode, SendsTheBuildWithItsSessionAndStreamsItsStatus) {
  auto def = aBuild();
  SolveOpt opt;
  // Has to match a key of the status object in kState, since that is where the three records come
  // from.
  opt.Ref = "b1";
  opt.SharedKey = "key-1";
  opt.FrontendAttrs = {{"target", "final"}};
  opt.Exports = {{.Type = "image", .Attrs = {{"name", "x"}}}, {.Type = "oci"}};
  opt.AllowedEntitlements = {"network.host"};
  auto out = withQueue([&](base::Channel<SolveStatus>* ch) { return c_->Solve(base::Context::Background(), def, opt, ch); });
  ASSERT_TRUE(out.res.ok()) << out.res.error().Message();
  EXPECT_EQ(out.res->ExporterResponse, (std::map<std::string, std::string>{{"image.name", "x"}}));
  ASSERT_EQ(out.records.size(), 3u);
  EXPECT_EQ(out.records[0].Vertexes.at(0)->Name, "[1/2] FROM scratch");
  // The canned msg is Base64 text, as JSON carries bytes; the record holds the decoded data.
  EXPECT_EQ(std::string(out.records[1].Logs.at(0)->Data), "hi\n");
  EXPECT_TRUE(out.records[2].Vertexes.at(0)->Cached);
  EXPECT_TRUE(out.closed);

  auto solves = calls("Solve");
  ASSERT_EQ(solves.size(), 1u);
  const std::string& s = solves[0];
  // The first export, "image", is sent twice: in the deprecated single-exporter fields and at the
  // head of Exporters. The second, "oci", appears in the list alone, and its empty Attrs are left
  // out of the logged JSON.
  for (const char* want : {"\"Ref\":\"b1\"", "\"ExporterDeprecated\":\"image\"", "\"ExporterAttrsDeprecated\":{\"name\":\"x\"}",
                           "\"Exporters\":[{\"Type\":\"image\",\"Attrs\":{\"name\":\"x\"}},{\"Type\":\"oci\"}]",
                           "\"FrontendAttrs\":{\"target\":\"final\"}", "\"Entitlements\":[\"network.host\"]"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want << " in " << s;
  }
  // The session the engine is told of is the one that dialled it, under lower-case headers.
  auto sessions = calls("Session");
  ASSERT_EQ(sessions.size(), 1u);
  auto at = s.find("\"Session\":\"");
  ASSERT_NE(at, std::string::npos) << s;
  // Skips the 11 characters of the searched text and takes a 25-character identifier. The search
  // below includes the closing quote, so an identifier of another length would not match.
  std::string id = s.substr(at + 11, 25);
  EXPECT_NE(sessions[0].find("\"x-norvak-expose-session-uuid\":\"" + id + "\""), std::string::npos) << sessions[0];
  EXPECT_NE(sessions[0].find("\"x-norvak-expose-session-sharedkey\":\"key-1\""), std::string::npos) << sessions[0];
  // Matches the health service's path up to the slash, whichever of its methods is listed.
  EXPECT_NE(sessions[0].find("\"x-norvak-expose-session-grpc-method\":\"/grpc.health.v1.Health/"), std::string::npos)
      << sessions[0];
  // The node reached the session's services through the Session stream.
  auto health = calls("SessionHealth");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_NE(health[0].find("\"status\":\"SERVING\""), std::string::npos) << health[0];
}

TEST(SolveFailing, StillDrainsTheStatus) {
  platform::testing::TempDir dir;
  std::string state = kState;
  // Inserted just after the opening brace, with a trailing comma so that the state stays valid
  // JSON. Code 3 is gRPC's InvalidArgument, which shows up in the message expected below.
  state.insert(1, R"("errors": {"Solve": {"code": 3, "message": "no such frontend"}},)");
  Node node(state, {"unix://" + dir.Join("node.sock")});
  auto c = New(base::Context::Background(), "unix://" + dir.Join("node.sock"));
  ASSERT_TRUE(c.ok());
  SolveOpt opt;
  opt.Ref = "b1";
  opt.Frontend = "nowhere.v0";
  base::Channel<SolveStatus> ch(0);
  size_t records = 0;
  std::thread take([&] {
    while (ch.Recv()) ++records;
  });
  auto res = (*c)->Solve(base::Context::Background(), nullptr, opt, &ch);
  // Returns only if Solve closed the queue, since nothing here closes it. It also makes records
  // safe to read, as the other thread wrote it.
  take.join();  // Solve closed the queue
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "failed to solve: InvalidArgument: no such frontend");
  // All three records of "b1" arrive even though the solve call itself failed.
  EXPECT_EQ(records, 3u);
}
// A file that cannot be opened gives an empty string, so callers check for emptiness to learn that
// a blob exists.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drops the 7 characters of "sha256:", so "sha256:ab12" becomes layout/blobs/sha256/ab12.
std::string blobPath(const std::string& layout, const std::string& dgst) {
  return layout + "/blobs/sha256/" + dgst.substr(7);
}

TEST_F(SolveOnNode, ImagesAndCachesTravelThroughTheSessionsContentStores) {
  std::filesystem::create_directories(dir_.Join("context"));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // build reads the folder.
  std::ofstream(dir_.Join("context/hello")) << "hello\n";
  // A cache to import: a manifest in a layout, found through its index's "latest".
  const std::string cacheIn = dir_.Join("cache-in");
  std::filesystem::create_directories(cacheIn);
  auto in = session::content::NewLocalStore(cacheIn);
  ASSERT_TRUE(in.ok());
  const std::string cacheManifest = R"({"schemaVersion":2,"manifests":[]})";
  std::string manifestDigest;
  {
    auto w = (*in)->Writer(base::Context::Background(), {"m", {}});
    ASSERT_TRUE(w.ok());
    // A base::Error is true when it holds an error, so ASSERT_FALSE here means that the write
    // succeeded.
    ASSERT_FALSE((*w)->Write(cacheManifest));
    // Kept outside the block, because the writer is gone after it and both the index entry and the
    // import check need the digest.
    manifestDigest = (*w)->Digest();
    ASSERT_FALSE((*w)->Commit(base::Context::Background(), 0, "", {}));
  }
  ociindex::Descriptor d;
  d.MediaType = ociindex::kIndexMediaType;
  d.Digest = manifestDigest;
  d.Size = static_cast<int64_t>(cacheManifest.size());
  ASSERT_FALSE(ociindex::NewStoreIndex(cacheIn).Put(d, {ociindex::Tag("latest")}));

  SolveOpt opt;
  opt.Ref = "b1";
  // The name must be the one LocalBuild is given below: a local source whose folder is not among
  // those given is refused.
  opt.LocalDirs = {{"context", dir_.Join("context")}};
  // Two layouts: both indexes get the image, only the last one's store gets its blobs.
  opt.Exports = {{.Type = "oci", .Attrs = {{"tar", "false"}}, .OutputDir = dir_.Join("first")},
                 {.Type = "oci", .Attrs = {{"tar", "false"}}, .OutputDir = dir_.Join("out/image")},
                 // The same image as a layout archive, to a writer.
                 {.Type = "oci", .Output = [&](const std::map<std::string, std::string>&)
                                     -> base::Result<std::unique_ptr<sync::stream::WriteCloser>> {
                    return std::unique_ptr<sync::stream::WriteCloser>(
                        std::make_unique<testing::FileWriter>(dir_.Join("image.tar")));
                  }}};
  opt.CacheImports = {{"local", {{"src", cacheIn}}}};
  // Neither this folder nor the export folders above are created by the test beforehand. The tag
  // "main" is the one the final lookup uses.
  opt.CacheExports = {{"local", {{"dest", dir_.Join("cache-out")}, {"tag", "main"}}}};
  auto out = withQueue([&](base::Channel<SolveStatus>* ch) {
    return c_->Solve(base::Context::Background(), testing::LocalBuild("context"), opt, ch);
  });
  ASSERT_TRUE(out.res.ok()) << out.res.error().Message();

  auto imports = calls("CacheImport");
  ASSERT_EQ(imports.size(), 1u);
  // The node logs the import as digest, space and size, so this ties it to the very manifest
  // stored above.
  EXPECT_NE(imports[0].find(manifestDigest + " " + std::to_string(cacheManifest.size())), std::string::npos)
      << imports[0];
  EXPECT_NE(imports[0].find("\"status\":\"OK\""), std::string::npos) << imports[0];

  const std::string image = dir_.Join("out/image");
  const std::string imageDigest = out.res->ExporterResponse.at("containerimage.digest");
  for (const auto& layout : {dir_.Join("first"), image}) {
    auto got = ociindex::NewStoreIndex(layout).Read();
    ASSERT_TRUE(got.ok()) << layout << ": " << got.error().Message();
    ASSERT_EQ(got->Manifests.size(), 1u) << layout;
    EXPECT_EQ(got->Manifests[0].Digest, imageDigest) << layout;
    // The name "x" comes from the engine's response, "image.name" in kState; the exports set no
    // name.
    EXPECT_EQ(got->Manifests[0].Annotations.at(ociindex::kImageNameAnnotation), "x") << layout;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("first/blobs")));
  // The layout holds the manifest and what it names, the layer being the context's tree.
  const std::string manifest = fileText(blobPath(image, imageDigest));
  ASSERT_FALSE(manifest.empty());
  auto layerAt = manifest.find("\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"");
  ASSERT_NE(layerAt, std::string::npos) << manifest;
  // 71 characters are the 7 of "sha256:" and 64 hex digits. Searching from layerAt passes over
  // digests that stand earlier in the manifest.
  const std::string layerDigest = manifest.substr(manifest.find("sha256:", layerAt), 71);
  // The layer's media type is a plain, uncompressed tar, so tar can list the blob directly.
  base::Command tar("tar", {"-tf", blobPath(image, layerDigest)});
  auto [listing, tarErr] = tar.Output();
  ASSERT_FALSE(tarErr) << tarErr.Message();
  EXPECT_NE(listing.find("./hello"), std::string::npos) << listing;

  base::Command archive("tar", {"-tf", dir_.Join("image.tar")});
  auto [members, archiveErr] = archive.Output();
  ASSERT_FALSE(archiveErr) << archiveErr.Message();
  for (const std::string& want :
       std::vector<std::string>{"./index.json", "./oci-layout", "./blobs/sha256/" + imageDigest.substr(7)}) {
    // The newline pins the end of the member's name, so a longer name with the same start does not
    // count.
    EXPECT_NE(members.find(want + "\n"), std::string::npos) << want << " in " << members;
  }

  // The cache export's manifest is indexed under its tag, and is in its store.
  auto cache = ociindex::NewStoreIndex(dir_.Join("cache-out")).Get("main");
  // Get can succeed and still hold no entry, so both levels are checked before the digest is read.
  ASSERT_TRUE(cache.ok() && *cache) << (cache.ok() ? "no entry" : cache.error().Message());
  EXPECT_FALSE(fileText(blobPath(dir_.Join("cache-out"), (*cache)->Digest)).empty());
}

TEST(UpdateIndexes, NamesTheImageAsTheEngineDid) {
  platform::testing::TempDir dir;
  // No blob with this digest exists in the layouts: updateIndexes writes index entries from the
  // descriptor alone.
  const std::string desc = R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" +
                           std::string(64, 'a') + R"(","size":3})";
  struct tc {
    const char* name;
    std::map<std::string, std::string> response;
    std::vector<std::string> names;  // image-name annotations, "" for a tag alone
    std::vector<std::string> refs;
    const char* err;
  };
  // "r/a:1,r/b:2" is split at the comma into two entries for the same descriptor, with refs "1"
  // and "2" taken from the tags. Without a name there is one entry, tagged "latest" and carrying
  // no image name. Without a descriptor the name is not used and no index.json appears.
  std::vector<tc> cases = {
      {"no name", {{"containerimage.descriptor", base::Base64Encode(desc)}}, {""}, {"latest"}, nullptr},
      {"two names",
       {{"containerimage.descriptor", base::Base64Encode(desc)}, {"image.name", "r/a:1,r/b:2"}},
       {"r/a:1", "r/b:2"},
       {"1", "2"},
       nullptr},
      {"not Base64", {{"containerimage.descriptor", "%%"}}, {}, {}, "illegal base64 data at input byte 0"},
      {"nothing exported", {{"image.name", "r/a:1"}}, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string layout = dir.Join(c.name);
    std::filesystem::create_directories(layout);
    auto err = updateIndexes({c.response}, {}, {layout});
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    auto idx = ociindex::NewStoreIndex(layout).Read();
    if (c.names.empty()) {
      EXPECT_FALSE(std::filesystem::exists(layout + "/index.json")) << c.name;
      continue;
    }
    ASSERT_TRUE(idx.ok()) << c.name;
    std::vector<std::string> names, refs;
    for (const auto& m : idx->Manifests) {
      // The image name may be absent and is then noted as "", whereas the ref name is required:
      // at() throws if it is not there.
      auto n = m.Annotations.find(ociindex::kImageNameAnnotation);
      names.push_back(n == m.Annotations.end() ? "" : n->second);
      refs.push_back(m.Annotations.at(ociindex::kRefNameAnnotation));
    }
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_EQ(refs, c.refs) << c.name;
  }
  // A cache manifest goes to each cache folder under its own tag.
  std::filesystem::create_directories(dir.Join("c1"));
  std::filesystem::create_directories(dir.Join("c2"));
  // The cache manifest's descriptor is passed as plain JSON, unlike the image's, which is Base64
  // around the JSON.
  auto err = updateIndexes({{{"cache.manifest", desc}}}, {{dir.Join("c1"), "latest"}, {dir.Join("c2"), "v2"}}, {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(ociindex::NewStoreIndex(dir.Join("c2")).Get("v2").ok());
  auto bad = updateIndexes({{{"cache.manifest", "{"}}}, {{dir.Join("c1"), "latest"}}, {});
  EXPECT_TRUE(bad) << bad.Message();
}

TEST_F(SolveOnNode, CutsAStatusStreamThatOutlivesTheSolve) {
  SolveOpt opt;
  // The node sends one record for this Ref and then holds the stream open, so the status side
  // cannot end by itself.
  opt.Ref = "held";
  opt.Frontend = "containerfile.v0";
  auto start = std::chrono::steady_clock::now();
  auto out = withQueue([&](base::Channel<SolveStatus>* ch) { return c_->Solve(base::Context::Background(), nullptr, opt, ch); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.res.ok());
  // The solve call has no canned error here; the failure comes from the status stream being cut,
  // and Solve reports it.
  EXPECT_EQ(out.res.error().Message().rfind("failed to receive status: ", 0), 0u) << out.res.error().Message();
  EXPECT_EQ(out.records.size(), 1u);
  // The clock starts before the solve call and the cut is counted from that call's end, so the
  // whole must last at least kStatusCut, 3 seconds of real time.
  EXPECT_GE(took, kStatusCut);
  // The caller's cancellation does not cut it short: only the solve call's end starts the cut.
}

}  // namespace
}  // namespace norvak::buildengine::client
