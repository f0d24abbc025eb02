/*
 * Exercises the store against real temporary folders. One test takes two manifests through saving,
 * listing and removal. The other bypasses Save and writes file bodies by hand at the path where
 * the store will look, to check the older file form and the errors for bad content.
 */
#include "cli/manifest/store/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::cli::manifest::store {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root and deletes it at the end. mkdtemp replaces the X characters in
// place, which is why the template is a modifiable string.
struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-manifest-store-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string path;
};

// Dereferences the parse result unchecked, so it is only for references known to parse.
Reference Ref(const std::string& s) { return *engineclient::reference::ParseNormalizedNamed(s); }

// Indented and holding bare <, > and & on purpose: a save changes all of these, so the test can
// tell the stored text from the original.
const std::string kPretty = "{\n  \"schemaVersion\": 2,\n  \"mediaType\": \"application/vnd.norvak.distribution.manifest.v2+json\",\n"
                            "  \"config\": {\"mediaType\": \"a<b>&c\", \"size\": 2, \"digest\": \"sha256:" +
                            std::string(64, 'c') + "\"},\n  \"layers\": []\n}";

// The descriptor's digest and size cover the indented text, although the payload read back after a
// save is compact. The two are not compared on reading, because the saved form has no top-level
// "Digest" key.
types::ImageManifest Manifest(const std::string& ref) {
  auto m = std::make_shared<norvak::registry::manifest::schema2::DeserializedManifest>();
  EXPECT_FALSE(m->UnmarshalJSON(kPretty));
  types::OCIDescriptor d;
  d.MediaType = "application/vnd.norvak.distribution.manifest.v2+json";
  d.Digest = norvak::registry::FromBytes(kPretty);
  d.Size = static_cast<int64_t>(kPretty.size());
  return types::NewImageManifest(Ref(ref), d, m);
}

TEST(Store, SaveGetListRemove) {
  Folder dir;
  auto s = NewStore(dir.path);
  auto list = Ref("localhost:5000/a/b:v1");
  EXPECT_EQ(MakeFilesafeName(list.String()), "localhost-5000_a_b-v1");

  auto missing = s->GetList(list);
  EXPECT_EQ(missing.error().Message(), "No such manifest: localhost:5000/a/b:v1");
  EXPECT_TRUE(engineclient::errdefs::IsNotFound(missing.error()));
  // Removing a list that was never saved is not an error.
  EXPECT_FALSE(s->Remove(list));

  // Saved in descending order, so finding "1111" first below proves that the list is sorted and
  // not in order of saving.
  for (const char* r : {"localhost:5000/a/b@sha256:" "2222222222222222222222222222222222222222222222222222222222222222",
                        "localhost:5000/a/b@sha256:" "1111111111111111111111111111111111111111111111111111111111111111"}) {
    ASSERT_FALSE(s->Save(list, Ref(r), Manifest(r)));
  }
  auto all = s->GetList(list);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE(base::HasSuffix((*all)[0].Ref->String(), "1111")) << "ordered by file name";
  // Saved compact, with the writer's escaping; read back, that is the canonical form.
  auto payload = (*all)[0].Payload();
  EXPECT_EQ(payload->Bytes.find('\n'), std::string::npos);
  EXPECT_NE(payload->Bytes.find("a\\u003cb\\u003e\\u0026c"), std::string::npos) << payload->Bytes;
  // The layers are empty, which leaves the config's digest as the only blob.
  EXPECT_EQ((*all)[0].Blobs(), std::vector<std::string>{"sha256:" + std::string(64, 'c')});

  for (const auto& f : fs::directory_iterator(fs::path(dir.path) / "localhost-5000_a_b-v1")) fs::remove(f);
  // The folder still exists with no files in it, so this is an empty list and not a not-found
  // error.
  EXPECT_TRUE(s->GetList(list)->empty());
  EXPECT_FALSE(s->Remove(list));
  EXPECT_FALSE(fs::exists(fs::path(dir.path) / "localhost-5000_a_b-v1"));
}

TEST(Store, OlderFilesAndBadOnes) {
  Folder dir;
  auto s = NewStore(dir.path);
  auto list = Ref("example.com/app:v1");
  auto item = Ref("example.com/app@sha256:" + std::string(64, '1'));
  fs::create_directories(fs::path(dir.path) / MakeFilesafeName(list.String()));
  // Must build the same path as the store's manifestToFilename, or Get would report not found
  // instead of reading the body.
  std::string file = (fs::path(dir.path) / MakeFilesafeName(list.String()) / MakeFilesafeName(item.String())).string();
  auto write = [&](const std::string& body) { std::ofstream(file) << body; };
  const std::string compact = R"({"schemaVersion":2,"mediaType":"application/vnd.norvak.distribution.manifest.v2+json","config":{},"layers":[]})";

  // The older form: an empty descriptor, with the digest and platform beside it. The digest
  // matches the embedded text byte for byte, so the descriptor is rebuilt from it, with the size
  // taken from that text.
  write(R"({"Ref":"example.com/app:v1","Descriptor":{"mediaType":"","digest":"","size":0},"SchemaV2Manifest":)" + compact +
        R"(,"Digest":")" + norvak::registry::FromBytes(compact) + R"(","Platform":{"architecture":"arm64","os":"linux","features":["x"]}})");
  auto old = s->Get(list, item);
  ASSERT_TRUE(old.ok()) << old.error().Message();
  EXPECT_EQ(old->Descriptor.Digest, norvak::registry::FromBytes(compact));
  EXPECT_EQ(old->Descriptor.Size, static_cast<int64_t>(compact.size()));
  EXPECT_EQ(old->Descriptor.Platform->Architecture, "arm64");

  // Each want is only the start of the message, since the text after "5: " comes from the JSON
  // step. The cases fail at different stages: the digest comparison, a reference that
  // normalisation would change, a reference that is not a string, and the embedded manifest's own
  // parser.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"Ref":"example.com/app:v1","Descriptor":{},"SchemaV2Manifest":)" + compact + R"(,"Digest":"sha256:)" +
           std::string(64, '0') + R"("})",
       "invalid manifest file " + file + ": image manifest digest mismatch (sha256:" + std::string(64, '0') + " != " +
           norvak::registry::FromBytes(compact) + ")"},
      {R"({"Ref":"app:v1","Descriptor":{}})", "repository name must be canonical"},
      {R"({"Ref":5,"Descriptor":{}})", "invalid named reference bytes: 5: "},
      {R"({"Ref":"example.com/app:v1","Descriptor":{},"SchemaV2Manifest":{"mediaType":"x"}})",
       "mediaType in manifest should be 'application/vnd.norvak.distribution.manifest.v2+json' not 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    write(c.body);
    auto got = s->Get(list, item);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::HasPrefix(got.error().Message(), c.want)) << got.error().Message();
  }
  // With no manifest and no "Digest" key the file still reads without error; only asking for the
  // payload fails.
  write(R"({"Ref":"example.com/app:v1","Descriptor":{}})");
  EXPECT_EQ(s->Get(list, item)->Payload().error().Message(), "example.com/app:v1 has no payload");
  // Here the list's folder exists and only the manifest's file is missing.
  EXPECT_TRUE(IsNotFound(s->Get(list, Ref("example.com/other:v1")).error()));
}

}  // namespace
}  // namespace norvak::cli::manifest::store
