/*
 * Checks the VM document as JSON text and the creation path with a real disk file in a temporary
 * directory. The document tests compare against the exact text or fragments of it, so a changed
 * key, order or default shows up there. The creation tests install a recording service, run Create
 * and then look at the disk's metadata, the recorded calls and the system's state.
 */
#include "win/backend/hcslib/hcslib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "platform/env_testing.h"
#include "standins/computeservice/computeservice.h"
#include "common/pkg/windows/vhdx/vhdx.h"

namespace norvak::win::backend::hcslib {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
const base::Context kBg = base::Context::Background();

// A marshalling failure returns its message instead of the document, so the comparison fails and
// prints the reason.
std::string json(const hcsschema::ComputeSystem& d) {
  auto text = base::json::Marshal(d);
  return text.ok() ? *text : text.error().Message();
}

TEST(DefaultConfig, TheDocumentAsTheServiceReadsIt) {
  std::string plain = json(NewDefaultConfig("/root", 2048, 4, false, false));
  // The full text also pins what is absent: with no serial console there is no ComPorts key, and
  // the false ReadOnly flags are left out. The service table comes out in key order, 000007cf
  // (port 1999) before 00001003 (port 4099).
  EXPECT_EQ(plain,
            R"j({"Owner":"NorvakDesktop","SchemaVersion":{"Major":2,"Minor":5},"VirtualMachine":{"StopOnReset":true,)j"
            R"j("Chipset":{"Uefi":{"BootThis":{"DeviceType":"ScsiDrive","DevicePath":"boot"},"Console":"ComPort1"}},)j"
            R"j("ComputeTopology":{"Memory":{"SizeInMB":2048,"AllowOvercommit":true},"Processor":{"Count":4,)j"
            R"j("ExposeVirtualizationExtensions":true}},"Devices":{"Scsi":{"boot":{"Attachments":{"0":{"Type":"Iso",)j"
            R"j("Path":"/root/norvak-desktop.iso"},"1":{"Type":"VirtualDisk","Path":"/root/NorvakDesktop.vhdx",)j"
            R"j("CachingMode":"Cached"}}}},"HvSocket":{"HvSocketConfig":{"DefaultBindSecurityDescriptor":)j"
            R"j("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)","ServiceTable":{"000007cf-facb-11e6-bd58-64006a7986d3":)j"
            R"j({"BindSecurityDescriptor":"D:P(A;;FA;;;WD)","ConnectSecurityDescriptor":)j"
            R"j("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)","AllowWildcardBinds":true},)j"
            R"j("00001003-facb-11e6-bd58-64006a7986d3":{"BindSecurityDescriptor":"D:P(A;;FA;;;WD)",)j"
            R"j("ConnectSecurityDescriptor":"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)","AllowWildcardBinds":true}}}}}},)j"
            R"j("ShouldTerminateOnLastHandleClosed":true})j");
  // JSON escapes each backslash, so the two leading ones of the pipe name appear as four and the
  // single ones as two.
  EXPECT_THAT(json(NewDefaultConfig("/root", 2048, 4, true, false)),
              HasSubstr(R"j("Devices":{"ComPorts":{"0":{"NamedPipe":"\\\\.\\pipe\\norvakDesktopVM"}},)j"));
  std::string direct = json(NewDefaultConfig("/root", 2048, 4, false, true));
  EXPECT_THAT(direct, HasSubstr(R"("Chipset":{"LinuxKernelDirect":{"KernelFilePath":"/root/kernel","KernelCmdLine":"init=/init )"));
  // Slot "0" now carries the boot disk in place of the ISO.
  EXPECT_THAT(direct, HasSubstr(R"("0":{"Type":"VirtualDisk","Path":"/root/boot.vhdx","ReadOnly":true})"));
  EXPECT_THAT(direct, Not(HasSubstr("Uefi")));
}

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override { computesystem::SetComputeService(service); }
  void TearDown() override { computesystem::SetComputeService(nullptr); }
  platform::testing::TempDir root;
  // Declared after root and therefore destroyed before it, so the fixture lets go of the service
  // before the directory object goes.
  std::shared_ptr<standins::computeservice::Service> service = std::make_shared<standins::computeservice::Service>();
};

TEST_F(CreateTest, MakesTheDiskOnceThenTheSystem) {
  auto doc = NewDefaultConfig(root.path(), 1024, 2, true, false);
  std::string disk = root.Join("NorvakDesktop.vhdx");
  {
    // The inner block limits the VM's life: at its end the object and its handle are gone, which
    // frees the fixed identifier for the second creation.
    auto vm = Create(kBg, 64, doc);
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    // 64 << 20 is 67108864 bytes, the 64 MiB asked for.
    EXPECT_EQ(windows::vhdx::Metadata(disk)->VirtualSize, uint64_t{64} << 20);
    // Access is granted first, before the creation call, and to the same identifier the VM gets.
    EXPECT_EQ(service->Calls()[0], std::string("grant ") + kVMID + " " + disk);
    EXPECT_EQ(service->State(kVMID), "created");
  }
  // The last handle went with the VM object: the system ended and the service forgot it.
  EXPECT_EQ(service->State(kVMID), "");
  auto again = Create(kBg, 128, doc);
  ASSERT_TRUE(again.ok());
  // The second call asked for 128 MiB, but the file already existed and keeps its 64 MiB.
  EXPECT_EQ(windows::vhdx::Metadata(disk)->VirtualSize, uint64_t{64} << 20);
}

TEST_F(CreateTest, ATooSmallDiskStopsBeforeAnythingIsMade) {
  // 2 MiB is 2097152 bytes, below the minimum of 3145728 (3 MiB), so the disk step fails.
  auto vm = Create(kBg, 2, NewDefaultConfig(root.path(), 1024, 2, true, false));
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.error().Message(),
            "creating vhdx: creating virtual disk: minimum disk size is 3145728 bytes; request size is 2097152 bytes");
  // The error returns before the grant, so neither that call nor the creation reaches the service,
  // and no partial file stays behind.
  EXPECT_TRUE(service->Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(root.Join("NorvakDesktop.vhdx")));
}

}  // namespace
}  // namespace norvak::win::backend::hcslib
