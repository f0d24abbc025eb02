/*
 * Runs both forms of Kernel against a recording fake of Syscalls and checks which changes reach
 * the system and which come back as ErrRefused. One shared table of operations feeds two tests:
 * the local form must refuse or pass each entry according to the namespaces set for it, while the
 * machine form must pass them all. The fake's namespaces have to be set before NewLocal, because
 * the local form reads the inodes once, in its constructor. The cgroup test also consults the real
 * cgroup mounts, and the last test uses the real system calls, so these two depend on the machine
 * and may skip.
 */
#include "platform/kernel/kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/reboot.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/kernel/cgroup_testing.h"
#include "platform/kernel/noproc_testing.h"

namespace norvak::platform::kernel {
namespace {

// Records each call instead of making it; namespaces are those the test sets.
class FakeSyscalls : public Syscalls {
 public:
  std::vector<std::string> calls;
  // These equal the host inodes kernel.cpp compares with, so a fresh fake counts as a process in
  // the host's namespaces and the local form's namespace checks fail until EnterVM changes an
  // entry.
  std::map<std::string, ino_t> ns = {{"pid", 0xEFFFFFFCu}, {"user", 0xEFFFFFFDu}, {"ipc", 0xEFFFFFFFu},
                                     {"uts", 0xEFFFFFFEu}, {"cgroup", 0xEFFFFFFBu}};

  base::Error Reboot(int cmd) override { return Note("reboot " + std::to_string(cmd)); }
  base::Error Mount(const std::string& source, const std::string& target, const std::string& fstype, unsigned long,
                    const std::string&) override {
    return Note("mount " + source + " " + target + " " + fstype);
  }
  base::Error Unmount(const std::string& target, int) override { return Note("umount " + target); }
  void Sync() override { Note("sync").IgnoreError(); }
  base::Error Swapon(const std::string& p) override { return Note("swapon " + p); }
  base::Error Swapoff(const std::string& p) override { return Note("swapoff " + p); }
  base::Error WriteFile(const std::string& p, std::string_view c) override {
    return Note("write " + p + " " + std::string(c));
  }
  // Only the first argument is recorded, and at() throws on an empty list, so a case that loads
  // modules must name at least one.
  base::Error Modprobe(const std::vector<std::string>& args) override { return Note("modprobe " + args.at(0)); }
  base::Error SetTime(base::Time) override { return Note("settime"); }
  base::Error Chmod(const std::string& p, mode_t) override { return Note("chmod " + p); }
  base::Error Mknod(const std::string& p, mode_t, dev_t) override { return Note("mknod " + p); }
  // at() throws for a kind missing from the map; the local form's constructor asks for all five,
  // so each needs an entry even when a test does not care about it.
  ino_t NamespaceInode(const std::string& kind) override { return ns.at(kind); }

  // Moves the process into namespaces of the VM's own.
  void EnterVM(std::initializer_list<std::string> kinds) {
    // Any value that is neither 0 nor the host's inode will do. With no calls recorded yet this
    // gives 4026532000, while the host's numbers end at 4026531839 (0xEFFFFFFF). Kinds may share a
    // number, since each is compared only with the host inode of its own kind.
    for (const auto& k : kinds) ns[k] = 4026532000u + calls.size();
  }

