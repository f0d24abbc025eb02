/*
 * Tests how the registry access policy is looked up, read from disk and downloaded. The cached
 * policy is the state the cases share: updateCachedPolicy sets it and Get reads it back together
 * with the address range it is given, so the tests that change it put an allow-all policy back at
 * their end. File cases work in a temporary directory that lives as long as its tempDir. Download
 * cases use a fixture whose fake service, direct download and disk read record their calls, so a
 * case can check the road taken as well as the answer.
 */
#include "common/cmd/corehost/internal/registryaccess/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version_testing.h"
#include "platform/env_testing.h"
#include "common/pkg/windows/serviceclient/serviceclient_testing.h"

namespace norvak::corehost::registryaccess {
namespace {

namespace fs = std::filesystem;

struct tempDir {
  fs::path path;
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "registryaccess-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the writable buffer of tmpl and not a
    // literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~tempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& data, mode_t mode = 0644) {
    auto p = path / name;
    // The unnamed stream is destroyed at the end of this statement, so the data is on file before
    // the mode changes. The explicit chmod is needed because the umask cuts the mode at creation:
    // with umask 022 a file asked for as 0666 would come out as 0644.
    std::ofstream(p) << data;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
};

const char* kRestricted = R"({"allowedOrgs": ["org"]})";
const char* kPolicy = R"({"enabled": true, "allowed": [{"value": "registry.example"}]})";

TEST(Get, DisabledExpiredAndTheAlwaysAllowedRanges) {
  // The stored rule denies everything, but the policy is disabled, so ordinary names must still
  // pass.
  updateCachedPolicy({false, registryaccesstypes::DefaultTimes(), registryaccesstypes::DenyAll()});
  auto d = Get("192.168.65.0/24");
  EXPECT_FALSE(d.Enabled);
  ASSERT_EQ(d.Access.Allow.size(), 7u);
  EXPECT_TRUE(d.IsInPolicy("anything.example"));
  EXPECT_FALSE(d.IsInPolicy("::1"));
  // The caller's range is the last entry and belongs to this lookup, not to the cache: the second
  // Get below finds its own range at the same index.
  EXPECT_EQ(d.Access.Allow[6].Value, "192.168.65.0/24");
  EXPECT_EQ(d.Access.Allow[6].Type, registryaccesstypes::Unparsed);
  EXPECT_EQ(Get("10.9.0.0/16").Access.Allow[6].Value, "10.9.0.0/16");

  auto now = base::Now();
  // Times counted from 25 hours ago put the grace end in the past while Enabled stays true, so
  // even the listed registry must be refused.
  registryaccesstypes::Download enabled{true, registryaccesstypes::DefaultTimes(now - std::chrono::hours(25)), {}};
  enabled.Access.Allow = {registryaccesstypes::ParseValue("registry.example")};
  updateCachedPolicy(enabled);
  d = Get("192.168.65.0/24");
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.Access.Allow.size(), 5u) << "past the grace end only the text entries remain";
  EXPECT_FALSE(d.IsInPolicy("registry.example"));
  EXPECT_FALSE(d.IsInPolicy("10.0.0.1"));

  // Only the times differ from the expired case, which shows that expiry alone caused the refusal
  // there.
  enabled.Times = registryaccesstypes::DefaultTimes(now);
  updateCachedPolicy(enabled);
  d = Get("192.168.65.0/24");
  EXPECT_TRUE(d.IsInPolicy("registry.example"));
  EXPECT_FALSE(d.IsInPolicy("other.example"));
  updateCachedPolicy({false, registryaccesstypes::DefaultTimes(), registryaccesstypes::AllowAll()});
}

// The policy file decides what corehost enforces, so one the user could have written is refused.
TEST(Read, TakesThePolicyFileOnlyFromThePrivilegedService) {
  tempDir dir;
  // Files the test creates belong to the effective user, so naming that user as the service lets
  // the good case pass without root.
  const uid_t service = ::geteuid();
  auto restriction = dir.write("registry.json", kRestricted);
  struct Case {
    std::string name;
    mode_t mode;
    bool symlink;
    uid_t owner;
    std::string error;  // empty: taken
  } cases[] = {
      {"owned by the service, 0644", 0644, false, service, ""},
      {"group-writable", 0664, false, service, "may be written by others"},
      {"world-writable", 0666, false, service, "may be written by others"},
      {"owned by another account", 0644, false, service + 1, "may be written by others"},
      {"a symbolic link to a good file", 0644, true, service, "reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = dir.write("access-target.json", kPolicy, c.mode);
    std::string file = target;
    if (c.symlink) {
      file = (dir.path / "access-link.json").string();
      // Removes a link of that name itself, not what it points to; create_symlink fails when the
      // name is taken.
      fs::remove(file);
      fs::create_symlink(target, file);
    }
    // Without root the chown is refused and the case is skipped; as root a refusal fails the test.
    // The -1 leaves the group as it is.
    if (c.owner != service && ::lchown(target.c_str(), c.owner, uid_t(-1)) != 0) {
      ASSERT_NE(::geteuid(), 0u) << "root cannot give the file away";
      fs::remove(target);
      continue;  // only root can give a file away
    }
    auto d = read(restriction, file, service);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().Message();
      EXPECT_TRUE(d->Enabled);
      EXPECT_TRUE(d->IsInPolicy("registry.example"));
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_NE(d.error().Message().find(c.error), std::string::npos) << d.error().Message();
      // The message must hold the path as it was passed in, which for the symbolic link is the
      // link and not its target.
      EXPECT_NE(d.error().Message().find(file), std::string::npos) << d.error().Message();
    }
    fs::remove(target);
  }
  // No restriction: the disabled default, the policy file not read at all.
  auto d = read((dir.path / "none.json").string(), (dir.path / "missing.json").string(), service);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->Enabled);
  EXPECT_TRUE(d->IsInPolicy("1.2.3.4"));
  // Restricted but no policy file: the error names the file.
  d = read(restriction, (dir.path / "missing.json").string(), service);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().Message().find("missing.json"), std::string::npos);
}

