#include "common/pkg/diagkit/gather/backend.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/no_destructor.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/identity.h"
#include "common/pkg/paths/paths.h"
#include "platform/filepath.h"

namespace norvak::diagkit::gather {
namespace {

// The five-second budget of the FUSE routes belongs to the process and is spent once.
std::shared_ptr<sharedTimeout> FuseBudget() {
  static const auto budget = std::make_shared<sharedTimeout>(5s);
  return budget;
}

template <typename T>
std::string Indented(const T& v, base::Error& err) {
  auto out = base::json::MarshalIndent(v, "", "  ");
  if (!out.ok()) {
    err = out.error();
    return "";
  }
  return out.value();
}

template <typename T>
std::string Compact(const T& v, base::Error& err) {
  auto out = base::json::Marshal(v);
  if (!out.ok()) {
    err = out.error();
    return "";
  }
  return out.value();
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the stack dump of the service at pipe under base, through an IPC client of its own.
void Stacks(const std::string& pipe, const std::string& serverName, const std::string& base, ArchiveWriter& w) {
  auto client = ipc::NewClient(kComponent, PipePath(pipe), serverName);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5min);
  base::ScopedCancel release(cancel);
  std::string stacks;
  if (auto err = client->GETWithContext(ctx, ipc::kStacksPath, &stacks)) {
    w.WriteString("Unable to list stacks: " + err.Message(), base + ".err.log");
    return;
  }
  w.WriteString(stacks, base + ".log");
}

}  // namespace

std::string PipePath(std::string_view name) {
  return paths::HostServiceSockets().pipeDir + "\\" + paths::IntegrationTestPrefix() + std::string(name);
}

base::Result<std::vector<Process>> ListProcesses() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::PathErrno("open", "/proc", errno);
  std::vector<Process> out;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    Process p;
    p.pid = static_cast<int>(pid);
    p.name = ReadSmall(dir + "/comm");
    if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
    if (!cmdline) {
      p.cmdline = base::PathErrno("open", dir + "/cmdline", errno);
    } else {
      std::ostringstream ss;
      ss << cmdline.rdbuf();
      std::string text = ss.str();
      while (!text.empty() && text.back() == '\0') text.pop_back();
      for (char& c : text) {
        if (c == '\0') c = ' ';
      }
      p.cmdline = text;
    }
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

namespace {
std::function<base::Result<std::vector<Process>>()>& Lister() {
  static base::NoDestructor<std::function<base::Result<std::vector<Process>>()>> lister(ListProcesses);
  return *lister;
}
}  // namespace

void SetProcessListerForTesting(std::function<base::Result<std::vector<Process>>()> lister) {
  Lister() = lister ? std::move(lister) : ListProcesses;
}

base::Error isBackendProcessRunning() {
  auto procs = Lister()();
  if (!procs.ok()) return procs.error().Wrap("listing running processes");
  for (const auto& p : procs.value()) {
    // The program is corehost.exe on Windows and corehost here.
    if (p.name == "corehost.exe" || p.name == "corehost") return {};
  }
  return base::Error::New("corehost.exe is not running");
}

void BackendGatherer::Gather(const base::Context& ctx, ArchiveWriter& w) {
  if (auto err = isBackendProcessRunning()) {
    w.WriteString("Unable to connect: " + err.Message(), "backend/client.err.log");
    return;
  }
  auto client = backend::NewClientForPath(kComponent, PipePath("norvakBackendApiServer"));
  {
    auto stacks = client->GetTaskStacks(base::Context::Background());
    if (stacks.ok()) {
      w.WriteString(stacks.value(), "backend/stacks.log");
    } else {
      w.WriteString("Unable to list stacks: " + stacks.error().Message(), "backend/stacks.err.log");
    }
  }
  base::Error enc;
  if (auto events = client->GetEvents(ctx); !events.ok()) {
    w.WriteString("Unable to list events: " + events.error().Message(), "backend/events.err.log");
  } else if (auto text = Indented(events.value(), enc); enc) {
    w.WriteString("Unable to serialize events: " + enc.Message(), "backend/events.err.log");
  } else {
    w.WriteString(text, "backend/events.json");
  }
  enc = {};
  if (auto ports = client->ListExposed(ctx); !ports.ok()) {
    w.WriteString("Unable to list port forwards: " + ports.error().Message(), "backend/port-forward.err.log");
  } else if (auto text = Compact(ports.value(), enc); enc) {
    w.WriteString("Failed to marshal list of port forwards: " + enc.Message(), "backend/port-forward.err.log");
  } else {
    w.WriteString(text + "\n", "backend/port-forward.json");
  }
  enc = {};
  if (auto features = client->GetFeatures(ctx); !features.ok()) {
    w.WriteString("Unable to list feature flags: " + features.error().Message(), "backend/features.err.json");
  } else if (auto text = Compact(features.value(), enc); enc) {
    w.WriteString("Unable to convert feature flags list to json" + enc.Message(), "backend/features.err.json");
  } else {
    w.WriteString(text, "backend/features.json");
  }
  enc = {};
  if (auto tcp = client->GetTcpStats(ctx); !tcp.ok()) {
    w.WriteString("Unable to get TCP connections: " + tcp.error().Message(), "backend/tcp-connections.json");
  } else if (auto text = Indented(tcp.value(), enc); enc) {
    w.WriteString("Unable to serialize TCP connections: " + enc.Message(), "backend/tcp-connections.json");
  } else {
    w.WriteString(text, "backend/tcp-connections.json");
  }
  enc = {};
  if (auto idle = client->GetIdle(ctx); !idle.ok()) {
    w.WriteString("Unable to get idle: " + idle.error().Message(), "backend/idle.json");
  } else {
    w.WriteString(Indented(idle.value(), enc), "backend/idle.json");
  }
  auto forwarder = [&](backend::Client& c, const base::Context& callCtx, const std::string& base) {
    std::string state;
    auto err = c.GetSocketForwarderState(callCtx, [&](std::string_view data) {
      state.append(data);
      return base::Error();
    });
    if (err) {
      w.WriteString("Unable to get socket forwarder state: " + err.Message(), base + ".err.log");
    } else {
      w.WriteString(state, base + ".log");
    }
  };
  forwarder(*client, ctx, "backend/socket-forwarder-host");
  {
    auto debug = backend::NewClientForPath(kComponent, PipePath("norvakDebugSocketforwarder"));
    auto [fwdCtx, cancel] = base::WithTimeout(ctx, 5s);
    base::ScopedCancel release(cancel);
    forwarder(*debug, fwdCtx, "backend/socket-forwarder-engine");
  }
  enc = {};
  if (auto shares = client->GetSyncwrightFileShares(ctx); !shares.ok()) {
    w.WriteString("Unable to get Syncwright file share states: " + shares.error().Message(), "backend/syncwright.err.log");
  } else if (auto text = Indented(shares.value(), enc); enc) {
    w.WriteString("Unable to serialize Syncwright file share states: " + enc.Message(), "backend/syncwright.err.log");
  } else {
    w.WriteString(text, "backend/syncwright.json");
  }
}

void StackGatherer::Gather(const base::Context& ctx, ArchiveWriter&) {
  const auto log = Log();
  if (auto err = isBackendProcessRunning()) {
    log.Errorf("Unable to connect to backend process: %s", err.Message());
    return;
  }
  auto client = backend::NewClientForPath(kComponent, PipePath("norvakBackendApiServer"));
  std::ofstream out("backendstacks.log", std::ios::binary | std::ios::trunc);
  if (!out) {
    log.Errorf("failed to create the output file err=%s", base::Errno(errno).Message());
    return;
  }
  auto stacks = client->GetTaskStacks(ctx);
  if (!stacks.ok()) {
    log.Errorf("failed to get stacks dump. err=%s", stacks.error().Message());
    return;
  }
  out << stacks.value();
  out.flush();
  if (!out) {
    log.Errorf("failed to write to the output file backendstacks.log. err=%s", base::Errno(errno).Message());
    return;
  }
  char cwd[4096];
  log.Infof("The backend stacks dump was stored in %s/backendstacks.log", ::getcwd(cwd, sizeof cwd) ? cwd : ".");
}

void LifecycleServerGatherer::Gather(const base::Context&, ArchiveWriter& w) {
  Stacks("norvakLifecycleServer", "LifecycleServer", "lifecycleserver/stacks", w);
}

void ProxyAPIGatherer::Gather(const base::Context&, ArchiveWriter& w) {
  Stacks("norvakWindowsAPIProxyControl", "ProxyControl", "proxy/stacks", w);
}

void VirtualizationAPIGatherer::Gather(const base::Context& ctx, ArchiveWriter& w) {
  Stacks("norvakVirtualization", "Virtualization", "virtualization/stacks", w);
  httpclient::Client client{SocketTransport(PipePath("norvakVirtualization"))};
  auto req = httpclient::NewRequestWithContext(ctx, "GET", "http://localhost/debug/pprof/profile?seconds=5");
  if (!req.ok()) {
    w.WriteString("Unable to get profile: " + req.error().Message(), "virtualization/cpu.pprof.err.log");
    return;
  }
  auto resp = client.Do(req.value());
  if (!resp.ok()) {
    w.WriteString("Unable to get profile: " + resp.error().Message(), "virtualization/cpu.pprof.err.log");
    return;
  }
  auto body = httpclient::ReadAll(*resp.value()->Body);
  resp.value()->Body->Close().IgnoreError();
  if (!body.ok()) {
    w.WriteString("Unable to read profile: " + body.error().Message(), "virtualization/cpu.pprof.err.log");
    return;
  }
  w.WriteString(body.value(), "virtualization/cpu.pprof.log");
}

void syncwrightGatherer::Gather(const base::Context& ctx, ArchiveWriter& w) {
  auto client = backend::NewClientForPath("SyncwrightGatherer", PipePath("norvakBackendApiServer"));
  auto shares = client->GetSyncwrightFileShares(ctx);
  if (!shares.ok()) {
    w.WriteString("Unable to get Syncwright file share states: " + shares.error().Message(),
                  "syncwright/file-share-list.err.txt");
    return;
  }
  base::Error enc;
  auto text = Indented(shares.value(), enc);
  if (enc) {
    w.WriteString(enc.Message(), "syncwright/file-share-list.err.txt");
    return;
  }
  w.WriteString(text + "\n", "syncwright/file-share-list.json");
}

Gatherers FuseGatherers() {
  Gatherers out;
  for (const char* route : {"time", "count", "filename", "calls"}) {
    out.push_back(std::make_shared<HTTPGET>(std::string("fuse/") + route, SocketTransport(PipePath("norvakLifecycleServer")),
                                            "localhost", std::string("/fuse/") + route, FuseBudget()));
  }
  out.push_back(std::make_shared<fuseVolumeGatherer>());
  return out;
}

Gatherers VMGatherers() { return {std::make_shared<UnixSock>(PipePath("norvakDiagnosticd"))}; }

GathererPtr cadenzaDoctorGatherer() { return Cmd(platform::Join("cadenza", "doctor"), "norvak", {"cadenza", "doctor"}); }

}  // namespace norvak::diagkit::gather
