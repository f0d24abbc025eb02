// medicor as a user runs it: the built program with its words and options, in a private tree
// of the user's folders and pipes, uploading to the loopback object-storage stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/testmain/wait.h"
#include "common/pkg/diagkit/gather/id.h"
#include "platform/env.h"
#include "platform/env_testing.h"
#include "base/strings.h"
#include "standins/launchrecord/launchrecord.h"
#include "standins/s3/s3.h"

namespace norvak::medicor {
namespace {

namespace fs = std::filesystem;
constexpr const char* kID = "0F8FAD5B-D9CB-469F-A165-70867728950E/20240229120000";

struct Outcome {
  int code = -1;
  std::string out, err;
};

class MedicorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir_.path();
    for (const char* d : {"home", "pipes", "tmp", "roaming", "local", "programdata", "registry", "folders", "bundles"}) {
      fs::create_directories(root + "/" + d);
    }
    ::chmod((root + "/pipes").c_str(), 0700);
  }

  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"PATH=" + platform::Getenv("PATH"),
                                    "HOME=" + root + "/home",
                                    "TMPDIR=" + root + "/tmp",
                                    "NORVAK_PIPE_DIR=" + root + "/pipes",
                                    "XDG_RUNTIME_DIR=" + root + "/home",
                                    "APPDATA=" + root + "/roaming",
                                    "LOCALAPPDATA=" + root + "/local",
                                    "ProgramData=" + root + "/programdata",
                                    "NORVAK_REGISTRY_DIR=" + root + "/registry",
                                    "NORVAK_FOLDERS_ROOT=" + root + "/folders",
                                    "NO_PROXY=127.0.0.1",
                                    "no_proxy=127.0.0.1"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (auto v = platform::Getenv(keep); !v.empty()) env.push_back(std::string(keep) + "=" + v);
    }
    // An extra variable replaces the fixture's own.
    for (const auto& e : extra) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
      env.push_back(e);
    }
    return env;
  }

  // A gather asks the backend for its state only when a corehost process runs, and then waits
  // for each answer; the corehosts of tests beside this one must not count, so medicor runs
  // with a process list of its own.
  Outcome Medicor(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    Outcome r;
    std::vector<std::string> argv{"--pid", "--fork", "--mount-proc", "--kill-child", NORVAK_MEDICOR_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Command c("unshare", argv);
    c.Env = Env(extra);
    c.Dir = root;
    c.Stdout = base::Stdio::Capture(&r.out);
    c.Stderr = base::Stdio::Capture(&r.err);
    c.Run().IgnoreError();
    r.code = c.ExitCode();
    return r;
  }

  std::unique_ptr<standins::s3::Server> S3(bool refuse = false) {
    auto s = standins::s3::Server::Start({.refuse = refuse});
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  std::vector<std::string> S3Env(const standins::s3::Server& s) {
    return {"NORVAK_DIAGNOSTICS_S3_ENDPOINT=" + s.URL(), "NORVAK_DIAGNOSTICS_BUCKET=support-bundles"};
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  platform::testing::TempDir dir_;
  std::string root;
};

std::string ProgramUsage() {
  return "USAGE: medicor [options] COMMAND [options]\n\n"
         "Gather and upload diagnostics bundles for Norvak Desktop.\n"
         "Commands:\n  login\n  getstacks\n  gather\n  upload\n\n"
         "Options:\n"
         "  -path string\n    \tLocal path prefix where to store the diagnostics bundle.\n\n"
         "Run 'medicor COMMAND help' for more information on the command\n\n"
         "Common use cases:\n"
         "- Generate a diagnostics bundle and upload:\n    medicor gather -upload\n"
         "  This will print a diagnostics ID you can supply for further troubleshooting.\n\n"
         "- Generate a local diagnostics bundle to upload later:\n    medicor gather\n"
         "  This will print a diagnostics ID you can use to upload with.\n    medicor upload -id <ID>\n\n"
         "- Generate a local diagnostics bundle:\n    medicor gather <file>\n"
         "  This will generate a local bundle in <file>.zip.\n\n"
         "If -path is specified, place the diagnostics bundle in that directory. Otherwise the system default "
         "temporary directory will be used.\n";
}

const std::string kGatherUsage =
    "USAGE: medicor gather [options] [file]\n\nCreate and optionally upload a diagnostics bundle.\n\nOptions:\n"
    "  -id string\n    \tDiagnostics ID to use.\n"
    "  -upload\n    \tDirectly upload diagnostics bundle after gathering.\n\n"
    "If -id is not provided a Diagnostics ID is generated.\n"
    "If <file> is not specified a default location is chosen based on the Diagnostics ID.\n";
const std::string kUploadUsage =
    "USAGE: medicor upload [options] [file]\n\nCreate and optionally upload a diagnostics bundle.\n\nOptions:\n"
    "  -id string\n    \tDiagnostics ID to use.\n\n"
    "If <file> is not specified a default location is chosen based on the Diagnostics ID.\n";

// Every command line that ends before anything is gathered: words, options, exit codes, lines.
TEST_F(MedicorTest, CommandLines) {
  const std::string invalid =
      "Invalid diagnosic ID: \"0F8FAD5B-D9CB-469F-A165-70867728950E/20230229120000\" does not match "
      "<UUID>/YYYYMMDDhhmmss format\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 1, "Please specify a command.\n\n" + ProgramUsage(), ""},
      {{"help"}, 0, ProgramUsage(), ""},
      {{"-h"}, 0, ProgramUsage(), ""},
      {{"-path", root, "-help"}, 0, ProgramUsage(), ""},
      {{"-bogus", "gather"}, 2, ProgramUsage(), "flag provided but not defined: -bogus\n"},
      {{"-path"}, 2, ProgramUsage(), "flag needs an argument: -path\n"},
      {{"login"}, 1, "\"login\" is not valid command.\n\n" + ProgramUsage(), ""},
      {{"Gather"}, 1, "\"Gather\" is not valid command.\n\n" + ProgramUsage(), ""},
      {{"check-dot"}, 1, "",
       "The 'check-dot' command is deprecated. Please use 'gather' to generate a diagnostics bundle.\n"},
      {{"detect-host-hypervisor"}, 1, "",
       "The 'detect-host-hypervisor' command is deprecated. Please use 'gather' to generate a diagnostics bundle.\n"},
      {{"gather", "help"}, 0, kGatherUsage, ""},
      {{"gather", "-h"}, 0, kGatherUsage, ""},
      {{"gather", "-verbose"}, 2, kGatherUsage, "flag provided but not defined: -verbose\n"},
      {{"gather", "-upload=maybe"}, 2, kGatherUsage,
       "invalid boolean value \"maybe\" for -upload: parse error\n"},
      {{"gather", "-id", "0F8FAD5B-D9CB-469F-A165-70867728950E/20230229120000"}, 1, invalid, ""},
      {{"gather", "-id", "0F8FAD5B-D9CB-469F-A165-70867728950E/2024"}, 1,
       "Invalid diagnosic ID: \"0F8FAD5B-D9CB-469F-A165-70867728950E/2024\" does not match "
       "<UUID>/YYYYMMDDhhmmss format\n",
       ""},
      {{"upload", "help"}, 0, kUploadUsage, ""},
      {{"upload", "-upload"}, 2, kUploadUsage, "flag provided but not defined: -upload\n"},
      {{"upload", "out.zip"}, 1, "Please provide a Diagnostics ID\n", ""},
      {{"upload", "-id", "0F8FAD5B-D9CB-469F-A165-70867728950E/20230229120000", "out.zip"}, 1, invalid, ""},
      // Options after the command's first argument are not options.
      {{"upload", "out.zip", "-id", kID}, 1, "Please provide a Diagnostics ID\n", ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE("medicor" + line);
    Outcome r = Medicor(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The upload is one anonymous put under "incoming/3/<UUID>/<date>.zip" with the canned ACL,
// of the very bytes of the bundle; the last line has no line end.
TEST_F(MedicorTest, UploadPutsTheBundleOnce) {
  auto s3 = S3();
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e/20240229120000";
  const std::string bundle = root + "/bundles/0F8FAD5B-D9CB-469F-A165-70867728950E/20240229120000.zip";
  fs::create_directories(fs::path(bundle).parent_path());
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(bundle, std::ios::binary) << content;

  Outcome r = Medicor({"-path", root + "/bundles", "upload", "-id", lower}, S3Env(*s3));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string key = "incoming/3/0F8FAD5B-D9CB-469F-A165-70867728950E/20240229120000.zip";
  EXPECT_EQ(r.out, "Uploaded diagnostics to: https://support-bundles.s3.amazonaws.com/" + key + "\n\n\nDiagnostics Bundle: " +
                       bundle + "\nDiagnostics ID:     " + kID + " (uploaded)");
  auto puts = s3->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bucket, "support-bundles");
  EXPECT_EQ(puts[0].key, key);
  EXPECT_EQ(puts[0].acl, "bucket-owner-full-control");
  EXPECT_EQ(puts[0].authorization, "");
  EXPECT_EQ(puts[0].size, content.size());
  EXPECT_EQ(puts[0].sha256, standins::s3::SHA256Hex(content));
}

TEST_F(MedicorTest, UploadFailures) {
  auto s3 = S3(/*refuse=*/true);
  const std::string missing = root + "/bundles/none.zip";
  Outcome r = Medicor({"upload", "-id", kID, missing}, S3Env(*s3));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error uploading: open " + missing + ": no such file or directory\n");
  EXPECT_TRUE(s3->Puts().empty()) << "nothing is sent for a missing bundle";

  const std::string bundle = root + "/bundles/b.zip";
  std::ofstream(bundle) << "zip";
  r = Medicor({"upload", "-id", kID, root + "/bundles/b"}, S3Env(*s3));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("Error uploading: uploading file \"" + bundle + "\" with key \"incoming/3/" + kID + ".zip\": ", 0),
            0u)
      << r.out;
  EXPECT_NE(r.err.find("please set the HTTPS_PROXY environment variable"), std::string::npos) << r.err;
  EXPECT_EQ(s3->Puts().size(), 1u) << "nothing is retried";
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A whole gather with nothing of the product running: the bundle is complete, private to the
// user, opens in unzip, holds the run's log, and is uploaded as it is on disk.
TEST_F(MedicorTest, GatherWritesAndUploadsTheBundle) {
  auto s3 = S3();
  // The gather also starts the self-diagnosis: its VM-disk test asks PowerShell (the stand-in,
  // which records its calls) about the data disk's image, whose path holds a quote.
  const std::string local = root + "/o'neil";
  const std::string image = local + "/Norvak/wsl/data/ext4.vhdx";
  fs::create_directories(fs::path(image).parent_path());
  std::ofstream(image) << "";
  fs::create_directories(root + "/records");
  std::vector<std::string> env = S3Env(*s3);
  for (std::string e : {"LOCALAPPDATA=" + local, "NORVAK_STANDIN_RECORDS=" + root + "/records",
                        "PATH=" + fs::path(NORVAK_POWERSHELL_PATH).parent_path().string() + ":" + platform::Getenv("PATH")}) {
    env.push_back(e);
  }
  Outcome r = Medicor({"-path", root + "/bundles", "gather", "-upload", "-id", kID}, env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto asked = standins::launchrecord::Read(root + "/records/powershell.jsonl");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Argv.at(4), "Get-DiskImage -ImagePath '" + base::ReplaceAll(image, "'", "''") +
                                     "' | Select-Object -Property FileSize, Size | ft -hidetableheaders");
  const std::string bundle = root + "/bundles/0F8FAD5B-D9CB-469F-A165-70867728950E/20240229120000.zip";
  EXPECT_EQ(r.out.rfind(std::string("Gathering diagnostics for ID ") + kID + " into " + bundle +
                            ".\nThis may take up to 15 minutes.\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\n\nDiagnostics Bundle: " + bundle + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("Diagnostics ID:     ") + kID + " (uploaded)\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Listing(root + "/bundles"),
            (std::vector<std::string>{"0F8FAD5B-D9CB-469F-A165-70867728950E",
                                      "0F8FAD5B-D9CB-469F-A165-70867728950E/20240229120000.zip"}));
  base::Command unzip("unzip", {"-l", bundle});
  auto [listing, err] = unzip.CombinedOutput();
  ASSERT_FALSE(err) << listing;
  EXPECT_NE(listing.find("diagnostics.log"), std::string::npos) << listing;
  EXPECT_NE(listing.find("system.json"), std::string::npos) << listing;
  auto puts = s3->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].key, std::string("incoming/3/") + kID + ".zip");
  EXPECT_EQ(puts[0].sha256, standins::s3::SHA256Hex(Read(bundle)));
}

// A made identifier is the installation's and the second's: a gather in a second whose bundle
// is already there writes its own under the next free second, and the other stays as it was.
TEST_F(MedicorTest, GathersOfOneSecondWriteBundlesOfTheirOwn) {
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  fs::create_directories(root + "/roaming/Norvak");
  std::ofstream(root + "/roaming/Norvak/.trackid") << base::ToLower(uuid) << "\n";
  const std::string folder = root + "/bundles/" + uuid;
  fs::create_directories(folder);
  // The bundles of earlier gathers, one for each of the next seconds, in the time a gather
  // takes to start.
  std::vector<std::string> earlier;
  const time_t now = std::time(nullptr);
  for (int i = 0; i < 20; ++i) {
    const time_t t = now + i;
    struct tm tm {};
    localtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y%m%d%H%M%S", &tm);
    earlier.push_back(uuid + "/" + date + ".zip");
    std::ofstream(root + "/bundles/" + earlier.back()) << "earlier bundle " << i;
  }
  Outcome r = Medicor({"-path", root + "/bundles", "gather"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (size_t i = 0; i < earlier.size(); ++i) {
    EXPECT_EQ(Read(root + "/bundles/" + earlier[i]), "earlier bundle " + std::to_string(i)) << earlier[i];
  }
  auto listing = Listing(root + "/bundles");
  std::vector<std::string> added;
  for (const auto& name : listing) {
    if (name != uuid && std::find(earlier.begin(), earlier.end(), name) == earlier.end()) added.push_back(name);
  }
  ASSERT_EQ(added.size(), 1u) << base::Join(listing, " ");
  EXPECT_GT(added[0], earlier.back());
  EXPECT_NE(r.out.find("\n\nDiagnostics Bundle: " + root + "/bundles/" + added[0] + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Gathering diagnostics for ID " + added[0].substr(0, added[0].size() - 4) + " into "),
            std::string::npos)
      << r.out;
}

// An interrupt in the middle of a gather ends medicor with code 1 and leaves nothing under
// the bundle's name, nor the half-written file.
TEST_F(MedicorTest, InterruptLeavesNoBundle) {
  std::string out, err;
  base::Command c(NORVAK_MEDICOR_PATH, {"-path", root + "/bundles", "gather", "-id", kID});
  c.Env = Env();
  c.Dir = root;
  c.Stdout = base::Stdio::Capture(&out);
  c.Stderr = base::Stdio::Capture(&err);
  ASSERT_FALSE(c.Start());
  const std::string folder = root + "/bundles/0F8FAD5B-D9CB-469F-A165-70867728950E";
  const bool partial = testmain::WaitUntil(
      [&] {
        for (const auto& name : Listing(root + "/bundles")) {
          if (name.find(".partial-") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(partial) << "no bundle was being written within 120 s";
  ASSERT_EQ(::kill(c.Pid(), SIGINT), 0);
  c.Wait().IgnoreError();
  EXPECT_EQ(c.ExitCode(), 1);
  EXPECT_NE(err.find("interrupted by signal.\n"), std::string::npos) << err;
  EXPECT_EQ(Listing(root + "/bundles"), (std::vector<std::string>{"0F8FAD5B-D9CB-469F-A165-70867728950E"}));
}

}  // namespace
}  // namespace norvak::medicor