 private:
  // Success is returned every time, so an error seen by a test of the table comes from the kernel
  // form and not from the fake.
  base::Error Note(std::string c) {
    calls.push_back(std::move(c));
    return {};
  }
};

using Op = std::function<base::Error(Kernel&)>;

// One operation with the result expected of the local form; the machine form ignores vm_namespaces
// and must let the operation through even where call is empty.
struct Case {
  std::string name;
  Op op;
  // Namespaces of the VM's own the process is in.
  std::vector<std::string> vm_namespaces;
  // The call that reaches the system, or "" when the local VM must refuse.
  std::string call;
};

// Two tests walk this table, so an operation must be repeatable and make exactly one system call
// on the machine form. A refusal that depends on a namespace is paired with an entry that passes:
// ip_forward is written with "pid" set and refused without it.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"power-off inside the VM's PID namespace", [](Kernel& k) { return k.PowerOff(); }, {"pid"},
       "reboot " + std::to_string(LINUX_REBOOT_CMD_POWER_OFF)},
      {"power-off in the host's PID namespace", [](Kernel& k) { return k.PowerOff(); }, {}, ""},
      {"tmpfs mount in the VM", [](Kernel& k) { return k.Mount("tmpfs", "/run", "tmpfs", 0, ""); }, {"pid"},
       "mount tmpfs /run tmpfs"},
      {"mount from the host's namespaces", [](Kernel& k) { return k.Mount("tmpfs", "/run", "tmpfs", 0, ""); }, {}, ""},
      {"devtmpfs", [](Kernel& k) { return k.Mount("devtmpfs", "/dev", "devtmpfs", 0, ""); }, {"pid"}, ""},
      {"a disk of the host", [](Kernel& k) { return k.Mount("/dev/sda1", "/var/lib", "ext4", 0, ""); }, {"pid"}, ""},
      {"the host's network namespaces",
       [](Kernel& k) { return k.Mount("tmpfs", "/run/netns/x", "tmpfs", 0, ""); }, {"pid"}, ""},
      {"virtiofs device", [](Kernel& k) { return k.Mount("virtiofs0", "/host_mnt/Users", "virtiofs", 0, ""); },
       {"pid"}, ""},
      {"fakeowner layer",
       [](Kernel& k) { return k.Mount("/run/host_mark/Users", "/host_mnt/Users", "fakeowner", 0, "fakeowner"); },
       {"pid"}, ""},
      {"unmount in the VM", [](Kernel& k) { return k.Unmount("/var/lib", 0); }, {"pid"}, "umount /var/lib"},
      {"sync", [](Kernel& k) { return k.Sync(); }, {"pid"}, ""},
      {"swapon", [](Kernel& k) { return k.Swapon("/var/lib/swap"); }, {"pid"}, ""},
      {"swapoff", [](Kernel& k) { return k.Swapoff("/var/lib/swap"); }, {"pid"}, ""},
      {"global sysctl", [](Kernel& k) { return k.WriteSysctl("vm.max_map_count", "262144"); }, {"pid", "ipc"}, ""},
      {"network sysctl of the VM's namespace",
       [](Kernel& k) { return k.WriteSysctl("net.ipv4.ip_forward", "1"); }, {"pid"},
       "write /proc/sys/net/ipv4/ip_forward 1"},
      {"network sysctl from the host's namespaces",
       [](Kernel& k) { return k.WriteSysctl("net.ipv4.ip_forward", "1"); }, {}, ""},
      {"sysctl key that climbs out", [](Kernel& k) { return k.WriteSysctl("net.ipv4.../../vm", "1"); }, {"pid"}, ""},
      {"IPC sysctl of the VM's namespace", [](Kernel& k) { return k.WriteSysctl("kernel.shmmax", "1"); }, {"ipc"},
       "write /proc/sys/kernel/shmmax 1"},
      {"modules", [](Kernel& k) { return k.LoadModules({"fakeowner"}); }, {"pid"}, ""},
      {"clock", [](Kernel& k) { return k.SetTime(base::Time{}); }, {"pid"}, ""},
      {"kernel report", [](Kernel& k) { return k.TriggerSysrq('w'); }, {"pid", "ipc", "user"}, ""},
      {"binfmt outside a user namespace",
       [](Kernel& k) { return k.RegisterBinfmt("/proc/sys/fs/binfmt_misc/register", ":x:"); }, {"pid"}, ""},
      {"binfmt inside a user namespace",
       [](Kernel& k) { return k.RegisterBinfmt("/proc/sys/fs/binfmt_misc/register", ":x:"); }, {"pid", "user"},
       "write /proc/sys/fs/binfmt_misc/register :x:"},
      {"device mode", [](Kernel& k) { return k.SetDeviceMode("/dev/sda", 0660); }, {"pid"}, ""},
      {"mknod", [](Kernel& k) { return k.Mknod("/dev/null", 0666, 0); }, {"pid"}, ""},
  };
  return cases;
}

TEST(Kernel, LocalVMRefusesWhatWouldChangeThisHost) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<FakeSyscalls>();
    // Must come before NewLocal: a namespace entered later would not be seen by the object already
    // built.
    for (const auto& k : c.vm_namespaces) sys->EnterVM({k});
    auto k = NewLocal(sys);
    base::Error err = c.op(*k);
    if (c.call.empty()) {
      EXPECT_TRUE(base::Is(err, ErrRefused)) << err.Message();
      // The streamed front() is evaluated only when the expectation fails, that is, when there is
      // a call to show.
      EXPECT_TRUE(sys->calls.empty()) << sys->calls.front();
    } else {
      EXPECT_TRUE(err.ok()) << err.Message();
      // Comparing the whole list also catches an extra call, and checks the translated arguments,
      // such as net.ipv4.ip_forward becoming /proc/sys/net/ipv4/ip_forward.
      EXPECT_EQ(std::vector<std::string>{c.call}, sys->calls);
    }
  }
}

TEST(Kernel, RealVMMakesEveryChange) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<FakeSyscalls>();
    auto k = NewMachine(sys);
    EXPECT_TRUE(c.op(*k).ok());
    // Only the count can be checked, because entries the local form refuses carry no expected call
    // text.
    EXPECT_EQ(1u, sys->calls.size());
  }
}

