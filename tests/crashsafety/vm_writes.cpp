// The VM's own files, and the host's records of what it runs and locks.

#include <filesystem>
#include <map>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "common/cmd/corehost/internal/locks/locks.h"
#include "common/cmd/corehost/internal/pidfile/pidfile.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/paths/paths.h"
#include "osmason/pkg/common/pidfile/pidfile.h"
#include "osmason/pkg/init/network/ethconfig.h"
#include "osmason/pkg/init/pkg/kubernetes/cache.h"
#include "osmason/pkg/init/pkg/wasm/wasm.h"
#include "osmason/pkg/kindling/kindling.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;

// The VM's per-link gateway file, rewritten at every DHCP lease.
StateWrite VMLinkGateway() {
  auto dir = [] { return paths::Home("run-network"); };
  auto write = [dir](const char* router) {
    auto ip = osmason::init::network::ParseIP(router);
    osmason::init::network::writeGatewayForNonVsock("eth0", *ip, dir()).IgnoreError();
  };
  return {
      .name = "VM link gateway file",
      .prepare = [write] { write("192.168.65.1"); },
      .begin = [write] { return [write] { write("10.77.0.1"); }; },
      .read = [dir]() -> base::Result<std::string> {
        auto data = ReadBytes(dir() + "/eth0.gateway");
        if (!data) return std::string("<absent>");
        return *data;
      },
      .files = [dir] { return std::vector<std::string>{dir() + "/eth0.gateway"}; },
  };
}

