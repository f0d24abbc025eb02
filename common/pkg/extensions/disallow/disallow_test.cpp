/*
 * Drives the filter through a fake location whose files and failures the tests change between
 * updates, and the uninstaller through a fake list of installed extensions. The first tests fix
 * what a pattern selects and what counts as allowed; the next walks one filter through failed,
 * absent, good and broken lists in that order. The last checks that one failed removal does not
 * stop the others.
 */
#include "common/pkg/extensions/disallow/disallow.h"

#include <gtest/gtest.h>

#include "common/pkg/extensions/extensionmanager/installed_testing.h"

#include <map>

namespace norvak::extensions::disallow {
namespace {

// A location whose deny list a test changes; a missing entry answers as the location does.
class fakeLocation : public downloader::Downloader {
 public:
  // A set failure wins over the files. Without one, an unknown location answers with a 404 status
  // error, which the filter takes as an absent list.
  base::Result<std::string> DownloadFile(const base::Context&, const std::string& location) override {
    std::lock_guard lock(mu);
    ++downloads;
    if (failure) return failure;
    auto it = files.find(location);
    if (it == files.end()) return base::Error(std::make_shared<downloader::StatusError>(404, location));
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, std::string> files;
  base::Error failure;
  int downloads = 0;
};

// Must equal the base URL given to NewDisallowFilter plus "/disallowed-extensions.json"; otherwise
// the fake answers 404 and the filter reads an empty list without complaint.
const std::string kList = "https://m.example/extensions/disallowed-extensions.json";

std::shared_ptr<ExtensionFilter> filterWith(const std::string& json) {
  auto loc = std::make_shared<fakeLocation>();
  loc->files[kList] = json;
  auto f = NewDisallowFilter("https://m.example/extensions", loc);
  // EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a value.
  // An error converts to true, so EXPECT_FALSE means success.
  EXPECT_FALSE(f->UpdateDisallowedExtensions(base::Context::Background()));
  return f;
}

TEST(DisallowFilter, PatternsSelectTheNamesTheyFindAMatchIn) {
  struct Case {
    std::string list;
    std::vector<std::string> names;
    std::vector<std::string> forbidden;
  };
  // The two acme/tool cases differ by the anchor and the colon: "^acme/tool:" stops at the tag and
  // spares acme/tool-pro, while the bare "acme/tool" takes both.
  for (const Case& c : std::vector<Case>{
           {R"({"extensions":[]})", {"a/b:1"}, {}},
           {R"({"other":["a"]})", {"a/b:1"}, {}},
           {R"({"extensions":["^acme/tool:"]})", {"acme/tool:1.0", "acme/tool-pro:1.0"}, {"acme/tool:1.0"}},
           {R"({"extensions":["acme/tool"]})", {"acme/tool:1.0", "acme/tool-pro:1.0"}, {"acme/tool:1.0", "acme/tool-pro:1.0"}},
           {R"({"extensions":["foo"]})", {"acme/foobar:1.0"}, {"acme/foobar:1.0"}},
           // A pattern that does not compile forbids nothing; the others still apply.
           {R"({"extensions":["(","bad"]})", {"bad/ext:1"}, {"bad/ext:1"}},
           // Once per pattern that selects it.
           {R"({"extensions":["a","b"]})", {"a/b:1"}, {"a/b:1", "a/b:1"}},
       }) {
    auto f = filterWith(c.list);
    // Holds even for the JSON without an "extensions" key, which reads as an empty list.
    EXPECT_TRUE(f->ListRead()) << c.list;
    EXPECT_EQ(f->Filter(c.names), c.forbidden) << c.list;
  }
}

TEST(DisallowFilter, ANameIsAllowedOnlyAmongTheNamesAndWhenNoPatternMatchesIt) {
  auto empty = filterWith(R"({"extensions":[]})");
  EXPECT_TRUE(empty->IsExtensionAllowed("a/b:1", {"a/b:1", "c/d:2"}));
  // No pattern forbids the name here; it is refused because it is not among the names given.
  EXPECT_FALSE(empty->IsExtensionAllowed("a/b:1", {}));
  auto denied = filterWith(R"({"extensions":["a/b"]})");
  EXPECT_FALSE(denied->IsExtensionAllowed("a/b:1", {"a/b:1", "c/d:2"}));
  EXPECT_TRUE(denied->IsExtensionAllowed("c/d:2", {"a/b:1", "c/d:2"}));
}

// The deny policy must not fail open: a list never read is known as such, an absent file is an
// empty list read, and a later failed read keeps the list in force.
TEST(DisallowFilter, AListThatCouldNotBeReadIsKnownAndALaterFailureKeepsTheOldOne) {
  auto loc = std::make_shared<fakeLocation>();
  loc->failure = base::Error::New("proxy refused");
  auto f = NewDisallowFilter("https://m.example/extensions", loc);
  EXPECT_FALSE(f->ListRead());
  EXPECT_TRUE(f->UpdateDisallowedExtensions(base::Context::Background()));
  EXPECT_FALSE(f->ListRead());
  // An unread list forbids nothing, so Filter alone cannot tell this state from an empty list;
  // ListRead can.
  EXPECT_TRUE(f->Filter({"a/b:1"}).empty());

  // With the failure cleared and no file set, the fake now answers 404.
  loc->failure = {};
  EXPECT_FALSE(f->UpdateDisallowedExtensions(base::Context::Background()));
  EXPECT_TRUE(f->ListRead()) << "a location without the file publishes an empty list";

  loc->files[kList] = R"({"extensions":["^a/"]})";
  ASSERT_FALSE(f->UpdateDisallowedExtensions(base::Context::Background()));
  // Two kinds of failure follow the good list, a refused download and then a body that does not
  // parse. Neither may replace "^a/".
  loc->failure = base::Error::New("proxy refused");
  EXPECT_TRUE(f->UpdateDisallowedExtensions(base::Context::Background()));
  loc->failure = {};
  loc->files[kList] = "{not json";
  EXPECT_TRUE(f->UpdateDisallowedExtensions(base::Context::Background()));
  EXPECT_EQ(f->ListDisallowedExtensions(), std::vector<std::string>{"^a/"});
  EXPECT_EQ(f->Filter({"a/b:1"}), std::vector<std::string>{"a/b:1"});
}

using installed = extensionmanager::testing::InstalledList;

TEST(DisallowedExtsUninstaller, AFailedRemovalStillLetsTheNextForbiddenOneGo) {
  auto m = std::make_shared<installed>();
  // The image whose removal fails stands before the other forbidden one, so the test would notice
  // a loop that stopped at the first error.
  m->images = {"bad/one:1", "good/x:1", "bad/two:1"};
  m->failing = "bad/one:1";
  auto f = filterWith(R"({"extensions":["^bad/"]})");
  std::vector<std::string> events;
  DisallowedExtsUninstaller u([f] { return f; }, m, [&](const extensionmanager::Event& e) {
    events.push_back(e.Type);
    return base::Error();
  });
  auto removed = u.Uninstall(base::Context::Background());
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, std::vector<std::string>{"bad/two:1"});
  // One event for two attempts: the failed removal publishes nothing.
  EXPECT_EQ(events, std::vector<std::string>{"uninstall"});
  EXPECT_EQ(m->images, (std::vector<std::string>{"bad/one:1", "good/x:1"}));

  // With nothing installed the run succeeds and returns an empty list, not an error.
  m->images.clear();
  removed = u.Uninstall(base::Context::Background());
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->empty());
}

}  // namespace
}  // namespace norvak::extensions::disallow