// Builds a downloader with every road faked: a token is present, the service answers, and the
// direct and disk roads fail until a case gives them an answer. The destructor restores the build
// switch and the cached policy, so the blocks of a test don't affect each other.
struct downloadFixture {
  downloadFixture() {
    paths::Init(paths::ModeHost);
    env.Set("APPDATA", home.path.string());
    env.Set("DEVHOME", home.path.string());
    oldSwitch = version::testing::SetBuildSwitch("1");
  }
  ~downloadFixture() {
    version::testing::SetBuildSwitch(oldSwitch);
    updateCachedPolicy({false, registryaccesstypes::DefaultTimes(), registryaccesstypes::AllowAll()});
  }
  // Declared before env, so it is destroyed after it: the variables stop pointing at the directory
  // before the directory is removed.
  tempDir home;
  platform::testing::ScopedEnv env;
  std::string oldSwitch;
  std::shared_ptr<windows::serviceclient::testing::FakeClient> service =
      std::make_shared<windows::serviceclient::testing::FakeClient>();
  int direct = 0, disk = 0;
  base::Result<Download> directAnswer = base::Errorf("service down");
  base::Result<Download> diskAnswer = base::Errorf("no file");
  // The callbacks hold this and read the answers when called, so a case can change directAnswer or
  // diskAnswer after construction. For the same reason a fixture must not be copied or moved.
  downloader d = [this] {
    downloader d;
    d.accessToken = [] { return "token"; };
    d.privilegedClient = [this] { return service; };
    d.directDownload = [this](const downloadRequest&) {
      ++direct;
      return directAnswer;
    };
    d.readFromDisk = [this] {
      ++disk;
      return diskAnswer;
    };
    return d;
  }();
};

Download Policy(std::string_view entry) {
  Download d{true, registryaccesstypes::DefaultTimes(), {}};
  d.Access.Allow = {registryaccesstypes::ParseValue(entry)};
  return d;
}

TEST(Downloader, PrivilegedDirectAndFallbackRoads) {
  {
    downloadFixture f;
    f.d.accessToken = [] { return ""; };
    auto r = f.d.Download();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrUserIsLoggedOut));
    EXPECT_TRUE(f.service->Calls().empty());
    EXPECT_EQ(f.direct, 0);
  }
  {
    downloadFixture f;
    // The service only reports success; the policy itself comes from the disk read that follows,
    // so the answer is planted there.
    f.diskAnswer = Policy("from-service.example");
    ASSERT_TRUE(f.d.Download().ok());
    EXPECT_EQ(f.service->Calls(), (std::vector<std::string>{"Ping", "DownloadAndCachePolicy"}));
    EXPECT_EQ(f.direct, 0);
    EXPECT_TRUE(Get("10.9.0.0/16").IsInPolicy("from-service.example"));
  }
  {
    downloadFixture f;
    f.service->errors["DownloadAndCachePolicy"] = base::Errorf("exit code 3");
    auto r = f.d.Download();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "exit code 3");
    EXPECT_EQ(f.direct + f.disk, 0) << "a failing service has no fallback";
  }
  {
    downloadFixture f;
    f.service->errors["Ping"] = base::Errorf("no service");
    f.directAnswer = Policy("direct.example");
    ASSERT_TRUE(f.d.Download().ok());
    EXPECT_EQ(f.direct, 1);
    EXPECT_TRUE(Get("10.9.0.0/16").IsInPolicy("direct.example"));
  }
  {
    downloadFixture f;
    f.service->errors["Ping"] = base::Errorf("no service");
    // directAnswer keeps its default error, so this policy can only arrive through the disk, the
    // last road.
    f.diskAnswer = Policy("disk.example");
    ASSERT_TRUE(f.d.Download().ok());
    EXPECT_TRUE(Get("10.9.0.0/16").IsInPolicy("disk.example"));
  }
  {
    downloadFixture f;
    f.service->errors["Ping"] = base::Errorf("no service");
    updateCachedPolicy(Policy("kept.example"));
    auto r = f.d.Download();
    ASSERT_FALSE(r.ok());
    // When both roads fail, the caller gets the direct download's error and not the "no file" of
    // the disk.
    EXPECT_EQ(r.error().Message(), "downloading policy: service down");
    EXPECT_TRUE(Get("10.9.0.0/16").IsInPolicy("kept.example")) << "a failure keeps the cached policy";
  }
  {
    downloadFixture f;
    // "%zz" is no valid percent escape, so the proxy address can't be parsed, and that must end
    // the download with an error.
    f.d.proxyFor = [] { return "http://%zz"; };
    auto r = f.d.Download();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("parsing HTTPS proxy http://%zz"), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace norvak::corehost::registryaccess