// The record of a child corehost started, replaced when the same pid is recorded again.
StateWrite ChildProcessRecord() {
  auto file = [] { return paths::TasksDir() + "/4242.json"; };
  auto record = [](std::string command) { return corehost::pidfile::PidFile{4242, std::move(command), "boot/1"}; };
  return {
      .name = "child process record",
      .prepare = [record] { record("/opt/old/worktable.exe").Write().IgnoreError(); },
      .begin = [record] { return [record] { record("/opt/" + std::string(3000, 'n') + "/worktable.exe").Write().IgnoreError(); }; },
      .read =
          [file]() -> base::Result<std::string> {
            auto data = ReadBytes(file());
            if (!data) return base::Error::New("no record");
            corehost::pidfile::PidFile p;
            if (auto err = base::json::Unmarshal(*data, p)) return err;
            return std::to_string(p.Pid) + " " + p.Command;
          },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

// The folders locked for containers, rewritten with each lock and at each start.
StateWrite LockedDirectories() {
  auto file = [] { return *paths::AppData() + "/locked-directories"; };
  auto noHandles = [] {
    corehost::locks::detail::SetPlatformForTesting(
        {[](std::string_view) { return base::Error(); }, [](std::string_view) { return base::Error(); }});
  };
  return {
      .name = "locked directories",
      .prepare = [] {},
      .begin =
          [file, noHandles] {
            noHandles();
            corehost::locks::WriteTo(file()).IgnoreError();
            corehost::locks::LockDirectory(R"(C:\Users\me\old)").IgnoreError();
            return [] { corehost::locks::LockDirectory(R"(C:\Users\me\)" + std::string(3000, 'd')).IgnoreError(); };
          },
      .read =
          [file]() -> base::Result<std::string> {
            std::map<std::string, bool> set;
            if (auto err = jsonutil::ReadFile(file(), set)) return err;
            std::string out;
            for (const auto& [folder, locked] : set) out += folder.substr(0, 20) + "\n";
            return out;
          },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

// The WebAssembly shims' folder and its marker, installed from one image over another.
class TarLayer : public osmason::init::wasm::Layer {
 public:
  explicit TarLayer(std::string tar) : tar_(std::move(tar)) {}
  base::Result<httpclient::Body> Uncompressed() override { return httpclient::StringBody(tar_); }

 private:
  std::string tar_;
};

class TarImage : public osmason::init::wasm::Image {
 public:
  explicit TarImage(std::string tar) : layer_(std::make_shared<TarLayer>(std::move(tar))) {}
  base::Result<std::vector<std::shared_ptr<osmason::init::wasm::Layer>>> Layers() override {
    return std::vector<std::shared_ptr<osmason::init::wasm::Layer>>{layer_};
  }

 private:
  std::shared_ptr<TarLayer> layer_;
};

StateWrite WasmShims() {
  auto dir = [] { return paths::Home("wasm"); };
  auto install = [dir](const std::string& image, const std::string& shim) {
    std::string src = dir() + "-src";
    fs::remove_all(src);
    fs::create_directories(src);
    WriteBytes(src + "/shim", shim);
    base::Command tar("tar", {"-C", src, "-cf", "-", "shim"});
    auto [bytes, err] = tar.Output();
    fs::create_directories(dir());
    auto img = std::make_shared<TarImage>(bytes);
    auto fetch = [img](const base::Context&, const engineclient::reference::Reference&,
                       const osmason::init::wasm::Platform&) -> base::Result<std::shared_ptr<osmason::init::wasm::Image>> {
      return std::shared_ptr<osmason::init::wasm::Image>(img);
    };
    osmason::init::wasm::InstallRuntimes(base::Context::Background(), image, dir(), fetch).IgnoreError();
  };
  const std::string a = "norvak/shims@sha256:" + std::string(64, 'a'), b = "norvak/shims@sha256:" + std::string(64, 'b');
  auto state = [dir] {
    auto marker = ReadBytes(dir() + "/.ref");
    auto shim = ReadBytes(dir() + "/shim");
    return State{marker ? *marker : "<absent>", shim ? *shim : "<absent>"};
  };
  return {
      .name = "WebAssembly shims",
      .prepare = [install, a] { install(a, std::string(20000, 'A')); },
      .begin = [install, b] { return [install, b] { install(b, std::string(30000, 'B')); }; },
      .read = [state]() -> base::Result<std::string> {
        auto s = state();
        return s[0] + "\n" + std::to_string(s[1].size());
      },
      .state = state,
      // The marker may be gone while the files change; an image it names is there whole.
      .acceptable =
          [](const State& before, const State& seen, const State& after) {
            if (seen[0] == "<absent>") return true;
            return seen == before || seen == after;
          },
  };
}

// A program put into the VM's cluster binary cache: absent, or there whole.
StateWrite KubernetesBinaryCache() {
  auto dir = [] { return paths::Home("kube-binary-cache"); };
  auto file = [dir] { return dir() + "/kubelet"; };
  return {
      .name = "Kubernetes binary cache",
      .prepare = [dir] { fs::create_directories(dir()); },
      .begin =
          [dir] {
            std::string src = dir() + "-src";
            fs::create_directories(src);
            WriteBytes(src + "/kubelet", std::string(30000, 'K'));
            auto [tar, err] = base::Command("tar", {"-C", src, "-cf", "-", "kubelet"}).Output();
            return [dir, tar] {
              auto body = httpclient::StringBody(tar);
              osmason::init::kubernetes::cacheFromArchive(*body, dir()).IgnoreError();
            };
          },
      .read = [file]() -> base::Result<std::string> {
        auto data = ReadBytes(file());
        return data ? std::to_string(data->size()) : std::string("<absent>");
      },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

// The pid file of a program in a WSL distribution, rewritten at each start; the next kill reads
// it whole.
StateWrite DistributionPidFile() {
  auto file = [] { return paths::Home("run") + "/netferry.pid"; };
  return {
      .name = "distribution pid file",
      .prepare =
          [file] {
            fs::create_directories(fs::path(file()).parent_path());
            osmason::common::pidfile::Write(file(), 77).IgnoreError();
          },
      .begin = [file] { return [file] { osmason::common::pidfile::Write(file(), 1234567).IgnoreError(); }; },
      .read = [file]() -> base::Result<std::string> {
        auto data = ReadBytes(file());
        if (!data) return std::string("<absent>");
        auto pid = osmason::common::pidfile::Parse(*data);
        if (!pid.ok()) return pid.error();
        return std::to_string(*pid);
      },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

// The start-up trace's parent that init continues, rewritten by every run of kindling.
StateWrite StartupTraceContext() {
  auto file = [] { return paths::Home("startup_tracecontext"); };
  auto write = [file](const char* traceparent) {
    fs::create_directories(fs::path(file()).parent_path());
    osmason::kindling::writeTraceContext(file(), traceparent).IgnoreError();
  };
  return {
      .name = "kindling startup trace context",
      .prepare = [write] { write("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"); },
      .begin = [write] { return [write] { write("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"); }; },
      .read = [file]() -> base::Result<std::string> {
        auto data = ReadBytes(file());
        if (!data) return std::string("<absent>");
        return *data;
      },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

}  // namespace

std::vector<StateWrite> VMWrites() {
  return {VMLinkGateway(),        ChildProcessRecord(),  LockedDirectories(),  WasmShims(),
          KubernetesBinaryCache(), DistributionPidFile(), StartupTraceContext()};
}

}  // namespace norvak::crashsafety
