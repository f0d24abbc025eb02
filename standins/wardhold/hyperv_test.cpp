// The data-folder move against the wardhold stand-in, started as a real process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/json_any.h"
#include "base/process.h"
#include "common/cmd/corehost/internal/app/datafolder.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/wardholdclient/client.h"
#include "platform/env_testing.h"

namespace norvak::wardhold {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a missing disk shows up as a content
// mismatch rather than an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A folder that doesn't exist gives an empty list, because the error code is dropped and the
// iterator starts at its end. Names are sorted since directory order is unspecified; upper case
// comes first, so "Norvak.raw" precedes "my-notes.txt".
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The stand-in as a child process on a pipe of this test's own.
class Service {
 public:
  // The folders handed to the service lie under root, so root must outlive this object: the tests
  // declare the temporary folder first, and it goes last. A constructor can't end a test with an
  // assertion, so a failed start just leaves ready_ false for the test to check.
  explicit Service(const std::string& root, std::vector<std::string> extra = {}) {
    env_.Set("NORVAK_PIPE_DIR", root + "/pipes");
    pipe_ = R"(\\.\pipe\wardhold-test-)" + std::to_string(std::random_device{}());
    record_ = root + "/record.jsonl";
    std::vector<std::string> args = {"--pipe", pipe_, "--record", record_, "--key-dir", root + "/keys",
                                     "--wmi-dir", root + "/wmi", "--state-dir", root + "/vm"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The program is looked for beside the test binary, so the working directory doesn't matter.
    cmd_ = std::make_unique<base::Command>(fs::read_symlink("/proc/self/exe").parent_path() / "wardhold", args);
    auto out = cmd_->StdoutPipe();
    if (!out.ok()) return;
    stdout_ = *out;
    if (cmd_->Start()) return;
    // Ready once the program says so: it listens by then.
    char buf[6] = {};
    // The read blocks until the child has written, so no sleep or retry is needed. The six bytes
    // fill buf without a terminator, hence the view with a length.
    auto n = stdout_->Read(buf, sizeof buf);
    ready_ = n.ok() && std::string_view(buf, *n) == "ready\n";
  }
  ~Service() {
    // Without a started child the pid could be 0 or less, and kill would then signal a whole
    // process group or more.
    if (cmd_->Pid() > 0) ::kill(cmd_->Pid(), SIGTERM);
    cmd_->Wait().IgnoreError();  // stopped on purpose: its exit status says nothing
  }
  bool ready() const { return ready_; }
  const std::string& record() const { return record_; }
  std::unique_ptr<wardholdclient::Client> Client() const { return wardholdclient::NewClient("appGoBackend", pipe_); }

 private:
  platform::testing::ScopedEnv env_;
  std::string pipe_, record_;
  std::unique_ptr<base::Command> cmd_;
  std::shared_ptr<base::PipeFile> stdout_;
  bool ready_ = false;
};

struct Move {
  platform::testing::TempDir dir;
  // The file is 3,145,728 bytes of x plus 3, and the different last bytes make a copy that loses
  // its final short piece fail the comparison.
  std::string disk = std::string(3 << 20, 'x') + "end";  // larger than one copy buffer
  std::vector<base::Error> reported;

  Move() {
    fs::create_directories(dir.Join("old"));
    std::ofstream(dir.Join("old/Norvak.raw"), std::ios::binary) << disk;
    std::ofstream(dir.Join("old/my-notes.txt")) << "mine";
  }

  // The hooks hold references to the client and to this Move, so neither may go before the hooks
  // do. The disk calls reach the real child process, while an error meant for the user is
  // collected in reported and answered with "Continue".
  corehost::app::DataMoveHooks Hooks(wardholdclient::Client& client) {
    corehost::app::DataMoveHooks h;
    h.hyperVDestroy = [&client](const base::Context& ctx, const std::string& folder, bool keep) {
      return client.HyperVDestroy(ctx, folder, keep);
    };
    h.hyperVDiskMove = [&client](const base::Context& ctx, const std::string& from, const std::string& to) {
      return client.HyperVDiskMove(ctx, from, to);
    };
    h.reportErrorToUser = [this](const base::Context&, const base::Error& err) -> base::Result<std::string> {
      reported.push_back(err);
      return std::string("Continue");
    };
    return h;
  }

  corehost::app::Settings Current() {
    corehost::app::Settings s;
    s.DataFolder = dir.Join("old");
    s.DiskSizeMiB = 1000;
    return s;
  }
};

TEST(DataFolderMove, MovesTheDiskAndLeavesTheUsersFiles) {
  Move m;
  Service service(m.dir.path());
  ASSERT_TRUE(service.ready());
  auto client = service.Client();
  corehost::app::Settings current = m.Current();
  corehost::app::Settings proposed = current;
  proposed.DataFolder = m.dir.Join("new/disks");

  corehost::app::makeDataLocationChange(base::Context::Background(), m.Hooks(*client), proposed, current);

  EXPECT_EQ(proposed.DataFolder, m.dir.Join("new/disks"));
  EXPECT_TRUE(m.reported.empty());
  EXPECT_EQ(ReadText(m.dir.Join("new/disks/Norvak.raw")), m.disk);
  EXPECT_THAT(Entries(m.dir.Join("old")), ElementsAre("my-notes.txt"));
  // One line means one request: the machine was not destroyed as well. The comparison is on the
  // raw text, so key order counts, and NewDir comes before OldDir.
  EXPECT_THAT(Lines(service.record()),
              ElementsAre(R"({"route":"/hyperv/move-data-folder","body":{"NewDir":")" + m.dir.Join("new/disks") +
                          R"(","OldDir":")" + m.dir.Join("old") + R"("}})"));
}

