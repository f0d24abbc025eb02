/*
 * Exercises the file-sharing routes with HTTP requests and the typed client, on settings that
 * start with one shared folder. After the requests the tests read the folders back from the
 * settings, so they check what was stored as well as the status. They cover access, canonical
 * paths, folders covered by a parent, bad input and the unattended option.
 */
#include "common/cmd/corehost/internal/handlers/filesharing/filesharing.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::filesharing {
namespace {

using JSON = base::json::Any;

class FileSharingRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    loader->Provide({{"filesharingDirectories", JSON::parse(R"(["C:\\Users\\u"])")}});
    factory = component::NewFactory(loader);
    handler = NewHandler(factory, false);
    Start({handler.get()}, "filesharing-routes");
  }
  // Makes a new view from the factory for each read, so the result does not depend on the view the
  // handler holds.
  std::vector<std::string> shared() { return component::NewSettings<settings>(factory)->Get().FilesharingDirectories; }
  // Built as JSON so that the backslashes of a Windows path are escaped in the body.
  static std::string share(const std::string& dir) { return JSON({{"directory", dir}}).dump(); }

  std::shared_ptr<corehost::app::contentLoader> loader = std::make_shared<corehost::app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<Handler> handler;
};

TEST_F(FileSharingRoutes, OnlyHostCallersMayChangeTheSharedFolders) {
  CheckAccess({
      {"POST", "/filesharing/share", share("D:/data"), 200, 403},
      {"POST", "/filesharing/unshare", share("D:/data"), 200, 403},
      {"GET", "/filesharing/must-prompt-approval", "", 200, 403},
  });
  // The host's share of D:/data is undone by its unshare and the VM's calls are refused, so the
  // list ends as it began.
  EXPECT_EQ(shared(), std::vector<std::string>{R"(C:\Users\u)"});
}

TEST_F(FileSharingRoutes, SharingAndUnsharingChangeOnlyWhatIsNotCovered) {
  struct Case {
    std::string target, directory;
    std::vector<std::string> after;
  } cases[] = {
      // Inside a shared folder: nothing changes.
      {"/filesharing/share", R"(C:\Users\u\src)", {R"(C:\Users\u)"}},
      // A new folder is stored in its canonical Windows form, once.
      {"/filesharing/share", "d:/data/../data/x", {R"(C:\Users\u)", R"(D:\data\x)"}},
      {"/filesharing/share", R"(D:\data\x)", {R"(C:\Users\u)", R"(D:\data\x)"}},
      // Windows drops trailing dots and blanks of names: the same folder.
      {"/filesharing/share", "D:\\data.\\x. ", {R"(C:\Users\u)", R"(D:\data\x)"}},
      // Covered only by a shared parent: stays shared.
      {"/filesharing/unshare", R"(C:\Users\u\src)", {R"(C:\Users\u)", R"(D:\data\x)"}},
      // Not shared at all: nothing to do.
      {"/filesharing/unshare", R"(E:\other)", {R"(C:\Users\u)", R"(D:\data\x)"}},
      {"/filesharing/unshare", "D:/data/x..", {R"(C:\Users\u)"}},
  };
  // The cases share one list and must run in this order, each starting from what the last one
  // left. D:\data\x is added by the second case, found already shared by the next two, and removed
  // only by the last.
  for (const auto& c : cases) {
    auto a = Curl("POST", c.target, share(c.directory));
    EXPECT_EQ(a.status, 200) << c.directory << ": " << a.body;
    EXPECT_EQ(shared(), c.after) << c.target << " " << c.directory;
  }
}

TEST_F(FileSharingRoutes, BadRequestsChangeNothing) {
  struct Case {
    std::string target, body;
    int status;
  } cases[] = {
      {"/filesharing/share", "{", 400},
      {"/filesharing/share", R"({"directory":["C:\\x"]})", 400},
      {"/filesharing/unshare", "42", 400},
      // Not an absolute path: the path controller's failure.
      {"/filesharing/share", share("relative\\dir"), 500},
      {"/filesharing/unshare", share("relative\\dir"), 500},
  };
  for (const auto& c : cases) {
    auto a = Curl("POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_FALSE(a.Message().empty());
  }
  // Neither a body that fails to decode nor a path that cannot be resolved gets as far as the
  // settings update.
  EXPECT_EQ(shared(), std::vector<std::string>{R"(C:\Users\u)"});
}

TEST_F(FileSharingRoutes, PromptingFollowsTheUnattendedOption) {
  // Uses the same factory as the fixture's handler, so the two work on the same settings and
  // differ only in the option.
  auto unattended = NewHandler(factory, true);
  Start({unattended.get()}, "filesharing-unattended");
  EXPECT_EQ(Curl("GET", "/filesharing/must-prompt-approval").body, "false");
  // Sends the requests that follow to the fixture's first server, whose handler was made with
  // unattended false.
  pipe_ = "filesharing-routes";
  EXPECT_EQ(Curl("GET", "/filesharing/must-prompt-approval").body, "true");
  auto client = Client();
  auto ctx = base::Context::Background();
  EXPECT_TRUE(client->MustPromptApproval(ctx).value());
  // An Error tests true when it holds a failure, so EXPECT_FALSE checks for success.
  EXPECT_FALSE(client->ShareDirectory(ctx, {"F:/games"}));
  // F:/games is stored as F:\games, and unsharing it by the slash form works because both calls
  // bring the path to the same canonical form.
  EXPECT_EQ(shared().back(), R"(F:\games)");
  EXPECT_FALSE(client->UnshareDirectory(ctx, {"F:/games"}));
  EXPECT_EQ(shared(), std::vector<std::string>{R"(C:\Users\u)"});
}

}  // namespace
}  // namespace norvak::corehost::handlers::filesharing