TEST(Kernel, EBPFAttachingOnlyOnARealVM) {
  struct {
    std::string hook;
    std::string reason;
  } cases[] = {
      {"kprobe/__oom_kill_process", "attaching kprobe/__oom_kill_process: a kprobe would observe this host's kernel"},
      {"lsm/socket_connect", "attaching lsm/socket_connect: an LSM program would decide the calls of every process"},
      {"fexit/inet_bind", "attaching fexit/inet_bind: a function-exit program would run for every process"},
      {"xdp/eth0", "attaching xdp/eth0: eBPF programs would attach to this host's kernel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    int attached = 0;
    auto attach = [&] {
      ++attached;
      // A distinct error lets the test tell attach's own result, handed back unchanged by the
      // machine form, from a refusal.
      return base::Error::New("attach failed");
    };
    // Even inside namespaces of the VM's own: no eBPF hook is namespaced.
    auto sys = std::make_shared<FakeSyscalls>();
    sys->EnterVM({"pid", "user", "ipc", "uts"});
    base::Error refused = NewLocal(sys)->AttachBPF(c.hook, attach);
    EXPECT_TRUE(base::Is(refused, ErrRefused));
    EXPECT_THAT(refused.Message(), ::testing::HasSubstr(c.reason));
    // Checked before the machine form runs, since that raises the same counter to 1.
    EXPECT_EQ(attached, 0);
    EXPECT_EQ(NewMachine(sys)->AttachBPF(c.hook, attach).Message(), "attach failed");
    EXPECT_EQ(attached, 1);
  }
}

// Outside the VM's cgroup namespace, only the cgroups the caller named (and those below them)
// take programs; a folder that is no cgroup v2 folder never does.
TEST(Kernel, CgroupProgramsAttachOnlyToTheVMsCgroups) {
  testing::TestCgroup named("kernel");
  if (named.Path().empty()) GTEST_SKIP() << "no cgroup v2 mount on this machine";
  // The folder has to exist, as the check resolves paths with canonical(), which fails on a
  // missing one. Resolving also removes "..", so the row that leaves the named folder and returns
  // to it is accepted.
  std::string below = named.Child("restricted");
  std::string tmp = ::testing::TempDir();
  struct {
    std::string dir;
    bool attached;
  } cases[] = {
      {named.Path(), true},
      {below, true},
      {named.Path() + "/../" + std::filesystem::path(named.Path()).filename().string() + "/restricted", true},
      {testing::Cgroup2Mount(), false},  // this host's root cgroup: every process of it
      {tmp, false},
      {named.Path() + "-other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // The cgroup inode stays the host's, which closes the branch accepting a mount root of "/";
    // only the list of named folders can let a program in. For the "-other" row a shared prefix is
    // not enough: Within wants a "/" after the named path.
    auto sys = std::make_shared<FakeSyscalls>();
    int attached = 0;
    auto err = NewLocal(sys, {named.Path()})->AttachBPF("cgroup:" + c.dir, [&] {
      ++attached;
      return base::Error{};
    });
    EXPECT_EQ(c.attached, !err) << err.Message();
    EXPECT_EQ(c.attached ? 1 : 0, attached);
    if (!c.attached) {
      // The text ties the refusal to the cgroup check, not to the general one for unknown hooks.
      EXPECT_THAT(err.Message(), ::testing::HasSubstr("the cgroup is not inside the VM's own cgroup"));
    }
  }
}

TEST(Kernel, ChoiceIsExplicitAndDefaultsToTheLocalVM) {
  struct {
    std::string env;
    bool marker;
    bool local;
  } cases[] = {
      {"1", false, true},   // the launcher's variable
      {"1", true, true},    // the variable wins over an image copied onto the host
      {"", true, false},    // the VM image's marker
      {"", false, true},    // neither: the harmless form
      {"0", true, true},    // an unexpected value is not taken as a real VM
  };
  // Choose is called directly because Get() keeps its first choice for the life of the process,
  // which would leave room for one row only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + (c.marker ? " with marker" : ""));
    EXPECT_EQ(c.local, Choose(std::make_shared<FakeSyscalls>(), c.env, c.marker)->Local());
  }
}

// init in a WSL distribution runs before anything mounts /proc; a kernel layer that could not
// place it in its namespaces would take it for this host and refuse every mount.
TEST(Kernel, NamespacesAreKnownWithoutProc) {
  auto sys = RealSyscalls();
  std::map<std::string, ino_t> want;
  // "cgroup" is left out because the pidfd fallback has no request for it and returns 0 when /proc
  // is missing.
  for (const char* kind : {"pid", "user", "ipc", "uts"}) {
    want[kind] = sys->NamespaceInode(kind);
    // 0 means the inode could not be read. If it were accepted here, a failed lookup without /proc
    // would return 0 too and pass as a match.
    ASSERT_NE(want[kind], 0u) << kind;
  }
  int status = RunWithoutProc([&] {
    int wrong = 0;
    // Counts mismatches among four kinds, so the result is at most 4 and cannot be confused with
    // the 100 that stands for a skip below.
    for (const auto& [kind, ino] : want) wrong += RealSyscalls()->NamespaceInode(kind) == ino ? 0 : 1;
    return wrong;
  });
  if (status == 100) GTEST_SKIP() << "no rights to make a mount namespace";
  EXPECT_EQ(status, 0) << "namespaces misread without /proc (status " << status << ")";
}

}  // namespace
}  // namespace norvak::platform::kernel
