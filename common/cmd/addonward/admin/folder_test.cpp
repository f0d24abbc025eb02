/*
 * Tests how repository names become folders, how the list, metadata and last-updated files are
 * written and read back, and how icons and screenshots are cached. Name and resolver cases need no
 * fixture; file cases run on FolderTest, which gives each test its own temporary folder. CacheTest
 * adds a local HTTP server, so an asset goes from the assets_ map through the server and the cache
 * into the folder, and the tests then compare both the stored bytes and the rewritten label.
 * Printed lines gather in lines_ and are matched once the call under test has returned.
 */
#include "common/cmd/addonward/admin/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/cmd/addonward/admin/admin_testing.h"

#include "base/json.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::addonward::admin {
namespace {

namespace fs = std::filesystem;
namespace httptest = httpclient::httptest;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::Read;

// lstat looks at the entry itself, so a symbolic link in the file's place would show its own mode.
// For a missing path the zeroed struct yields 0, which matches no mode expected here.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit fails
  // a comparison with 0644 as well.
  return st.st_mode & 07777;
}

// A marketplace folder of its own, the umask at 0 so that only the code under test narrows bits.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/addonward-folder-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    // The umask belongs to the whole process, so the old value is kept for TearDown to put back.
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    // With an error code remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The printer captures the fixture, so it must not be called after the test has ended. The lock
  // allows lines to arrive from several threads at once.
  Printer Lines() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    };
  }
  fs::path dir_;
  std::mutex mu_;
  // Appended to under mu_; the tests read it without the lock, after the call that prints has
  // returned.
  std::vector<std::string> lines_;
  mode_t oldMask_ = 0;
};

