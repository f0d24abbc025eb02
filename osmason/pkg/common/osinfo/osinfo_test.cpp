// os-release, versions, the language and each vendor's release.
#include "osmason/pkg/common/osinfo/osinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norvak::osmason::common::osinfo {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory named after the process and points files_ into it. No file is
// created here, so a test sees as missing whatever it does not write itself.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("osinfo-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    files_.osRelease = (dir_ / "os-release").string();
    files_.debian = (dir_ / "debian_version").string();
    files_.centos = (dir_ / "centos-release").string();
    files_.rhel = (dir_ / "redhat-release").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  Files files_;
};

TEST_F(Release, SystemInformation) {
  std::ofstream(files_.osRelease) << "NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\n"
                                  << "ID_LIKE=debian\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nVERSION_ID=\"22.04\"\n"
                                  << "BROKEN=a=b\n";
  auto rel = readOsReleaseFile(files_.osRelease);
  EXPECT_EQ("Ubuntu", rel["NAME"]);
  // The second "=" makes three parts, so the whole line is dropped.
  EXPECT_EQ(0u, rel.count("BROKEN"));
  auto info = ReadSystemInfo("en_US.UTF-8", files_);
  EXPECT_EQ("linux", info.Name);
  EXPECT_EQ("en", info.Language.ShortName);
  EXPECT_EQ("22.04", info.ReleaseId);
  EXPECT_EQ("22", info.Version.Major);
  EXPECT_EQ("04", info.Version.Minor);
  // Only points split a version, so the text after the third number stays in Patch.
  EXPECT_EQ("3 LTS (Jammy Jellyfish)", info.Version.Patch);
  EXPECT_EQ("Ubuntu 22.04.3 LTS", info.BuildLabName);
  EXPECT_EQ("debian", info.VendorSuper);
  EXPECT_EQ("unknown", ReadSystemInfo(nullptr, files_).Language.ShortName);
  EXPECT_EQ("C", ReadSystemInfo("C.UTF-8", files_).Language.ShortName);
  auto d = getOSInfo(files_);
  // For ubuntu the release is taken from PRETTY_NAME, hence "22.04.3" and not the "22.04" of
  // VERSION_ID.
  EXPECT_EQ("22.04.3", d.release);
  EXPECT_EQ("ubuntu", d.vendor);
}

TEST_F(Release, MissingFiles) {
  auto info = ReadSystemInfo("C", files_);
  EXPECT_EQ("linux", info.Name);
  // An absent VERSION is parsed as empty text: Major stays empty while the missing parts become
  // "0".
  EXPECT_EQ("", info.Version.Major);
  EXPECT_EQ("0", info.Version.Minor);
  EXPECT_EQ("0", info.Version.Patch);
  // Without os-release the vendor is empty, so no release file is consulted.
  EXPECT_EQ("", getOSInfo(files_).release);
}

TEST_F(Release, ByVendor) {
  std::ofstream(files_.debian) << " 12.5\n";
  std::ofstream(files_.centos) << "CentOS Linux release 7.9.2009 (Core)\n";
  // No blank here is followed by a digit, so the rhel case has to fall back to the name and finds
  // "9.3" there.
  std::ofstream(files_.rhel) << "no version here\n";
  struct Case {
    const char* vendor;
    const char* name;
    const char* want;
  };
  // alpine has no rule of its own: its release stays empty although the name holds 3.19.
  for (auto c : {Case{"debian", "Debian GNU/Linux 12", "12.5"}, Case{"centos", "CentOS", "7.9.2009"},
                 Case{"rhel", "Red Hat Enterprise Linux 9.3 (Plow)", "9.3"}, Case{"alpine", "Alpine 3.19", ""}}) {
    // Sets name and vendor in the order of the struct's fields; the rest start empty.
    OSDescription d{c.name, c.vendor};
    fillOSInfoRelease(d, files_);
    EXPECT_EQ(c.want, d.release) << c.vendor;
  }
}

}  // namespace
}  // namespace norvak::osmason::common::osinfo
