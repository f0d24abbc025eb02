// The schemas as the repository client meets them: filed at start, chosen by content type.
#include <gtest/gtest.h>

#include "base/json.h"
#include "registry/manifest/manifestlist/manifestlist.h"
#include "registry/manifest/ocischema/ocischema.h"
#include "registry/manifest/schema2/schema2.h"
#include "registry/registry.h"

namespace norvak::registry {
namespace {

// Descriptors to be pasted into the bodies below. The digests are well formed, 64 hex digits, but
// belong to no real content.
const std::string kConfig = R"({"mediaType":"application/x-config","size":2,"digest":"sha256:)" + std::string(64, 'c') + R"("})";
const std::string kLayer = R"({"mediaType":"application/x-layer","size":5,"digest":"sha256:)" + std::string(64, 'd') + R"(","urls":["https://x/l"]})";

TEST(ManifestRegistry, FourSchemasByContentType) {
  auto types = ManifestMediaTypes();
  // Sorted because the comparison depends on order and the test does not want to rely on the order
  // of filing. A type listed twice would fail it too.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"application/vnd.norvak.distribution.manifest.list.v2+json",
                                             "application/vnd.norvak.distribution.manifest.v2+json",
                                             "application/vnd.oci.image.index.v1+json",
                                             "application/vnd.oci.image.manifest.v1+json"}));
  // The type is already filed and the parser is null: the call has to return an error.
  EXPECT_TRUE(RegisterManifestSchema(manifest::ocischema::MediaTypeImageManifest, nullptr));
  // An empty content type picks no schema, even for a body that is valid JSON.
  EXPECT_EQ(UnmarshalManifest("", "{}").error().Message(),
            "unsupported manifest media type and no default available: ");
}

TEST(ManifestRegistry, ParsersAndTheirChecks) {
  // No mediaType field, which the OCI parser accepts and the schema2 parser refuses. The same
  // layer three times plus the config makes 4 references, so duplicates are counted.
  const std::string oci = R"({"schemaVersion":2,"config":)" + kConfig + R"(,"layers":[)" + kLayer + "," + kLayer + "," + kLayer + "]}";
  const std::string s2 = R"({"schemaVersion":2,"mediaType":"application/vnd.norvak.distribution.manifest.v2+json","config":)" + kConfig + R"(,"layers":[]})";
  // Cuts the closing brace off kLayer to add a platform to the same object; the first brace of
  // "}}]}" closes the platform, the second the descriptor.
  const std::string index = R"({"schemaVersion":2,"manifests":[)" + kLayer.substr(0, kLayer.size() - 1) + R"(,"platform":{"architecture":"arm64","os":"linux","variant":"v8"}}]})";
  // An empty config object does not turn a list into a manifest, and no entries means 0
  // references.
  const std::string list = R"({"schemaVersion":2,"mediaType":"application/vnd.norvak.distribution.manifest.list.v2+json","config":{},"manifests":[]})";
  struct Case {
    std::string content_type;
    std::string body;
    std::string want;  // payload media type and reference count, or the error
  } cases[] = {
      {"application/vnd.oci.image.manifest.v1+json; charset=utf-8", oci, "application/vnd.oci.image.manifest.v1+json 4"},
      {"APPLICATION/VND.OCI.IMAGE.MANIFEST.V1+JSON", oci, "application/vnd.oci.image.manifest.v1+json 4"},
      {"application/vnd.norvak.distribution.manifest.v2+json", s2, "application/vnd.norvak.distribution.manifest.v2+json 1"},
      {"application/vnd.norvak.distribution.manifest.v2+json", oci,
       "mediaType in manifest should be 'application/vnd.norvak.distribution.manifest.v2+json' not ''"},
      {"application/vnd.oci.image.manifest.v1+json", index, "ocimanifest: expected manifest but found index"},
      {"application/vnd.oci.image.index.v1+json", index, "application/vnd.oci.image.index.v1+json 1"},
      {"application/vnd.oci.image.index.v1+json", oci, "index: expected index but found manifest"},
      {"application/vnd.oci.image.index.v1+json", R"({"config":null,"manifests":[]})", "application/vnd.oci.image.index.v1+json 0"},
      {"application/vnd.norvak.distribution.manifest.list.v2+json", list,
       "application/vnd.norvak.distribution.manifest.list.v2+json 0"},
      {"application/vnd.oci.image.manifest.v1+json", "{", "unexpected end of JSON input"},
  };
  // Parameters and letter case of the content type must not matter, as the first two cases show.
  // An index sent as a manifest is refused, and so is the reverse, but a null config still passes
  // as an index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    auto m = UnmarshalManifest(c.content_type, c.body);
    // Failures and successes share `want`: a case that fails unexpectedly compares its error text
    // with "type count" and so shows up as a mismatch.
    if (!m.ok()) {
      EXPECT_EQ(m.error().Message(), c.want);
      continue;
    }
    auto p = m->Manifest->Payload();
    EXPECT_EQ(p->MediaType + " " + std::to_string(m->Manifest->References().size()), c.want);
    EXPECT_EQ(p->Bytes, c.body) << "the payload is the bytes parsed";
    // Digest and size are those of the body as received; encoding the manifest again could change
    // both.
    EXPECT_EQ(m->Descriptor.Digest, FromBytes(c.body));
    EXPECT_EQ(m->Descriptor.Size, static_cast<int64_t>(c.body.size()));
  }
}

TEST(ManifestRegistry, ListEntriesDropTheirPlatform) {
  const std::string index = R"({"schemaVersion":2,"manifests":[)" + kLayer.substr(0, kLayer.size() - 1) +
                            R"(,"annotations":{"k":"v"},"platform":{"architecture":"arm64","os":"linux"}}]})";
  manifest::manifestlist::DeserializedManifestList l;
  // The returned error is false when parsing worked.
  ASSERT_FALSE(l.UnmarshalJSON(index));
  EXPECT_EQ(l.ManifestList.Manifests[0].Platform.Architecture, "arm64");
  // The list itself keeps the platform, as checked above; the descriptors handed out leave it
  // empty but carry URLs and annotations along.
  auto refs = l.References();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_FALSE(refs[0].Platform.has_value());
  EXPECT_EQ(refs[0].URLs, std::vector<std::string>{"https://x/l"});
  EXPECT_EQ(refs[0].Annotations.at("k"), "v");
  // Gives back the text that was parsed. A list that never parsed anything has no such text and
  // reports an error instead of an empty document.
  EXPECT_EQ(*l.MarshalJSON(), index);
  EXPECT_EQ(manifest::manifestlist::DeserializedManifestList().MarshalJSON().error().Message(),
            "JSON representation not initialized in DeserializedManifestList");
  Descriptor only;
  only.Digest = "sha256:x";
  // Fields left unset, such as the media type and the size, do not appear in the JSON at all.
  EXPECT_EQ(*base::json::Marshal(only), R"({"digest":"sha256:x"})");
}

}  // namespace
}  // namespace norvak::registry