// Only the first two slashes turn into underscores: "a/b/c/d" gives "a_b_c/d", a folder inside a
// folder. A colon followed by a later slash is a port and stays, so "host:5000/org/ext:1.0.0"
// loses just ":1.0.0".
TEST(FolderNames, RepositoryToFolder) {
  struct Case {
    std::string repository, withoutTag, folder;
  } cases[] = {
      {"norvak/disk-usage-extension", "norvak/disk-usage-extension", "norvak_disk-usage-extension"},
      {"org/ext:1.0.0", "org/ext", "org_ext"},
      {"ext", "ext", "ext"},
      {"a/b/c/d", "a/b/c/d", "a_b_c/d"},
      {"host:5000/org/ext", "host:5000/org/ext", "host:5000_org_ext"},
      {"host:5000/org/ext:1.0.0", "host:5000/org/ext", "host:5000_org_ext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.withoutTag, RepoWithoutTag(c.repository)) << c.repository;
    // The folder name is asked for with the tag still attached, so a tagged and an untagged entry
    // must land in the same folder.
    EXPECT_EQ(c.folder, SafeFolderName(c.repository)) << c.repository;
  }
}

// No tag and an empty tag are different results: "ext" has none, while "ext:" yields a tag that is
// the empty string. Colons inside the host part, as in "[::1]:5000", do not count as tag
// separators.
TEST(FolderNames, EntriesSplitIntoRepositoryAndPinnedTag) {
  struct Case {
    std::string entry, name;
    std::optional<std::string> tag;
  } cases[] = {
      {"org/ext", "org/ext", std::nullopt},
      {"org/ext:1.0.0", "org/ext", "1.0.0"},
      {"ext:", "ext", ""},
      {"host:5000/org/ext", "host:5000/org/ext", std::nullopt},
      {"host:5000/org/ext:v1.2", "host:5000/org/ext", "v1.2"},
      {"[::1]:5000/org/ext:1.0", "[::1]:5000/org/ext", "1.0"},
  };
  for (const auto& c : cases) {
    auto split = SplitRepoEntry(c.entry);
    ASSERT_TRUE(split.ok()) << c.entry << ": " << split.error().Message();
    EXPECT_EQ(c.name, split->name) << c.entry;
    EXPECT_EQ(c.tag, split->tag) << c.entry;
  }
  // Refused are a second colon after the last slash and a colon in a middle part, which is neither
  // a port nor a tag. The message quotes the whole entry, so an administrator can find it in the
  // list.
  for (const char* bad : {"org/ext:1:2", "a:b:c", "host:5000/org:1/ext"}) {
    auto split = SplitRepoEntry(bad);
    ASSERT_FALSE(split.ok()) << bad;
    EXPECT_EQ(base::Sprintf("invalid repo name %s", base::Quote(bad)), split.error().Message());
  }
}

TEST_F(FolderTest, ListFileIsWrittenWholeAndReadBack) {
  struct Case {
    std::optional<std::vector<std::string>> entries;
    std::string text;
  } cases[] = {
      {std::nullopt, "{\n  \"extensions\": null\n}"},
      {std::vector<std::string>{"org/ext:1.0.0", "a<b>&c"},
       "{\n  \"extensions\": [\n    \"org/ext:1.0.0\",\n    \"a\\u003cb\\u003e\\u0026c\"\n  ]\n}"},
  };
  const fs::path path = dir_ / "marketplace.json";
  // Both rounds write to the same path, so the second must replace the earlier file entirely, not
  // add to it.
  for (const auto& c : cases) {
    ASSERT_FALSE(WriteExtensionsList(path, c.entries));
    EXPECT_EQ(c.text, Read(path));
    EXPECT_EQ(0644, Mode(path));
    auto loaded = LoadExtensions(path, Lines());
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    // A null list has to come back as no list, not as an empty one; comparing the optionals tells
    // the two apart.
    EXPECT_EQ(c.entries, loaded->Extensions);
  }
  EXPECT_THAT(lines_, Contains(HasSubstr("extensions loaded from " + path.string())));

  // The text stops inside the array. The two messages below differ in their prefix, so a file that
  // cannot be decoded is told from one that cannot be read.
  std::ofstream(dir_ / "broken.json") << "{\"extensions\": [";
  EXPECT_THAT(LoadExtensions(dir_ / "broken.json", Lines()).error().Message(), HasSubstr("unmarshalling extensions: "));
  EXPECT_THAT(LoadExtensions(dir_ / "missing.json", Lines()).error().Message(),
              HasSubstr("reading extensions file " + (dir_ / "missing.json").string()));
}

marketplace::ExtensionVersion Version(const std::string& tag, std::map<std::string, std::string> labels) {
  marketplace::ExtensionVersion v;
  v.Tag = tag;
  v.ManifestListDigest = "sha256:abc";
  marketplace::Platform p;
  p.OS = "linux";
  p.Arch = "amd64";
  p.Size = 1234;
  // 1700000000.5 seconds after the epoch is 2023-11-14T22:13:20.5Z; the half second shows that
  // fractions survive and are written without trailing zeros.
  p.Created.t = base::FromUnixNano(1700000000500000000);
  v.Platforms = {p};
  v.Labels = std::move(labels);
  return v;
}

TEST_F(FolderTest, MetadataFileIsWrittenWholeAndReadBack) {
  const FileWriter writer(dir_.string(), "metadata.json");
  const auto created = base::FromUnixNano(1600000000000000000);
  // The labels are given as z, then a, but the map orders them by key, so the file lists a first.
  // The value "<b>" shows that angle brackets are escaped in the file.
  const auto latest = Version("1.2.0", {{"z", "last"}, {"a", "<b>"}});
  // The repository is passed with its tag and the metadata is read back below without it; both
  // names lead to the folder org_ext.
  ASSERT_FALSE(writer.Write(created, "org/ext:1.2.0", std::nullopt, "", latest, {}, Lines()));
  const fs::path file = dir_ / "org_ext/metadata.json";
  EXPECT_EQ(R"({
  "CreatedTime": "2020-09-13T12:26:40Z",
  "PublisherBadge": "",
  "LatestVersion": {
    "Tag": "1.2.0",
    "ManifestListDigest": "sha256:abc",
    "Platforms": [
      {
        "OS": "linux",
        "Arch": "amd64",
        "Size": 1234,
        "Created": "2023-11-14T22:13:20.5Z"
      }
    ],
    "Labels": {
      "a": "\u003cb\u003e",
      "z": "last"
    }
  },
  "PreviousVersions": []
})",
            Read(file));
  EXPECT_EQ(0644, Mode(file));
  EXPECT_EQ(0755, Mode(dir_ / "org_ext"));
  EXPECT_THAT(lines_, Contains("org_ext"));

  auto back = ReadLocalMetadata("org/ext", dir_.string());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(created, back->metadata.CreatedTime);
  EXPECT_EQ("last", back->metadata.LatestVersion.Labels.at("z"));
  // Besides the decoded metadata the reader hands back the file's exact bytes.
  EXPECT_EQ(Read(file), back->bytes);

  // Categories and a creation time are written only when there are some; a nested name nests.
  ASSERT_FALSE(writer.Write(std::nullopt, "a/b/c/d", std::vector<std::string>{"tools"}, "verified", latest,
                            {Version("1.0.0", {})}, Lines()));
  // The first two slashes of "a/b/c/d" are replaced and the third remains, so the writer has to
  // create a_b_c before d.
  const std::string nested = Read(dir_ / "a_b_c/d/metadata.json");
  EXPECT_THAT(nested, Not(HasSubstr("CreatedTime")));
  EXPECT_THAT(nested, HasSubstr("\"Categories\": [\n    \"tools\"\n  ],\n  \"PublisherBadge\": \"verified\""));

  // A repository without version tags has an empty latest version: nothing to list is null. A
  // label that reads like such a member stays as it is.
  ASSERT_FALSE(writer.Write(std::nullopt, "org/none", std::nullopt, "", {}, {}, Lines()));
  EXPECT_EQ(R"({
  "PublisherBadge": "",
  "LatestVersion": {
    "Tag": "",
    "ManifestListDigest": "",
    "Platforms": null,
    "Labels": null
  },
  "PreviousVersions": []
})",
            Read(dir_ / "org_none/metadata.json"));
  // The null members written above must decode to empty containers rather than fail.
  auto none = ReadLocalMetadata("org/none", dir_.string());
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->metadata.LatestVersion.Platforms.empty());
  EXPECT_TRUE(none->metadata.LatestVersion.Labels.empty());
  // The label's quotes are escaped in the file, so a plain text search for an empty Labels member
  // must not hit this value and change it.
  ASSERT_FALSE(writer.Write(std::nullopt, "org/odd", std::nullopt, "", Version("1.0.0", {{"x", "\"Labels\": {}"}}), {},
                            Lines()));
  auto odd = ReadLocalMetadata("org/odd", dir_.string());
  ASSERT_TRUE(odd.ok()) << odd.error().Message();
  EXPECT_EQ("\"Labels\": {}", odd->metadata.LatestVersion.Labels.at("x"));
}

