/*
 * Exercises the host's side of file shares against a conduit served in this process, and its path
 * rules on their own. The ConduitPeer tests send requests through dial_ over a Unix socket and
 * then look in the conduit's storage folder for the effect. The handler test swaps in a dialler
 * that counts calls and fails, which shows that a bad URL is refused before a connection is tried.
 * The last test needs no peer: it checks identifiers and path comparison as pure functions.
 */
#include "common/pkg/syncwright/client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/pkg/syncwright/client/conduit_peer_test.h"
#include "sync/pkg/synchronization/manager.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::syncwright::client {
namespace {

namespace fs = std::filesystem;
namespace synchronization = sync::synchronization;

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ConduitPeer, StorageRequestsAndAnAgentRefusedForAnotherMode) {
  Client c(dial_);
  auto id = FileShareIdentifierForHostPath("/home/me/src");
  auto bg = base::Context::Background();
  // An Error is true when it holds a failure, so ASSERT_FALSE here asserts success.
  ASSERT_FALSE(c.ProvisionFileShareStorage(bg, id));
  EXPECT_TRUE(fs::is_directory(fs::path(paths_.storage) / id));
  // No cache exists for this session; removing an absent one still counts as success.
  EXPECT_FALSE(c.RemoveSyncwrightBetaMetadataCache(bg, "sync_" + std::string(43, 'A')));
  ASSERT_FALSE(c.RemoveFileShareStorage(bg, id));
  EXPECT_FALSE(fs::exists(fs::path(paths_.storage) / id));
  EXPECT_EQ(c.RemoveFileShareStorage(bg, "nope").Message(), "received unexpected status code: 400");
  // The session identifier is well formed, so the mode alone earns the refusal, which comes as a
  // plain HTTP status before the stream is switched.
  auto refused = c.SpawnAgent(bg, "forwarder", "sync_" + std::string(43, 'A'));
  EXPECT_EQ(refused.error().Message(), "server did not switch protocols (status code 400)");
}

TEST_F(ConduitPeer, ASessionKeepsAHostFolderAndItsShareInStep) {
  // The handler gets the fixture's share mount, which is also its storage folder. The conduit
  // serves only roots below its own sharesMount, so both sides must name the same folder.
  synchronization::RegisterProtocolHandler(::url::SSH, NewDesktopProtocolHandler(dial_, paths_.sharesMount));
  auto id = FileShareIdentifierForHostPath((top_ / "host").string());
  // Storage has to exist before Create: the conduit refuses a root whose share folder is absent.
  ASSERT_FALSE(Client(dial_).ProvisionFileShareStorage(base::Context::Background(), id));
  std::ofstream(top_ / "host" / "from-host") << "h";
  auto manager = synchronization::Manager::NewManager({});
  ASSERT_TRUE(manager.ok());
  sync::url::URL alpha, beta;
  alpha.set_path((top_ / "host").string());
  beta.set_protocol(::url::SSH);
  beta.set_host(std::string(kConduitHost));
  beta.set_path(id);
  synchronization::Configuration beta_config;
  beta_config.set_stagemode(static_cast<int32_t>(synchronization::StageMode::Neighboring));
  auto session = (*manager)->Create(base::Context::Background(), alpha, beta, {}, {}, beta_config, "", {}, false, "");
  ASSERT_TRUE(session.ok()) << session.error().Message();
  sync::selection::Selection sel;
  sel.add_specifications(*session);
  // A flush needs a running synchronisation: retry the "not currently able" answer while the
  // first cycle starts (bounded by the listing's long poll).
  uint64_t index = 0;
  for (int i = 0; i < 100; ++i) {
    if (!(*manager)->Flush(base::Context::Background(), sel, "", false)) break;
    index = (*manager)->List(base::Context::Background(), sel, index)->stateIndex;
  }
  // Provisioning makes only the folder named by the identifier; the synchronised tree lies one
  // level down, in "root".
  const fs::path copy = fs::path(paths_.storage) / id / "root";
  EXPECT_EQ(Read(copy / "from-host"), "h");
  std::ofstream(copy / "from-vm") << "v";
  ASSERT_FALSE((*manager)->Flush(base::Context::Background(), sel, "", false));
  EXPECT_EQ(Read(top_ / "host" / "from-vm"), "v");
  (*manager)->Shutdown();
}

