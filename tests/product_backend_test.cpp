// What the VM asks of the backend as the product runs: the host's certificates, which init
// installs in the VM, and the engine's state changes, which the lifecycle server reports.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/product_test.h"
// The shims image the VM installs, pinned by its digest (written by the build).
#include "wasm_shims.h"

namespace norvak::producttest {
namespace {

// Every log line the product's programs wrote: corehost's output and the log folder's files.
std::string allLogs(const std::string& out, const std::string& root) {
  std::string all = out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".log") all += readFile(it->path().string());
  }
  return all;
}

TEST_F(ProductE2ETest, TheVMInstallsTheHostsCertificatesAndReportsTheEnginesState) {
  const std::string home = root_ + "/home";
  fs::create_directories(root_ + "/.local/certstores/Root");
  std::ofstream(root_ + "/.local/certstores/Root/host.cer", std::ios::binary) << "host authority";
  fs::create_directories(home + "/.norvak/certs.d/registry.test_5000");
  std::ofstream(home + "/.norvak/certs.d/registry.test_5000/client.cert") << "client of the registry\n";
  std::ofstream(home + "/.norvak/certs.d/registry.test_5000/client.key") << "key of the registry client\n";
  startProduct({"HOME=" + home});
  if (HasFatalFailure()) return;
  auto backend = [&](const std::string& path) {
    base::Command c("curl", {"-sS", "--max-time", "60", "--unix-socket", dir_ + "/pipes/norvakBackendApiServer",
                             "http://ipc" + path});
    return c.Output().first;
  };
  std::string events;
  EXPECT_TRUE(await([&] { return base::Contains(events = backend("/events"), R"("source":"vm:lifecycleserver:norvakd")"); }))
      << events;
  EXPECT_TRUE(base::Contains(events, R"("norvak":"running")")) << events;

  importBusybox();
  if (HasFatalFailure()) return;
  std::string installed;
  EXPECT_TRUE(await([&] {
    installed = podman({"run", "--rm", "--network", "none", "-v", "/etc/norvak/certs.d:/c:ro", "-v",
                        "/etc/ssl/certs:/s:ro", kImage, "sh", "-c",
                        "cat /c/registry.test:5000/client.cert && cat /s/ca-certificates.crt"});
    return base::Contains(installed, "client of the registry\n");
  })) << installed;
  EXPECT_TRUE(base::Contains(installed, "-----BEGIN CERTIFICATE-----\n" + base::Base64Encode("host authority") +
                                            "\n-----END CERTIFICATE-----\n"))
      << installed;
  // init has the key; any other process of the VM, through the VM's backend socket, gets the
  // authorities alone.
  std::string key;
  EXPECT_TRUE(await([&] {
    key = podman({"run", "--rm", "--network", "none", "-v", "/etc/norvak/certs.d:/c:ro", kImage, "cat",
                  "/c/registry.test:5000/client.key"});
    return key == "key of the registry client\n";
  })) << key;
  base::Command vmCurl("curl", {"-sS", "--max-time", "60", "-w", "\n%{http_code}", "--unix-socket",
                                "/proc/" + std::to_string(vm_) + "/root/run/host-services/backend.sock",
                                "http://ipc/certificates"});
  const std::string fromVM = vmCurl.Output().first;
  EXPECT_TRUE(base::HasSuffix(fromVM, "\n200")) << fromVM;
  EXPECT_TRUE(base::Contains(fromVM, R"("client":{})")) << fromVM;
  EXPECT_FALSE(base::Contains(fromVM, "key of the registry client")) << fromVM;
  EXPECT_TRUE(base::Contains(fromVM, base::Base64Encode("host authority"))) << fromVM;

  // The WebAssembly shims the settings turn on install in the VM from the image its base image
  // ships, by the digest init is built with, and go again when the settings turn them off.
  auto runtimes = [&](const std::string& script) {
    return podman({"run", "--rm", "--network", "none", "-v", "/var/lib/wasm/runtimes:/w:ro", kImage, "sh", "-c", script});
  };
  const std::string on = ProductE2ETest::backend("/app/settings", R"({"enableWasmShims":true})");
  EXPECT_TRUE(base::HasSuffix(on, "\n200")) << on << output();
  const std::string shim = std::string("/w/") + osmason::init::wasm::kShippedShim;
  EXPECT_EQ(runtimes("cat /w/.ref && echo && " + shim + " -v"),
            std::string(osmason::init::wasm::kShippedShimsImage) + "\n" + osmason::init::wasm::kShippedShim +
                ":\n  Version:  0.1.0\n")
      << output();
  const std::string off = ProductE2ETest::backend("/app/settings", R"({"enableWasmShims":false})");
  EXPECT_TRUE(base::HasSuffix(off, "\n200")) << off << output();
  EXPECT_EQ(runtimes("ls -A /w"), "") << output();

  // forgewatch, the build-history backend, answers the UI on its pipe in corehost's pipe folder
  // and the VM on the socket the VM's forwarder serves for it; its state lies in the home folder.
  auto builds = [&](const std::string& socket) {
    base::Command c("curl", {"-sS", "--max-time", "60", "-w", "\n%{http_code}", "--unix-socket", socket,
                             "http://ipc/builds"});
    return c.Output().first;
  };
  std::string list;
  EXPECT_TRUE(await([&] { return (list = builds(dir_ + "/pipes/norvakDesktopBuildServer")) == "[]\n\n200"; })) << list;
  EXPECT_TRUE(fs::exists(home + "/.norvak/kilnview/.lastaccess"));
  const std::string vmSocket = "/proc/" + std::to_string(vm_) + "/root/run/host-services/norvak-kilnview.sock";
  EXPECT_TRUE(await([&] { return (list = builds(vmSocket)) == "[]\n\n200"; })) << list;
  const std::string logs = allLogs(output(), root_);
  EXPECT_TRUE(base::Contains(logs, "installed TLS certificates")) << logs;
  EXPECT_FALSE(base::Contains(logs, "fetching TLS certs failed")) << logs;
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
