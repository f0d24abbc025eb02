/*
 * Exercises the context store on real folders under the system's temporary directory, so paths,
 * file modes and JSON bytes are checked as they land on disk. The store tests pair a Folder with a
 * store built by New and TestConfig, act through the store, then inspect the same tree directly.
 * The reverse path is covered as well: files written by hand are listed and decoded into the
 * registered record types. A call that returns an error object is asserted false for success,
 * since an error tests true.
 */
#include "cli/context/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engineclient/errdefs/errdefs.h"

namespace norvak::cli::context::store {
namespace {

namespace fs = std::filesystem;

// Owns one temporary root. The destructor also runs when a failed ASSERT returns early from a
// test, so no tree is left behind.
struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-context-store-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a mutable local
    // string.
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  // The name may hold folders, which are created first. The temporary stream closes at the end of
  // the statement, so the bytes are on file before the store looks.
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(path + "/" + name).parent_path());
    std::ofstream(path + "/" + name, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so comparing with the expected text
  // also catches a missing file.
  std::string Read(const std::string& name) const {
    std::ifstream in(path + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string path;
};

struct EndpointRecord {
  std::string Host;
  bool SkipTLSVerify = false;
};
// The description is what exposes the fields by name to generic code such as the JSON codec.
BOOST_DESCRIBE_STRUCT(EndpointRecord, (), (Host, SkipTLSVerify))
NORVAK_TAGS(EndpointRecord, {"Host", R"(json:",omitempty")"})

struct ContextRecord {
  std::string Description;
};
BOOST_DESCRIBE_STRUCT(ContextRecord, (), (Description))

Config TestConfig() {
  // The first factory makes the context's own metadata, the map gives one factory per endpoint
  // name. Only "engine" is registered, so a test can use any other name for an untyped endpoint.
  return NewConfig([] { return std::make_shared<Typed<ContextRecord>>(); },
                   {{"engine", [] { return std::make_shared<Typed<EndpointRecord>>(); }}});
}

// Keeps the permission bits and drops the file type. After a failed stat the zeroed struct gives
// 0, which then fails the caller's comparison too.
mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Spelled out rather than computed, so a change in how names map to folders fails here instead of
// losing contexts already on disk.
constexpr const char* kDefaultDir = "37a8eec1ce19687d132fe29051dca629d164e2c4958ba141d5f4133a33f0688f";

TEST(ContextStoreTest, WritesMetaJsonUnderTheHashOfTheNameAndReadsItBack) {
  Folder root;
  auto s = New(root.path, TestConfig());
  EXPECT_EQ(contextdirOf("default"), kDefaultDir);
  EXPECT_NE(contextdirOf("a"), contextdirOf("b"));

  Metadata m{.Name = "a<b>",
             .Metadata = std::make_shared<Typed<ContextRecord>>(ContextRecord{"desk & co"}),
             .Endpoints = {{"engine", std::make_shared<Typed<EndpointRecord>>(EndpointRecord{"npipe:////./pipe/x", true})},
                           {"other", nullptr}}};
  ASSERT_FALSE(s->CreateOrUpdate(m));
  std::string dir = "meta/" + contextdirOf("a<b>");
  EXPECT_EQ(root.Read(dir + "/meta.json"),
            R"({"Name":"a\u003cb\u003e","Metadata":{"Description":"desk \u0026 co"},)"
            R"("Endpoints":{"engine":{"Host":"npipe:////./pipe/x","SkipTLSVerify":true},"other":null}})");
  EXPECT_EQ(Mode(root.path + "/" + dir + "/meta.json"), 0644u);
  EXPECT_EQ(Mode(root.path + "/" + dir), 0755u);

  auto got = s->GetMetadata("a<b>");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, "a<b>");
  ASSERT_NE(As<ContextRecord>(got->Metadata), nullptr);
  EXPECT_EQ(As<ContextRecord>(got->Metadata)->Description, "desk & co");
  ASSERT_NE(As<EndpointRecord>(got->Endpoints.at("engine")), nullptr);
  EXPECT_TRUE(As<EndpointRecord>(got->Endpoints.at("engine"))->SkipTLSVerify);
  // The null endpoint keeps its key: at() would throw if reading had dropped it.
  EXPECT_EQ(got->Endpoints.at("other"), nullptr);

  // No context called "default" was created here, so the paths must come from the name alone.
  EXPECT_EQ(s->GetStorageInfo("default").MetadataPath, root.path + "/meta/" + kDefaultDir);
  EXPECT_EQ(s->GetStorageInfo("default").TLSPath, root.path + "/tls/" + kDefaultDir);
}

TEST(ContextStoreTest, ReadsAFixtureFolderWrittenByHand) {
  Folder root;
  // Lower-case keys, an endpoint of no registered type, a nested folder, and one that is not JSON.
  root.Write("meta/x1/meta.json", R"({"name":"ctx10","endpoints":{"engine":{"Host":"tcp://h:1"},"k8s":{"a":1}}})");
  root.Write("meta/x2/meta.json", R"({"Name":"ctx9"})");
  root.Write("meta/a/b/meta.json", R"({"Name":"Ctx","Metadata":null})");
  // This makes meta.json itself a directory, which the listing has to pass over without failing.
  root.Write("meta/dir-named-meta/meta.json/ignored", "");
  auto s = New(root.path, TestConfig());
  auto list = s->List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> names;
  for (auto& m : *list) names.push_back(m.Name);
  // The order follows the names, not the folders: x1 holds ctx10 and x2 holds ctx9. Plain byte
  // order would put ctx10 before ctx9. The index 2 below relies on this.
  EXPECT_EQ(names, (std::vector<std::string>{"Ctx", "ctx9", "ctx10"}));
  auto& ctx10 = (*list)[2];
  EXPECT_EQ(As<EndpointRecord>(ctx10.Endpoints.at("engine"))->Host, "tcp://h:1");
  EXPECT_NE(dynamic_cast<Generic*>(ctx10.Endpoints.at("k8s").get()), nullptr);
  EXPECT_EQ((*list)[0].Metadata, nullptr);

  // One unreadable file fails the whole listing, and the message must name that file.
  root.Write("meta/x3/meta.json", "{not json");
  auto broken = s->List();
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Message(),
              testing::StartsWith("failed to read metadata: parsing " + root.path + "/meta/x3/meta.json: "));

  Folder empty;
  // A root that does not exist yet is an empty store, not an error.
  auto none = New(empty.path + "/missing", TestConfig())->List();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ContextStoreTest, AMissingContextIsNotFound) {
  Folder root;
  auto s = New(root.path, TestConfig());
  auto got = s->GetMetadata("nope");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(engineclient::errdefs::IsNotFound(got.error()));
  EXPECT_THAT(got.error().Message(), testing::StartsWith("context \"nope\": context not found: open "));
  // Removing what is not there succeeds, unlike reading it.
  EXPECT_FALSE(s->Remove("nope"));
}

TEST(ContextStoreTest, TLSFilesAreTheUsersAloneAndResetWhole) {
  Folder root;
  auto s = New(root.path, TestConfig());
  // The file "x" is empty on purpose: it must still be listed below.
  ContextTLSData data{{{"engine", {{{"ca.pem", "CA"}, {"key.pem", "SECRETKEY"}}}}, {"k8s", {{{"x", ""}}}}}};
  ASSERT_FALSE(s->ResetTLSMaterial("c", &data));
  std::string dir = root.path + "/tls/" + contextdirOf("c");
  EXPECT_EQ(Mode(root.path + "/tls"), 0700u);
  EXPECT_EQ(Mode(dir + "/engine"), 0700u);
  EXPECT_EQ(Mode(dir + "/engine/key.pem"), 0600u);
  EXPECT_EQ(*s->GetTLSData("c", "engine", "key.pem"), "SECRETKEY");

  auto files = s->ListTLSFiles("c");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->at("engine"), (EndpointFiles{"ca.pem", "key.pem"}));
  EXPECT_EQ(files->at("k8s"), (EndpointFiles{"x"}));
  // An unknown context lists as empty, while asking for one absent file is a not-found error.
  EXPECT_TRUE(s->ListTLSFiles("other")->empty());

  auto missing = s->GetTLSData("c", "engine", "cert.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(engineclient::errdefs::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "TLS data for c/engine/cert.pem does not exist");

  // The reset replaces the endpoint's files rather than merging: ca.pem and key.pem must be gone
  // afterwards.
  EndpointTLSData only{{{"cert.pem", "CERT"}}};
  ASSERT_FALSE(s->ResetEndpointTLSMaterial("c", "engine", &only));
  EXPECT_EQ(s->ListTLSFiles("c")->at("engine"), (EndpointFiles{"cert.pem"}));
  // Null data means no TLS material, so the context's whole TLS folder goes.
  ASSERT_FALSE(s->ResetTLSMaterial("c", nullptr));
  EXPECT_FALSE(fs::exists(dir));

  ASSERT_FALSE(s->CreateOrUpdate(Metadata{.Name = "c"}));
  ASSERT_FALSE(s->ResetTLSMaterial("c", &data));
  ASSERT_FALSE(s->Remove("c"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(root.path + "/meta/" + contextdirOf("c")));
}

TEST(ContextStoreTest, NaturalOrder) {
  // Digit runs compare by value, so 9 comes before 10 and 007 before 08. For equal values the run
  // with fewer zeros wins, even before the text that follows: a1x precedes a01.
  const std::pair<std::string, std::string> less[] = {
      {"a9", "a10"}, {"a1x", "a01"}, {"a1", "a01"}, {"ab", "abc"}, {"a1", "aa"}, {"Ctx", "ctx"}, {"x007", "x08"},
  };
  for (auto& [a, b] : less) {
    EXPECT_TRUE(NaturalLess(a, b)) << a << " < " << b;
    EXPECT_FALSE(NaturalLess(b, a)) << b << " !< " << a;
  }
  // Equal names are not less than each other, as sorting needs of a strict order.
  EXPECT_FALSE(NaturalLess("a1", "a1"));
}

}  // namespace
}  // namespace norvak::cli::context::store
