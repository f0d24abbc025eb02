/*
 * Runs installs and uninstalls against a registry inside the test process. Helpers build tar
 * archives and compress them, Registry stores the results under their digests and serves them over
 * HTTP, and the fixture points a real remote fetch at it. Pushing an image returns a reference
 * pinned by the digest of its index, so a pull goes from index to manifest to layers. Tampering
 * swaps the bytes behind a digest without changing the digest, which is how the tests provoke a
 * mismatch. The last test needs no registry and calls the manifest parser directly.
 */
#include "osmason/pkg/init/pkg/wasm/wasm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::osmason::init::wasm {
namespace {

namespace fs = std::filesystem;

// One archive member. The type is the tar type flag: '0' a regular file, '2' a symbolic link whose
// content is the link's target, '5' a folder.
struct Entry {
  std::string name;
  char type = '0';
  std::string content;
  unsigned mode = 0644;
};

// Pads with zeros to one digit less than the field, which leaves room for its terminator: 0644 in
// a field of 8 gives "0000644".
std::string Octal(uint64_t v, size_t width) {
  std::string s = base::Sprintf("%0*o", static_cast<int>(width - 1), v);
  return s;
}

// A ustar archive of the entries.
std::string Tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // Starts as all zeros, so short names and numeric fields end in a NUL without further work.
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    std::memcpy(h + 100, Octal(e.mode, 8).c_str(), 7);
    std::memcpy(h + 108, Octal(0, 8).c_str(), 7);
    std::memcpy(h + 116, Octal(0, 8).c_str(), 7);
    // Only regular files have data blocks, so the other types must state size 0; otherwise a
    // reader would take the next header for their content.
    std::memcpy(h + 124, Octal(e.type == '0' ? e.content.size() : 0, 12).c_str(), 11);
    std::memcpy(h + 136, Octal(0, 12).c_str(), 11);
    h[156] = e.type;
    if (e.type == '2') std::memcpy(h + 157, e.content.data(), e.content.size());
    // The octal escape takes three digits, so these 8 bytes are "ustar", a NUL and the version
    // "00".
    std::memcpy(h + 257, "ustar\00000", 8);
    // The checksum is defined over a header whose own checksum field holds spaces, so they must be
    // in place before the sum. The six digits written afterwards leave the last two spaces
    // standing.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::memcpy(h + 148, Octal(sum, 7).c_str(), 6);
    out.append(h, 512);
    if (e.type == '0') {
      out += e.content;
      // Fills the last block up to 512 bytes: 2 bytes of content get 510 of padding. The outer
      // remainder makes it 0 when the content already ends on a block.
      out.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

// The same input gives the same bytes, as no time is set in the gzip header. The tests rely on
// this when they compress a layer again to find the digest it was pushed under.
std::string Gzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the one deflate call below can finish the stream.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An image registry holding images made by the test; it can ask for a pull token.
class Registry {
 public:
  Registry() {
    server_ = *httpclient::httptest::Server::Start([this](const httpclient::httptest::RecordedRequest& r) { return Serve(r); });
  }
  std::string Host() const { return server_->Addr(); }
  int Requests() const { return static_cast<int>(server_->Requests().size()); }

  // Takes the lock itself. Push calls it several times and must not hold the mutex, which is not
  // recursive.
  std::string Blob(const std::string& bytes) {
    std::lock_guard lock(m_);
    std::string d = SHA256Digest(bytes);
    blobs_[d] = bytes;
    return d;
  }
  // An index with a linux/arm64 and a linux/amd64 image; returns the reference by digest.
  std::string Push(const std::vector<std::vector<Entry>>& layers) {
    std::string list;
    for (const auto& l : layers) {
      std::string gz = Gzip(Tar(l));
      std::string d = Blob(gz);
      list += base::Sprintf("%s{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"%s\",\"size\":%d}",
                            list.empty() ? "" : ",", d, gz.size());
    }
    std::string config = Blob("{}");
    std::string manifest = base::Sprintf(
        "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
        "\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"%s\",\"size\":2},"
        "\"layers\":[%s]}",
        config, list);
    std::string md = Blob(manifest);
    // The arm64 image has no layers and stands first in the index, so a pull that took the first
    // entry instead of matching the platform would install no files.
    std::string other = Blob("{\"schemaVersion\":2,\"layers\":[]}");
    std::string index = base::Sprintf(
        "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":["
        "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"%s\",\"size\":%d,"
        "\"platform\":{\"os\":\"linux\",\"architecture\":\"arm64\"}},"
        "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"%s\",\"size\":%d,"
        "\"platform\":{\"os\":\"linux\",\"architecture\":\"amd64\"}}]}",
        other, 30, md, manifest.size());
    std::string id = Blob(index);
    return Host() + "/wasm/shims@" + id;
  }
  // Changes what the registry serves under a digest (a tampered mirror).
  void Tamper(const std::string& digest, std::string bytes) {
    std::lock_guard lock(m_);
    blobs_[digest] = std::move(bytes);
  }
  std::atomic<bool> want_token{false};

 private:
  // Answers the server's requests. The token address comes before the authorization check, because
  // a client asking for a token has none yet. While want_token is set, any other request without
  // that token gets a 401 that names this address.
  httpclient::httptest::Reply Serve(const httpclient::httptest::RecordedRequest& r) {
    if (r.Target.starts_with("/token?")) return {200, {}, "{\"token\":\"pull-token\"}"};
    if (want_token && r.Header.Get("Authorization") != "Bearer pull-token") {
      return {401,
              {{"WWW-Authenticate", base::Sprintf("Bearer realm=\"http://%s/token\",service=\"test\"", Host())}},
              "{}"};
    }
    std::lock_guard lock(m_);
    // Manifests and blobs share one map, so whatever follows the kind in the path is looked up as
    // a digest. A tag such as "latest" is not in the map and ends in the 404.
    for (const char* kind : {"/manifests/", "/blobs/"}) {
      auto at = r.Target.find(kind);
      if (!r.Target.starts_with("/v2/wasm/shims/") || at == std::string::npos) continue;
      auto it = blobs_.find(r.Target.substr(at + std::strlen(kind)));
      if (it == blobs_.end()) break;
      // Only an index that names its own media type is labelled as one. Image manifests go out as
      // plain bytes, so their type has to come from the document.
      std::string type = it->second.find("image.index") != std::string::npos ? "application/vnd.oci.image.index.v1+json"
                                                                               : "application/octet-stream";
      return {200, {{"Content-Type", type}}, it->second};
    }
    return {404, {}, "{\"errors\":[{\"code\":\"NOT_FOUND\"}]}"};
  }

  std::mutex m_;
  std::map<std::string, std::string> blobs_;
  // Declared last and so destroyed first, while the mutex and the map that its handler uses still
  // exist.
  std::unique_ptr<httpclient::httptest::Server> server_;
};

class WasmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests that run side by side apart.
    dir_ = fs::temp_directory_path() / base::Sprintf("wasm-%d-%s", ::getpid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    target_ = dir_ / "runtimes";
    fs::create_directories(target_);
    fs::create_directories(dir_ / "scratch");
    fs::create_directories(dir_ / "outside");
    // The null client makes the fetch create its own. Blobs awaiting their check go to a scratch
    // folder beside the target, so they cannot show up among the installed names.
    fetch_ = Remote({nullptr, (dir_ / "scratch").string()});
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Error Install(const std::string& ref) { return InstallRuntimes(base::Context::Background(), ref, target_, fetch_); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Uses lstat, so a link would report its own mode and not that of the file it points to.
  unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(target_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  Registry reg_;
  fs::path dir_, target_;
  FetchFunc fetch_;
};

// The folder and the link in the first layer must not appear in the target, as only regular files
// are installed. The second layer then rewrites shim-b. Repeating the install must send no
// request, since the marker is compared before anything is fetched.
TEST_F(WasmTest, InstallsLayersInOrderAndSkipsARepeat) {
  auto& log = logger::testing::CapturedLog::Get();
  std::string ref = reg_.Push({
      {{"bin", '5'}, {"shim-a", '0', "a1", 0755}, {"shim-b", '0', "b1"}, {"link", '2', "/etc/passwd"}},
      {{"shim-b", '0', "b2", 0755}, {"bin/", '5'}},
  });
  ASSERT_FALSE(Install(ref));
  EXPECT_EQ((std::vector<std::string>{".ref", "shim-a", "shim-b"}), Names());
  EXPECT_EQ("a1", Read(target_ / "shim-a"));
  EXPECT_EQ("b2", Read(target_ / "shim-b"));  // the later layer wins
  EXPECT_EQ(0755u, Mode(target_ / "shim-a"));
  EXPECT_EQ(0644u, Mode(target_ / "shim-b"));  // an existing file keeps its mode
  EXPECT_EQ(ref, Read(target_ / ".ref"));
  EXPECT_EQ(0644u, Mode(target_ / ".ref"));

  int before = reg_.Requests();
  log.Take();
  ASSERT_FALSE(Install(ref));
  EXPECT_EQ(before, reg_.Requests());
  EXPECT_EQ(1u, log.Matching("Skip installing wasm runtime (image = " + ref + "); already installed").size());
}

// An install overwrites the files its image has and deletes no others, so shim-old survives
// although the marker now names an image without it.
TEST_F(WasmTest, AnotherImageOverwritesAndLeavesTheRest) {
  std::string first = reg_.Push({{{"shim-a", '0', "a1"}, {"shim-old", '0', "old"}}});
  std::string second = reg_.Push({{{"shim-a", '0', "a2"}}});
  ASSERT_FALSE(Install(first));
  ASSERT_FALSE(Install(second));
  EXPECT_EQ("a2", Read(target_ / "shim-a"));
  EXPECT_EQ("old", Read(target_ / "shim-old"));
  EXPECT_EQ(second, Read(target_ / ".ref"));
}

TEST_F(WasmTest, AnInstallCutShortLeavesNothingInstalled) {
  std::string first = reg_.Push({{{"shim-a", '0', "a1"}}});
  ASSERT_FALSE(Install(first));
  std::string second = reg_.Push({{{"shim-a", '0', "a2"}}, {{"shim-b", '0', "b2"}}});
  // Finds the second layer's digest by building the same layer again. The first layer stays
  // intact, so it is extracted before the second one fails its check.
  reg_.Tamper(SHA256Digest(Gzip(Tar({{"shim-b", '0', "b2"}}))), "broken");
  ASSERT_TRUE(Install(second));
  // shim-a is already the second image's: the folder holds neither image whole.
  EXPECT_EQ("a2", Read(target_ / "shim-a"));
  EXPECT_FALSE(fs::exists(target_ / ".ref"));
  // So installing the first image again really installs it.
  ASSERT_FALSE(Install(first));
  EXPECT_EQ("a1", Read(target_ / "shim-a"));
  EXPECT_EQ(first, Read(target_ / ".ref"));
}

TEST_F(WasmTest, UninstallOnlyTheInstalledImage) {
  std::string ref = reg_.Push({{{"shim-a", '0', "a1"}}});
  // No marker: nothing to do.
  ASSERT_FALSE(UninstallRuntimes(ref, target_));
  ASSERT_FALSE(Install(ref));
  fs::create_directories(target_ / "extra" / "deep");
  // Neither marker equals the reference byte for byte: one has an extra newline, the other is
  // another name. Both uninstalls succeed and remove nothing.
  for (const std::string& marker : {ref + "\n", std::string("other")}) {
    std::ofstream(target_ / ".ref", std::ios::trunc) << marker;
    ASSERT_FALSE(UninstallRuntimes(ref, target_));
    EXPECT_EQ((std::vector<std::string>{".ref", "extra", "shim-a"}), Names()) << marker;
  }
  // With the exact reference back in the marker everything goes, including the nested folder that
  // no install created.
  std::ofstream(target_ / ".ref", std::ios::trunc) << ref;
  ASSERT_FALSE(UninstallRuntimes(ref, target_));
  EXPECT_TRUE(fs::is_directory(target_));
  EXPECT_TRUE(Names().empty());
}

TEST_F(WasmTest, RefusesWhatCouldLeaveTheFolderOrIsUnchecked) {
  // Both links lead to a folder outside the target. Following either during an install would leave
  // a file there, which the check after the loop would find.
  fs::create_symlink(dir_ / "outside", target_ / "linked-dir");
  fs::create_symlink(dir_ / "outside" / "victim", target_ / "linked-file");
  struct Case {
    const char* name;
    std::vector<Entry> layer;
    const char* want;
  } cases[] = {
      {"dot-dot", {{"ok", '0', "x"}, {"../escape", '0', "x"}}, "file name contains '../': ../escape"},
      {"dot-dot at the end", {{"a/..", '0', "x"}}, "file name contains '../': a/.."},
      {"absolute", {{"/etc/shim", '0', "x"}}, "file name is absolute: /etc/shim"},
      {"through a link", {{"linked-dir/shim", '0', "x"}}, "linked-dir/shim"},
      {"onto a link", {{"linked-file", '0', "x"}}, "linked-file"},
      {"missing folder", {{"nodir/shim", '0', "x"}}, "no such file or directory"},
  };
  // The cases share one target. None of them leaves a marker, so each install really runs. Entries
  // ahead of a refused one may already be written, as "ok" is in the first case.
  for (const auto& c : cases) {
    auto err = Install(reg_.Push({c.layer}));
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(std::string::npos, err.Message().find(c.want)) << c.name << ": " << err.Message();
    EXPECT_FALSE(fs::exists(target_ / ".ref")) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  // From the target, "../escape" would land here.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

TEST_F(WasmTest, TamperedBlobsAndUnpinnedReferencesInstallNothing) {
  std::string ref = reg_.Push({{{"shim-a", '0', "good"}}});
  // A well-formed archive with the same file name, so the digest is what gives it away, not a
  // failure to unpack.
  std::string bad_layer = Gzip(Tar({{"shim-a", '0', "evil"}}));
  // The layer's digest from the manifest the registry serves for amd64.
  std::string layer_digest = SHA256Digest(Gzip(Tar({{"shim-a", '0', "good"}})));
  reg_.Tamper(layer_digest, bad_layer);
  auto err = Install(ref);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Message().find("digest mismatch")) << err.Message();
  EXPECT_FALSE(fs::exists(target_ / "shim-a"));

  // The part after '@' is the digest of the index, the first document a pull reads. Its
  // replacement is valid JSON, so again the refusal has to come from the digest.
  std::string index_digest = ref.substr(ref.find('@') + 1);
  reg_.Tamper(index_digest, "{\"schemaVersion\":2,\"manifests\":[]}");
  err = Install(ref);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Message().find("digest mismatch")) << err.Message();

  err = Install(reg_.Host() + "/wasm/shims:latest");
  ASSERT_TRUE(err);
  EXPECT_EQ("image reference " + reg_.Host() + "/wasm/shims:latest is not pinned by a digest", err.Message());
  // Holds for all three attempts: no file and no marker was left by any of them.
  EXPECT_TRUE(Names().empty());
}

// The install can succeed only if the pull answers the 401 by fetching a token from the address
// given there and sending it with its later requests.
TEST_F(WasmTest, AsksForAnAnonymousPullToken) {
  reg_.want_token = true;
  std::string ref = reg_.Push({{{"shim-a", '0', "a1"}}});
  ASSERT_FALSE(Install(ref));
  EXPECT_EQ("a1", Read(target_ / "shim-a"));
}

TEST(ParseManifestTest, RefusesDigestsThatAreNotSha256) {
  // Besides digests with a path or another algorithm in them, the bodies cover a size below zero
  // and text that is not JSON. All must be refused at parsing, before a digest can be used in a
  // request or a path.
  for (const char* body : {R"({"layers":[{"digest":"sha256:../../x","size":1}]})",
                           R"({"manifests":[{"digest":"md5:abc","size":1}]})",
                           R"({"layers":[{"digest":"sha256:0000000000000000000000000000000000000000000000000000000000000000","size":-1}]})",
                           "not json"}) {
    EXPECT_FALSE(ParseManifest("application/json", body).ok()) << body;
  }
  // The manifest list is empty and the body names no type, so IsIndex can only go by the content
  // type, here with a parameter after it.
  auto m = ParseManifest("application/vnd.oci.image.index.v1+json; charset=utf-8", R"({"manifests":[]})");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->IsIndex());
}

}  // namespace
}  // namespace norvak::osmason::init::wasm
