#include "common/cmd/corehost/internal/fileservertask/fileservertask.h"

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::fileservertask {
namespace {
logger::ComponentLogger log() { return logger::Component("server"); }
}  // namespace

base::Result<std::pair<std::string, std::string>> SplitAddress(std::string_view addr) {
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return base::Error::New("address format is <protocol>:<address>");
  return std::pair<std::string, std::string>{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

base::Error Unavailable(const base::Context&) { return base::Error::New("file server not available"); }

FileserverService::~FileserverService() {
  std::lock_guard l(m_);
  if (task_.Joinable()) task_.Join();
}

base::Error FileserverService::HandleEvent(const backend::events::Event& ev) {
  if (ev.Norvak != "starting") return {};
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return {};
  log().Infof("initializing grpcfuse fileserver");
  std::lock_guard l(m_);
  // A previous run has ended (started was clear): its task only needs joining.
  if (task_.Joinable()) task_.Join();
  task_ = base::Task("grpcfuse fileserver", [this] {
    log().Infof("starting grpcfuse fileserver");
    if (base::Error err = run_(ctx_)) log().Errorf("starting grpcfuse fileserver: %v", err);
    started_ = false;
  });
  return {};
}

}  // namespace norvak::corehost::fileservertask