TEST(DataFolderMove, AFailureHalfWayKeepsTheOldFolderAndTheSetting) {
  Move m;
  Service service(m.dir.path(), {"--fail-move-half-way"});
  ASSERT_TRUE(service.ready());
  auto client = service.Client();
  corehost::app::Settings current = m.Current();
  corehost::app::Settings proposed = current;
  proposed.DataFolder = m.dir.Join("new");

  corehost::app::makeDataLocationChange(base::Context::Background(), m.Hooks(*client), proposed, current);

  // The change works on proposed in place: after the failed move it names the old folder again,
  // which is where the whole disk still lies.
  EXPECT_EQ(proposed.DataFolder, m.dir.Join("old"));
  EXPECT_EQ(ReadText(m.dir.Join("old/Norvak.raw")), m.disk);
  EXPECT_THAT(Entries(m.dir.Join("old")), ElementsAre("Norvak.raw", "my-notes.txt"));
  // This holds both when a partial copy was removed and when the folder was never made, as Entries
  // gives an empty list for either.
  EXPECT_THAT(Entries(m.dir.Join("new")), ::testing::IsEmpty());
  ASSERT_EQ(m.reported.size(), 1u);
  EXPECT_THAT(m.reported[0].Message(), HasSubstr("stopped half-way"));
  auto withRecovery = errordef::FindRecovery(m.reported[0]);
  ASSERT_TRUE(withRecovery && withRecovery->Recovery());
  EXPECT_EQ(withRecovery->Recovery()->Title, "Norvak Desktop - Settings not applied");
  EXPECT_EQ(withRecovery->Recovery()->Message,
            "An error occurred while applying the \"Disk image location\" setting. The previous value has been "
            "restored.");
  EXPECT_THAT(withRecovery->Recovery()->GetActions(), ElementsAre("Continue"));
}

TEST(DataFolderMove, ASmallerDiskDestroysTheMachineAndMovesNothing) {
  Move m;
  Service service(m.dir.path());
  ASSERT_TRUE(service.ready());
  auto client = service.Client();
  corehost::app::Settings current = m.Current();
  corehost::app::Settings proposed = current;
  // Shrinking from 1000 to 500 MiB leads to the destroy request even though the folder changes
  // too. Both new settings stay, and no move request is recorded.
  proposed.DiskSizeMiB = 500;
  proposed.DataFolder = m.dir.Join("new");

  corehost::app::makeDataLocationChange(base::Context::Background(), m.Hooks(*client), proposed, current);

  EXPECT_EQ(proposed.DiskSizeMiB, 500);
  EXPECT_EQ(proposed.DataFolder, m.dir.Join("new"));
  EXPECT_TRUE(m.reported.empty());
  EXPECT_THAT(Lines(service.record()),
              ElementsAre(R"({"route":"/hyperv/destroy","body":{"dataFolder":")" + m.dir.Join("old") +
                          R"(","keepDisk":true}})"));
  EXPECT_TRUE(fs::exists(m.dir.Join("old/Norvak.raw")));  // kept, as asked
}

TEST(HyperVRoutes, DestroyWithoutKeepingRemovesOnlyTheDisk) {
  Move m;
  Service service(m.dir.path());
  ASSERT_TRUE(service.ready());
  ASSERT_FALSE(service.Client()->HyperVDestroy(base::Context::Background(), m.dir.Join("old"), false));
  EXPECT_THAT(Entries(m.dir.Join("old")), ElementsAre("my-notes.txt"));
}

TEST(HyperVRoutes, RefuseFoldersThatAreNotAbsoluteAndClean) {
  platform::testing::TempDir dir;
  Service service(dir.path());
  ASSERT_TRUE(service.ready());
  auto client = service.Client();
  struct Case {
    std::string from, to, want;
  };
  // Each case breaks one field: a relative OldDir, a NewDir that is absolute but would resolve to
  // /etc, and an empty OldDir. The expected text names the field and its value, which tells this
  // refusal from some other failure.
  for (const Case& c : std::vector<Case>{{"relative", "/x", "OldDir \"relative\""},
                                         {"/x", "/x/../etc", "NewDir \"/x/../etc\""},
                                         {"", "/x", "OldDir \"\""}}) {
    base::Error err = client->HyperVDiskMove(base::Context::Background(), c.from, c.to);
    ASSERT_TRUE(err) << c.to;
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
  }
  EXPECT_THAT(client->HyperVDestroy(base::Context::Background(), "a/b", false).Message(),
              HasSubstr("dataFolder \"a/b\""));
}

}  // namespace
}  // namespace norvak::wardhold
