// Finding an image's layers in the runtime's documents for this platform: an index narrowed
// to the platform's manifest (by the entry's platform, or by the config when the entry names
// none), and documents that loop or lie refused.
#include "osmason/pkg/common/containerd/containerd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/format.h"

namespace norvak::osmason::common::containerd {
namespace {

// Strings that isIndex and isManifest accept. configOf goes by the type on the descriptor, and the
// index documents below carry no mediaType of their own.
constexpr const char* kIndex = "application/vnd.oci.image.index.v1+json";
constexpr const char* kManifest = "application/vnd.oci.image.manifest.v1+json";

// A digest of its own for each letter.
std::string digestOf(char c) { return "sha256:" + std::string(64, "0123456789abcdef"[c % 16]); }

// Blobs by digest.
class blobStore final : public Client {
 public:
  std::map<std::string, std::string> blobs;
  base::Result<std::vector<Image>> ListImages(const base::Context&, const std::vector<std::string>&) override {
    return std::vector<Image>{};
  }
  // Size and limit are ignored, so the size of 1 written in the test documents need not be true.
  // The missing blob case looks for this error's wording.
  base::Result<std::string> ReadBlob(const base::Context&, const Descriptor& d, int64_t) override {
    auto b = blobs.find(d.Digest);
    if (b == blobs.end()) return base::Errorf("content digest %s: not found", d.Digest);
    return b->second;
  }
  base::Result<std::string> CreateLease(const base::Context&, base::Duration) override { return std::string(); }
  base::Error DeleteLease(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::vector<Mount>> View(const base::Context&, const std::string&, const std::string&,
                                        const std::string&, const std::string&) override {
    return std::vector<Mount>{};
  }
};

// Gives one entry of an index. platform is raw JSON, put in as it stands; when it is empty the key
// is left out altogether, which makes configOf judge by the config.
std::string entry(char digest, const std::string& mediaType, const std::string& platform) {
  return base::Sprintf(R"({"mediaType":"%s","digest":"%s","size":1%s})", mediaType, digestOf(digest),
                       platform.empty() ? "" : R"(,"platform":)" + platform);
}

TEST(RootFS, TheIndexIsNarrowedToThisPlatformsManifest) {
  const auto p = DefaultPlatform();
  // No variant is given, so this matches on arm64 too, where DefaultPlatform wants v8.
  const std::string here = base::Sprintf(R"({"os":"%s","architecture":"%s"})", p.OS, p.Architecture);
  const std::string other = R"({"os":"linux","architecture":"s390x"})";
  auto manifest = [](char config) {
    return base::Sprintf(R"({"mediaType":"%s","config":{"digest":"%s","size":1},"layers":[]})", kManifest,
                         digestOf(config));
  };
  auto config = [](const std::string& arch, char layer) {
    return base::Sprintf(R"({"os":"linux","architecture":"%s","rootfs":{"type":"layers","diff_ids":["%s"]}})", arch,
                         digestOf(layer));
  };
  blobStore store;
  // m leads to config c with layer 1 for this platform, o to config x with layer 2 for s390x.
  // digestOf works modulo 16, so letters used together must not lie 16 apart: c and s would share
  // a digest.
  store.blobs = {{digestOf('m'), manifest('c')}, {digestOf('c'), config(p.Architecture, '1')},
                 {digestOf('o'), manifest('x')}, {digestOf('x'), config("s390x", '2')}};
  struct Case {
    std::string name, index, want;
  };
  // In the second case o is followed to config x, found to be for s390x and passed over before m
  // matches. The self-naming index t is read at depths 0 to 8 and refused at 9. The digest "../x"
  // is refused by its form before the store is asked, so the error is not the store's "not found".
  const Case cases[] = {
      {"by the entry's platform", "[" + entry('o', kManifest, other) + "," + entry('m', kManifest, here) + "]",
       digestOf('1')},
      {"by the config when the entry names none",
       "[" + entry('o', kManifest, "") + "," + entry('m', kManifest, "") + "]", digestOf('1')},
      {"an index within the index", "[" + entry('i', kIndex, "") + "]", digestOf('1')},
      {"no manifest for the platform", "[" + entry('o', kManifest, "") + "]",
       base::Sprintf("no match for platform %s/%s in manifest %s: not found", p.OS, p.Architecture, digestOf('t'))},
      {"an index that names itself", "[" + entry('t', kIndex, "") + "]", "index " + digestOf('t') + " nests more"},
      {"a missing blob", "[" + entry('z', kManifest, here) + "]", "content digest " + digestOf('z') + ": not found"},
      {"a digest that is no digest", R"([{"mediaType":")" + std::string(kManifest) + R"(","digest":"../x"}])",
       "unsupported digest algorithm"},
  };
  for (const auto& c : cases) {
    store.blobs[digestOf('i')] = R"({"manifests":[)" + entry('m', kManifest, here) + "]}";
    store.blobs[digestOf('t')] = R"({"manifests":)" + c.index + "}";
    auto got = RootFS(base::Context::Background(), store, {kIndex, digestOf('t'), 1}, p);
    // want is a layer digest or a part of an error text. An unexpected success fails as well,
    // because the wanted error text is then compared with the layer digest.
    if (got.ok()) {
      EXPECT_THAT(*got, ::testing::ElementsAre(c.want)) << c.name;
    } else {
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.want)) << c.name;
    }
  }
}

}  // namespace
}  // namespace norvak::osmason::common::containerd