TEST(DesktopHandler, RefusesWithoutContactingTheConduit) {
  int dials = 0;
  auto handler = NewDesktopProtocolHandler([&](const base::Context&) -> base::Result<std::unique_ptr<netconn::Conn>> {
    ++dials;
    return base::Error::New("no conduit");
  });
  const auto share = FileShareIdentifierForHostPath("/x");
  struct Case {
    const char* host;
    std::string path;
    bool alpha;
    const char* want;
  };
  // Each case has one thing wrong: the host, the kind of identifier, or the side. kConduitHost
  // views a string literal, so its data() ends in a NUL and can stand as a const char*.
  const Case cases[] = {
      {"other", share, false, "unsupported host: other"},
      {kConduitHost.data(), "sync_" + std::string(43, 'a'), false, "unknown conduit resource identifier"},
      {kConduitHost.data(), share, true, "received file share URL for alpha endpoint"},
  };
  for (const auto& c : cases) {
    sync::url::URL u;
    u.set_protocol(::url::SSH);
    u.set_host(c.host);
    u.set_path(c.path);
    auto e = handler->Connect(base::Context::Background(), {}, u, "", "s", synchronization::Version::Version1, {}, c.alpha);
    EXPECT_EQ(e.error().Message(), c.want);
  }
  EXPECT_EQ(dials, 0);
}

TEST(FileShares, IdentifiersAndPolicy) {
  auto id = FileShareIdentifierForHostPath("C:\\src");
  // 5 characters of "fshr_", 40 of hex and 3 zeros make 48.
  EXPECT_EQ(id.size(), 48u);
  EXPECT_TRUE(id.starts_with("fshr_") && id.ends_with("000"));
  EXPECT_TRUE(IsValidFileShareIdentifier(id));
  // The hash covers the path's bytes, so a drive letter in another case gives another identifier,
  // although PathsEqual takes both paths for one folder.
  EXPECT_NE(id, FileShareIdentifierForHostPath("c:\\src"));
  EXPECT_FALSE(IsValidFileShareIdentifier("sync_" + std::string(43, 'a')));

  const std::optional<std::vector<std::string>> allowed = std::vector<std::string>{"C:\\Users\\me\\code", "/home/me"};
  struct Case {
    const char* path;
    bool want;
  };
  // "codex" and "/home/mex" begin with the text of an allowed folder but are not below it: a match
  // has to end at a separator or at the path's end.
  for (auto c : {Case{"C:\\Users\\me\\code", true}, Case{"c:\\users\\ME\\code\\app", true},
                 Case{"C:\\Users\\me\\codex", false}, Case{"D:\\code", false}, Case{"/home/me/x", true},
                 Case{"/home/Me/x", false}, Case{"/home/mex", false}}) {
    EXPECT_EQ(HostPathIsAllowed(c.path, allowed), c.want) << c.path;
  }
  // Windows paths name one folder whatever the letter case or slashes; POSIX paths do not.
  EXPECT_TRUE(PathsEqual("C:\\src", "c:/SRC/"));
  EXPECT_FALSE(PathsEqual("/src", "/SRC"));
  EXPECT_TRUE(PathsEqual("/src/", "/src"));
  EXPECT_TRUE(HostPathIsAllowed("/anything", std::nullopt));
  EXPECT_FALSE(HostPathIsAllowed("/anything", std::vector<std::string>{}));
}

}  // namespace
}  // namespace norvak::syncwright::client