// Only an absent file gives ErrMetadataNotExist. A file that exists but does not decode gives
// another error, so a caller can tell a first run from a damaged folder.
TEST_F(FolderTest, EarlierMetadataMissingOrBroken) {
  auto missing = ReadLocalMetadata("org/ext", dir_.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrMetadataNotExist));

  fs::create_directories(dir_ / "org_ext");
  std::ofstream(dir_ / "org_ext/metadata.json") << "not json";
  auto broken = ReadLocalMetadata("org/ext", dir_.string());
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(base::Is(broken.error(), ErrMetadataNotExist));
}

// The fraction is cut off, not rounded: .987654321 after second 20 still gives 20, where rounding
// would give 21.
TEST_F(FolderTest, LastUpdatedHasSecondsAndZone) {
  ASSERT_FALSE(WriteLastUpdated(dir_.string(), base::FromUnixNano(1700000000987654321)));
  EXPECT_EQ("2023-11-14T22:13:20Z", Read(dir_ / "last-updated"));
  EXPECT_EQ(0644, Mode(dir_ / "last-updated"));
}

// The path is joined to the base with one slash, and an empty base adds none, so the result stays
// relative instead of starting at the root.
TEST(Resolvers, CachedFileAddresses) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"file:///ProgramData/NorvakDesktop/extension-marketplace",
       "file:///ProgramData/NorvakDesktop/extension-marketplace/org_ext/a_b/icon.png"},
      {"/srv/market", "/srv/market/org_ext/a_b/icon.png"},
      {"", "org_ext/a_b/icon.png"},
      {"https://bucket.example/market", "https://bucket.example/market/org_ext/a_b/icon.png"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<AssetsLocationResolver> r;
    if (c.base.find("http") != std::string::npos) {
      // The result is dereferenced unchecked, so an http base added to the table has to be one
      // that parses.
      r = *NewHTTPResolver(c.base);
    } else {
      r = NewFileResolver(c.base);
    }
    EXPECT_EQ(c.want, r->Resolve("org_ext/a_b/icon.png")) << c.base;
  }
  // The bracket of the IPv6 host is never closed, which makes the address unparsable.
  EXPECT_THAT(NewHTTPResolver("http://[::1").error().Message(), HasSubstr("failed to parse base s3 url"));
}

