/*
 * Answers the service's general routes from a description of a pretend host, and keeps the
 * service's WMI row on disk. Routes whose answer depends on the host go through a wrapper that
 * reads the description again for each request, so no host state is held between requests. The
 * handlers share one copy of the options and one recorder. What they leave behind is the record,
 * the WMI row and, for a policy download, the access file in the program-data folder.
 */
#include "standins/wardhold/service.h"

#include <fstream>
#include <map>

#include "base/describe.h"
#include "base/json.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/paths/filepath.h"
#include "common/pkg/paths/paths.h"
#include "standins/wardhold/wire.h"
#include "platform/atomicwriter.h"

namespace norvak::wardhold {
namespace {

using wire::CheckVirtualization;
using wire::Feature;
using wire::MissingFeatures;

// The initial values describe a host that can run Hyper-V. They are the answers when no host file
// is named or it cannot be opened.
struct Host {
  std::map<std::string, std::string> Features = {{"Microsoft-Hyper-V", "enabled"},
                                                 {"VirtualMachinePlatform", "enabled"}};
  // Filled by position: VMMS available, not already running, no error text, hypervisor present.
  CheckVirtualization Virtualization{true, false, "", true};
  std::string Bootloader =
      "Windows Boot Loader\n-------------------\nidentifier              {current}\n"
      "hypervisorlaunchtype    Auto\n";
  // Any value but 0 is answered as it stands and keeps the policy from being written.
  int64_t PolicyExitCode = 0;
  // The organisation's policy as its service answers the signed-in user.
  base::json::RawMessage Policy;
  bool WindowsContainersRunning = false;
  // A host whose Windows-containers engine is the test's own: a start is answered, and the
  // engine's pipe is the test's to serve.
  bool WindowsContainersStart = false;
};
BOOST_DESCRIBE_STRUCT(Host, (), (Features, Virtualization, Bootloader, PolicyExitCode, Policy, WindowsContainersRunning,
                                 WindowsContainersStart))
NORVAK_TAGS(Host, {"Features", R"(json:"features")"}, {"Virtualization", R"(json:"virtualization")"},
            {"Bootloader", R"(json:"bootloader")"}, {"PolicyExitCode", R"(json:"policyExitCode")"}, {"Policy", R"(json:"policy")"},
            {"WindowsContainersRunning", R"(json:"windowsContainersRunning")"},
            {"WindowsContainersStart", R"(json:"windowsContainersStart")"})

base::Result<Host> readHost(const std::string& file) {
  // Decoding goes into a Host that already has its defaults, so a member the file leaves out keeps
  // its value.
  Host h;
  if (file.empty()) return h;
  std::ifstream in(file);
  // A file that is not there yet counts as the default host, so the service can start before a
  // test writes one.
  if (!in) return h;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  // Malformed JSON is an error, not a default host: a typing mistake in a test's file then shows
  // up as a failed request.
  if (auto err = base::json::Unmarshal(text, h)) return base::Wrap(err, "reading the host file " + file);
  return h;
}

// Without tags the JSON keys are the field names themselves. The test helper's AwaitRow searches
// the file for "State":"...", so renaming State breaks it.
struct serviceRow {
  std::string Name;
  std::string State;
  std::string StartMode;
};
BOOST_DESCRIBE_STRUCT(serviceRow, (), (Name, State, StartMode))

}  // namespace

// An empty startMode means "keep what the row has". After /startmode/demand the row holds Running
// and demand; the write at shutdown passes only "Stopped", reads demand back and stores Stopped
// with demand.
void WriteServiceRow(const ServiceOptions& o, const std::string& state, const std::string& startMode) {
  if (o.wmiDir.empty()) return;
  std::string dir = paths::Join(o.wmiDir, "Win32_Service");
  std::string file = paths::Join(dir, o.serviceName + ".json");
  serviceRow row{o.serviceName, state, startMode};
  if (startMode.empty()) {
    std::ifstream in(file);
    serviceRow old;
    // With no earlier row, or one that does not parse, StartMode stays empty.
    if (in && !base::json::Unmarshal(std::string{std::istreambuf_iterator<char>(in), {}}, old)) {
      row.StartMode = old.StartMode;
    }
  }
  auto text = base::json::Marshal(row);
  if (!text.ok()) return;
  std::error_code ec;
  // The error code keeps a failure from throwing; the write below is then ignored just the same.
  std::filesystem::create_directories(dir, ec);
  platform::atomicwriter::WriteFile(file, *text, 0644).IgnoreError();  // a stand-in's bookkeeping
}

void RegisterServiceRoutes(ipc::Server& server, ServiceOptions o, std::shared_ptr<Recorder> recorder) {
  // The handlers outlive this call, so they share ownership of the options instead of referring to
  // the parameter.
  auto opts = std::make_shared<ServiceOptions>(std::move(o));
  // Every answer starts from the host file as it is now.
  auto withHost = [opts](std::function<base::Error(ipc::Session&, const Host&)> fn) {
    // The host is read before fn runs. With a malformed host file the request gets an internal
    // error and is not recorded, as recording happens inside fn.
    return [opts, fn](ipc::Session& s) -> base::Error {
      auto host = readHost(opts->hostFile);
      if (!host.ok()) return s.InternalError(host.error());
      return fn(s, *host);
    };
  };
  server.GET("/hyperv/bootloader", withHost([recorder](ipc::Session& s, const Host& h) {
               recorder->Add("/hyperv/bootloader");
               return s.JsonResponse(h.Bootloader);
             }));
  server.GET("/hyperv/check-virtualization", withHost([recorder](ipc::Session& s, const Host& h) {
               recorder->Add("/hyperv/check-virtualization");
               return s.JsonResponse(h.Virtualization);
             }));
  server.POST("/windowsfeatures/check", withHost([recorder](ipc::Session& s, const Host& h) {
                std::vector<Feature> asked;
                // Binding comes before recording, so a body that does not decode leaves no line in
                // the record.
                if (auto err = s.Bind(asked)) return s.BadRequest(err);
                recorder->Add("/windowsfeatures/check", asked);
                MissingFeatures missing;
                // Asked for Microsoft-Hyper-V and Containers on the default host, the first is
                // enabled and goes in neither list, the second is unnamed and lands in
                // NotAvailable. Any state other than "enabled" and "absent" counts as not enabled.
                for (const Feature& f : asked) {
                  auto it = h.Features.find(f.Name);
                  std::string state = it == h.Features.end() ? "absent" : it->second;
                  if (state == "absent") missing.NotAvailable.push_back(f);
                  else if (state != "enabled") missing.NotEnabled.push_back(f);
                }
                return s.JsonResponse(missing);
              }));
  server.POST("/dns/refresh-hosts", [recorder](ipc::Session& s) {
    recorder->Add("/dns/refresh-hosts");
    return s.OK();
  });
  server.POST("/registryaccess/download", withHost([recorder](ipc::Session& s, const Host& h) {
                wire::DownloadPolicy req;
                if (auto err = s.Bind(req)) return s.BadRequest(err);
                // Taken before Token is overwritten, because the decision to store the policy
                // below still depends on it.
                bool signedIn = !req.Token.empty();
                // The token is a secret: only whether one came is kept.
                req.Token = signedIn ? "<redacted>" : "";
                recorder->Add("/registryaccess/download", req);
                // The service stores what it downloaded machine-wide, writable by itself alone.
                if (h.PolicyExitCode == 0 && signedIn && !h.Policy.bytes.empty()) {
                  auto file = paths::ProgramData("NorvakDesktop", "access.json");
                  base::Error err = file.ok() ? platform::atomicwriter::WriteFile(*file, h.Policy.bytes, 0644) : file.error();
                  // A failed write is reported as exit code 1 in an ordinary answer, not as a
                  // failed request.
                  if (err) return s.JsonResponse(int64_t(1));
                }
                return s.JsonResponse(h.PolicyExitCode);
              }));
  server.GET("/exit", [recorder, opts](ipc::Session& s) {
    recorder->Add("/exit");
    // The answer is made before the exit callback, which in the program sends SIGTERM to its own
    // process and so starts the shutdown.
    base::Error err = s.OK();
    if (opts->exit) opts->exit();
    return err;
  });
  server.POST("/startmode/:mode", [recorder, opts](ipc::Session& s) {
    std::string mode = s.Param("mode");
    // Recorded before the check, so a refused mode appears in the record too.
    recorder->Add("/startmode/" + mode);
    if (mode != "auto" && mode != "demand") return s.BadRequestf("unknown start mode %q", mode);
    // The state can only be Running here, since the service is answering.
    WriteServiceRow(*opts, "Running", mode);
    return s.OK();
  });
  server.GET("/windowscontainers/is-running", withHost([recorder](ipc::Session& s, const Host& h) {
               recorder->Add("/windowscontainers/is-running");
               return s.JsonResponse(h.WindowsContainersRunning);
             }));
  server.POST("/windowscontainers/start", withHost([recorder](ipc::Session& s, const Host& h) {
                wire::StartSettings req;
                if (auto err = s.Bind(req)) return s.BadRequest(err);
                recorder->Add("/windowscontainers/start", req);
                if (h.WindowsContainersStart) return s.OK();
                return s.InternalError(base::Error::New("windows containers cannot run on this Linux host"));
              }));
  for (const char* route : {"/windowscontainers/stop", "/windowscontainers/destroy"}) {
    // The route pointer is captured by value: the loop variable is gone when the handler runs,
    // while the literal it points to stays.
    server.POST(route, [recorder, route](ipc::Session& s) {
      recorder->Add(route);
      return s.OK();
    });
  }
}

}  // namespace norvak::wardhold
