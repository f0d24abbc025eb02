#include "osmason/pkg/init/pkg/binfmt/binfmt.h"

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/format.h"
#include "base/process.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/pkg/binfmt/greeting.h"

namespace norvak::osmason::init::binfmt {

namespace {

logger::ComponentLogger Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("init").WithField("component", "binfmt"));
  return *log;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

const std::vector<uint8_t> kQEMUMask = Bytes(
    {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff});
const std::vector<uint8_t> kBigEndianMask = Bytes(
    {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff});

// An ELF header's first 20 bytes: class, byte order, version 1, then type 2 and the machine.
std::vector<uint8_t> Magic(int cls, int order, int m0, int m1, int m2, int m3) {
  return Bytes({0x7f, 0x45, 0x4c, 0x46, cls, order, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, m0, m1, m2, m3});
}

bool IsExists(const base::Error& err) { return base::ErrnoOf(err) == EEXIST; }

constexpr const char* kRosettaDir = "/run/rosetta";
constexpr const char* kGreeting = NORVAK_GREETING;

base::Error MountSlowRosetta(platform::kernel::Kernel& k, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("creating %s: %s", dir, ec.message());
  return k.Mount("ROSETTA", dir, "virtiofs", 0,
                 "negative_dentry_timeout=3600,entry_timeout=3600,attr_timeout=3600,ignore_atime,no_flush,keep_cache");
}

base::Error MountFastRosetta(const base::Context& ctx, platform::kernel::Kernel& k, const std::string& dir) {
  if (auto err = MountSlowRosetta(k, "/run/rosetta.orig")) return err;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("creating %s: %s", dir, ec.message());
  base::Command mount(ctx, "/usr/bin/rosetta-mount", {dir, "-o", "allow_other"});
  if (auto err = mount.Run()) return err;
  base::Command probe(ctx, dir + "/rosetta", {"/usr/bin/greetprobe"});
  auto [out, err] = probe.CombinedOutput();
  if (err || out.find(kGreeting) == std::string::npos) {
    return base::Errorf("rosetta is not working. Apple must have changed its handshake: %w", err);
  }
  return {};
}

}  // namespace

base::Error InstallRosetta(const base::Context& ctx, platform::kernel::Kernel& k, const std::string& hostMajorVersion,
                           const std::function<base::Error(const Entry&)>& reg) {
  if (MountFastRosetta(ctx, k, kRosettaDir)) {
    Log().Warn("fast Rosetta is not working. Fall back to original Rosetta");
    if (auto err = MountSlowRosetta(k, kRosettaDir)) return err;
  }
  Log().Infof("rosetta mounted in %s", kRosettaDir);
  int major = 0;
  const char* first = hostMajorVersion.data();
  const char* last = first + hostMajorVersion.size();
  auto [end, ec] = std::from_chars(first, last, major);
  if (hostMajorVersion.empty() || ec != std::errc() || end != last) {
    return base::Errorf("parsing major version %s: %w", hostMajorVersion, base::Error::New("invalid syntax"));
  }
  for (const auto& e : RosettaEntries(major)) {
    if (auto err = reg(e)) return err;
  }
  return {};
}

std::vector<Entry> QEMUEntries(const std::string& binDir) {
  auto e = [&](const char* arch, const char* program, std::vector<uint8_t> magic, std::vector<uint8_t> mask) {
    return Entry{arch, arch, std::move(magic), std::move(mask), binDir + "/" + program, "PCOF"};
  };
  std::vector<uint8_t> ppcMask = kQEMUMask;
  ppcMask[19] = 0x00;
  return {
      e("arm", "qemu-arm", Magic(1, 1, 0x02, 0x00, 0x28, 0x00), kQEMUMask),
      e("mips64", "qemu-mips64", Magic(2, 2, 0x00, 0x02, 0x00, 0x08), kBigEndianMask),
      e("mips64le", "qemu-mips64el", Magic(2, 1, 0x02, 0x00, 0x08, 0x00), kQEMUMask),
      e("ppc64le", "qemu-ppc64le", Magic(2, 1, 0x02, 0x00, 0x15, 0x00), ppcMask),
      e("riscv64", "qemu-riscv64", Magic(2, 1, 0x02, 0x00, 0xf3, 0x00), kQEMUMask),
      e("s390x", "qemu-s390x", Magic(2, 2, 0x00, 0x02, 0x00, 0x16), kBigEndianMask),
      e("aarch64", "qemu-aarch64", Magic(2, 1, 0x02, 0x00, 0xb7, 0x00), kQEMUMask),
  };
}

std::vector<Entry> RosettaEntries(int hostMajorVersion) {
  auto magic = Magic(2, 1, 0x02, 0x00, 0x3e, 0x00);
  auto mask = Bytes(
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xfe, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff});
  return {{"rosetta", "rosetta", magic, mask, "/run/rosetta/rosetta", hostMajorVersion < 14 ? "COF" : "PCOF"},
          {"rosetta workarounds", "emushim", magic, mask, "/usr/bin/emushim", "PCOF"}};
}

std::string RegisterLine(const Entry& e) {
  auto escape = [](const std::vector<uint8_t>& b, size_t from) {
    std::string out;
    for (size_t i = from; i < b.size(); ++i) out += base::Sprintf("\\x%02x", b[i]);
    return out;
  };
  return ":" + e.name + ":M::\\x7fELF" + escape(e.magic, 4) + ":" + escape(e.mask, 0) + ":" + e.interpreter + ":" +
         e.flags;
}

base::Error Installer::Register(const Entry& e) {
  auto err = kernel->RegisterBinfmt(mountPoint + "/register", RegisterLine(e));
  if (!err) {
    Log().Infof("%s registered", e.logName);
    return {};
  }
  if (IsExists(err)) {
    Log().Infof("%s already registered", e.logName);
    return {};
  }
  return base::Errorf("registering %s with %s: %w", e.name, e.interpreter, err);
}

base::Error Installer::InstallQEMU() {
  for (const auto& e : QEMUEntries(binDir)) {
    if (auto err = Register(e)) return err;
  }
  return {};
}

base::Error Installer::InstallInterpreters(const base::Context& ctx) {
  if (auto err = kernel->Mount("binfmt_misc", mountPoint, "binfmt_misc", 0, "")) return err;
  if (auto err = InstallQEMU()) {
    if (base::Is(err, platform::kernel::ErrRefused)) {
      Log().Infof("no emulators: %v", err);
      return {};
    }
    return base::Errorf("installing QEMU: %w", err);
  }
  if (!metadataReady(ctx)) return {};
  auto s = settings(ctx);
  if (!s) return base::Errorf("getting settings: %w", s.error());
  if (s->UseVirtualizationFrameworkRosetta && !s->UseLibkrun) {
    if (auto err = installRosetta(ctx)) return base::Errorf("installing Rosetta: %w", err);
  }
  return {};
}

}  // namespace norvak::osmason::init::binfmt
