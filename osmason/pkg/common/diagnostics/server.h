// The VM's diagnostics server: the host's half of a bundle asks it for the VM's half as a tar
// archive, has the kernel write its state reports into its log, and checks the network.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/archive/tar_writer.h"
#include "common/pkg/diagkit/store/store.h"
#include "osmason/pkg/common/diagnostics/vmitems.h"
#include "platform/conn.h"
#include "platform/kernel/kernel.h"

namespace norvak::ipc {
class Server;
}  // namespace norvak::ipc

namespace norvak::osmason::common::diagnostics {

inline constexpr const char* kSocketName = "diagnosticd.sock";

// A plain tar stream of regular files, each entry written whole under the lock.
class TarWriter final : public diagkit::store::ArchiveWriter {
 public:
  TarWriter(int fd, std::string prefix) : tar_(archive::FdSink(fd)), prefix_(std::move(prefix)) {}
  void WriteString(std::string_view content, std::string_view name) override;
  base::Error Close() override;

 private:
  archive::TarWriter tar_;
  std::string prefix_;
  std::mutex m_;
  base::Error err_;
  bool closed_ = false;
};

// The body of POST /check-network-connectivity.
struct HostNetworkInfo {
  std::vector<std::string> IPs;
};

// The `timeout` query parameter in whole seconds, at least 10.
base::Result<int64_t> parseTimeout(std::string_view raw);
// The body, each entry an IP address or a host name (so none can pass for an fping option).
base::Result<HostNetworkInfo> parseHostNetworkInfo(std::string_view body);

struct Deps {
  platform::kernel::Kernel* kernel = nullptr;  // the kernel's reports go through it
  Settings settings;
};

// Serves the listener until ctx ends.
base::Error RunServer(const base::Context& ctx, netconn::SocketListener& listener, Deps deps);
// The server RunServer serves, for an owner that serves it from the event loop.
base::Result<std::unique_ptr<ipc::Server>> NewServer(Deps deps);

// The gatherers of one request, in the order they are taken.
gather::Gatherers vmGatherers(const Settings& s);

}  // namespace norvak::osmason::common::diagnostics