// Assets served by a local HTTP server: what exists answers 200, everything else 404.
class CacheTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    auto s = httptest::Server::Start([this](const httptest::RecordedRequest& req) -> httptest::Reply {
      // The key is the whole request target with its query, so "/x/y/icon.png?v=2" is not found
      // under its path alone.
      auto it = assets_.find(req.Target);
      if (it == assets_.end()) return {.Status = 404, .Body = "no"};
      return {.Body = it->second};
    });
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
    host_ = "127_0_0_1";
  }
  void TearDown() override {
    // The server stops first, while the assets_ map its handler reads still exists.
    server_->Close();
    FolderTest::TearDown();
  }
  std::unique_ptr<LocalCache> Cache() {
    auto c = LocalCache::New(dir_.string(), "file:///market", nullptr);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  std::map<std::string, std::string> assets_;
  std::unique_ptr<httptest::Server> server_;
  std::string host_;
};

TEST_F(CacheTest, IconIsCachedAndPreviousVersionsPointAtIt) {
  assets_["/x/y/icon.png?v=2"] = "PNG";
  marketplace::HubMetadata md;
  md.LatestVersion = Version("2.0.0", {{std::string(marketplace::IconLabel), server_->URL() + "/x/y/icon.png?v=2"}});
  md.PreviousVersions = {Version("1.0.0", {{"other", "1"}}), Version("0.9.0", {})};
  Cache()->Update("org/ext", md, Lines());

  // The query follows the file name after an underscore, in Base64: "v=2" becomes "dj0y". Two
  // queries on one path therefore get two files.
  const std::string rel = "org_ext/" + host_ + "/x/y/icon.png_dj0y";
  EXPECT_EQ("PNG", Read(dir_ / rel));
  EXPECT_EQ(0644, Mode(dir_ / rel));
  EXPECT_EQ(0755, Mode(dir_ / "org_ext" / host_));
  EXPECT_EQ("file:///market/" + rel, md.LatestVersion.Labels.at(std::string(marketplace::IconLabel)));
  // This version had labels but no icon, and now carries the latest version's cached address. The
  // version without any labels is left untouched and only reported.
  EXPECT_EQ("file:///market/" + rel, md.PreviousVersions[0].Labels.at(std::string(marketplace::IconLabel)));
  EXPECT_THAT(md.PreviousVersions[1].Labels, IsEmpty());
  EXPECT_THAT(lines_, Contains("the extension org/ext has no labels in version 0.9.0"));
}

TEST_F(CacheTest, FailedIconsBecomeEmpty) {
  // The Base64 form of the query "v=??" holds a "/", naming a folder that nothing created.
  assets_["/q.png?v=??"] = "PNG";
  struct Case {
    std::string path, line;
  } cases[] = {
      {"/missing.png", "failed to cache icon " + server_->URL() + "/missing.png: failed to fetch image"},
      {"/q.png?v=??", "failed to create file 'q.png_dj0/Pw=='"},
      // Climbing out of the extension's folder is refused before anything is fetched or written.
      {"/../../../../x.png", "outside the folder"},
  };
  // The second address is served with 200, so that case fails when the file is created, not when
  // it is fetched.
  for (const auto& c : cases) {
    // Cleared so that each case is matched against its own lines only.
    lines_.clear();
    marketplace::HubMetadata md;
    md.LatestVersion = Version("1.0.0", {{std::string(marketplace::IconLabel), server_->URL() + c.path}});
    md.PreviousVersions = {Version("0.1.0", {{"k", "v"}})};
    Cache()->Update("org/ext", md, Lines());
    EXPECT_EQ("", md.LatestVersion.Labels.at(std::string(marketplace::IconLabel))) << c.path;
    // The previous version had only the label k; the empty icon is added to it just as a cached
    // address would be.
    EXPECT_EQ("", md.PreviousVersions[0].Labels.at(std::string(marketplace::IconLabel))) << c.path;
    EXPECT_THAT(lines_, Contains(HasSubstr(c.line))) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.png"));
  // The climbing address was never asked for.
  EXPECT_EQ(2u, server_->Requests().size());
}

TEST_F(CacheTest, ScreenshotsAreCachedEachInPlace) {
  assets_["/s/one.png"] = "ONE";
  marketplace::HubMetadata md;
  // The label's value is itself JSON text, a list of objects with url and alt.
  const std::string label = R"([{"url":")" + server_->URL() + R"(/s/one.png","alt":"first"},{"url":")" +
                            server_->URL() + R"(/s/gone.png","alt":"second"}])";
  md.LatestVersion = Version("1.0.0", {{std::string(kScreenshotsLabel), label}});
  Cache()->Update("org/ext", md, Lines());
  const std::string rel = "org_ext/" + host_ + "/s/one.png";
  // A screenshot that fails keeps its place and its alt text and loses only the address, so the
  // list's length and order do not change.
  EXPECT_EQ(R"([{"url":"file:///market/)" + rel + R"(","alt":"first"},{"url":"","alt":"second"}])",
            md.LatestVersion.Labels.at(std::string(kScreenshotsLabel)));
  EXPECT_EQ("ONE", Read(dir_ / rel));
  EXPECT_THAT(lines_, Contains(HasSubstr("failed to cache screenshot " + server_->URL() + "/s/gone.png")));

  // A label that is no list stays as it was.
  md.LatestVersion.Labels[std::string(kScreenshotsLabel)] = "not a list";
  // The first run's lines are still in lines_, so the check below looks for a message that only
  // this run can cause.
  Cache()->Update("org/ext", md, Lines());
  EXPECT_EQ("not a list", md.LatestVersion.Labels.at(std::string(kScreenshotsLabel)));
  EXPECT_THAT(lines_, Contains(HasSubstr("failed to unmarshal screenshots: ")));
}

// Unlike a failed icon, which puts an empty label on previous versions, a latest version without
// labels adds no icon label to them at all.
TEST_F(CacheTest, LatestWithoutLabelsLeavesPreviousAlone) {
  marketplace::HubMetadata md;
  md.LatestVersion.Tag = "1.0.0";
  md.PreviousVersions = {Version("0.1.0", {{"k", "v"}})};
  Cache()->Update("org/ext", md, Lines());
  EXPECT_FALSE(md.PreviousVersions[0].Labels.contains(std::string(marketplace::IconLabel)));
  EXPECT_THAT(lines_, Contains("the extension org/ext has no labels in the latest version (1.0.0)"));
}

}  // namespace
}  // namespace norvak::addonward::admin
