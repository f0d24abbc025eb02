/*
 * Turns typed calls into requests over the privileged service's pipe and turns the answers back
 * into values or errors. NewClientAt joins an ipc client to a dialer that compares the server's
 * uid with the endpoint's before a connection is handed over, and the client built on it sends its
 * requests through get and post, which put a time limit on each one. Ping goes straight to the ipc
 * client under the caller's context. StartService works differently: it launches an elevated
 * helper and then polls with Ping until the service answers. The boot listing arrives as raw text
 * and is interpreted by ParseBootloader.
 */
#include "common/pkg/windows/serviceclient/serviceclient.h"

#include <sys/stat.h>

#include <chrono>

#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/version/version.h"
#include "common/pkg/windows/shell/shell.h"
#include "platform/conn.h"
#include "platform/pipe.h"

namespace norvak::windows::serviceclient {
namespace {

using namespace std::chrono_literals;

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("serviceclient", {});
  return h;
}

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("serviceclient");
  return l;
}

constexpr auto kShort = 20s;     // queries of the host's state
constexpr auto kLong = 300s;     // anything that may touch a disk or a VM
constexpr auto kControl = 60s;   // the service's own start mode and exit
constexpr auto kStartWait = 30s;

// Dials the pipe and refuses a server that is not the privileged service's account before the
// request is written: anyone able to create the pipe first would otherwise receive it.
ipc::DialFunc checkedDial(uid_t serverUID) {
  // The uid is captured by value because the function outlives this call; each connection it dials
  // is checked anew.
  return [serverUID](const base::Context& ctx,
                     const std::string& address) -> base::Result<std::unique_ptr<netconn::FdConn>> {
    auto conn = platform::DialPipe(ctx, address, platform::DialPipeOptions{.skip_server_check = true});
    if (!conn.ok()) return conn.error();
    auto uid = platform::PeerUID((*conn)->Fd());
    // A uid that cannot be read refuses the server just as a wrong one does: the connection is
    // dropped here and the caller gets an error.
    if (!uid.ok()) return base::Wrap(uid.error(), "checking the server of " + address);
    if (*uid != serverUID) {
      return base::Errorf("refusing the server of %s: it runs as uid %d, not as the service's uid %d", address,
                          static_cast<int>(*uid), static_cast<int>(serverUID));
    }
    return conn;
  };
}

class serviceClient : public Client {
 public:
  serviceClient(std::unique_ptr<ipc::Client> client, Endpoint endpoint)
      : client_(std::move(client)), endpoint_(std::move(endpoint)) {}

  base::Result<serviceclient::Bootloader> Bootloader(const base::Context& ctx) override {
    std::string listing;
    if (auto err = get(ctx, "/hyperv/bootloader", kShort, &listing)) {
      return errs().Wrap(err, "getting bootloader configuration");
    }
    return ParseBootloader(listing);
  }

  base::Partial<serviceclient::CheckVirtualization> CheckVirtualization(const base::Context& ctx) override {
    serviceclient::CheckVirtualization answer;
    base::Error err = get(ctx, "/hyperv/check-virtualization", kShort, &answer);
    // A failed request may have filled part of the answer, so it is reset and callers see zero
    // values beside the error.
    if (err) answer = {};
    return {answer, err};
  }

  base::Result<MissingFeatures> CheckWindowsFeatures(const base::Context& ctx,
                                                     const std::vector<Feature>& features) override {
    MissingFeatures answer;
    if (auto err = post(ctx, "/windowsfeatures/check", kLong, features, &answer)) return err;
    return answer;
  }

  base::Error DNSRefreshHosts(const base::Context& ctx) override {
    return post(ctx, "/dns/refresh-hosts", kLong, nullptr);
  }
  base::Error WindowsContainersUpdateHosts(const base::Context& ctx) override { return DNSRefreshHosts(ctx); }

  base::Error DownloadAndCachePolicy(const base::Context& ctx, bool stage, const std::string& appVersion,
                                     const std::string& userID, const std::string& proxyURL,
                                     const std::string& token) override {
    int64_t code = 0;
    // Filled by position in the order of downloadPolicy's fields, not of this method's parameters:
    // the proxy comes before the version. Four neighbouring fields are strings, so a swap would
    // still compile.
    downloadPolicy body{stage, proxyURL, appVersion, userID, token};
    if (auto err = post(ctx, "/registryaccess/download", kLong, body, &code)) {
      return errs().Wrap(err, "download policy");
    }
    // The request can succeed while the download did not: the service answers with a code, and a
    // value other than 0 becomes an error, for example 5 gives "privileged helper tool failed: 5".
    if (code != 0) return errs().Errorf("privileged helper tool failed: %d", code);
    return {};
  }

  base::Error Exit(const base::Context& ctx) override { return get(ctx, "/exit", kControl, nullptr); }

  base::Error HyperVCreate(const base::Context& ctx, int64_t cpus, const std::string& dataFolder,
                           int64_t diskSizeMiB, int64_t memoryMiB) override {
    return post(ctx, "/hyperv/create", kLong, CreateSettings{cpus, dataFolder, diskSizeMiB, memoryMiB});
  }
  base::Error HyperVDestroy(const base::Context& ctx, const std::string& dataFolder, bool keepDisk) override {
    return post(ctx, "/hyperv/destroy", kLong, DestroySettings{dataFolder, keepDisk});
  }
  base::Error HyperVDiskMove(const base::Context& ctx, const std::string& oldDir, const std::string& newDir) override {
    return post(ctx, "/hyperv/move-data-folder", kLong, vmDiskMove{oldDir, newDir});
  }
  base::Error HyperVStart(const base::Context& ctx) override { return post(ctx, "/hyperv/start", kLong, nullptr); }
  base::Error HyperVStop(const base::Context& ctx) override { return post(ctx, "/hyperv/stop", kLong, nullptr); }

  base::Partial<bool> IsWindowsContainersServiceRunning(const base::Context& ctx) override {
    bool running = false;
    base::Error err = get(ctx, "/windowscontainers/is-running", kLong, &running);
    return {err ? false : running, err};
  }

  base::Error Ping(const base::Context& ctx) override { return client_->Ping(ctx); }
  std::string ServiceName() override { return endpoint_.ServiceName; }

  base::Error StartMode(const base::Context& ctx, const std::string& mode) override {
    return post(ctx, "/startmode/" + mode, kControl, nullptr);
  }

  base::Error StartService(const base::Context& ctx) override {
    std::string admin = endpoint_.AdminBinary;
    if (admin.empty()) {
      auto found = paths::InstallPaths().AdminBinary();
      if (!found.ok()) {
        return errs().WithRecovery(errs().Wrap(found.error(), "getting gatewarden.exe path"),
                                   recovery::InstallationBinaryNotFound);
      }
      admin = *found;
    }
    shell::Shell elevated{"runas", "", 0};
    // Whatever the reason the launch failed, callers get ErrUserDeniedAdminPrivileges to compare
    // against; the actual cause survives only as text in the message.
    if (auto err = elevated.Execute(admin, false, {"start-service"})) {
      return errs().Wrap(ErrUserDeniedAdminPrivileges,
                         base::Sprintf("starting %s: %v", endpoint_.ServiceName, err.Message()));
    }
    log().Infof("waiting for %s to start and be responsive", endpoint_.ServiceName);
    // One limit covers the whole wait, not each try, and the caller's own cancellation ends it
    // too.
    auto [wctx, cancel] = base::WithTimeout(ctx, kStartWait);
    base::ScopedCancel release(cancel);
    auto socket = platform::PipeSocketPath(endpoint_.PipePath);
    for (;;) {
      // Waiting comes first, so the earliest check is a second after the launch, and a service
      // that stays silent gets at most about thirty tries before the context's error is returned.
      if (wctx.WaitFor(1s)) return errs().Wrapf(wctx.Err(), "pinging %s", endpoint_.ServiceName);
      struct stat st;
      // The socket file is looked for first, so no ping is spent while the pipe does not exist. An
      // empty error from Ping means the service answered.
      if (socket.ok() && ::stat(socket->c_str(), &st) == 0 && !Ping(wctx)) break;
    }
    log().Info("wardhold started");
    return {};
  }

  base::Error WindowsContainersDestroy(const base::Context& ctx) override {
    return post(ctx, "/windowscontainers/destroy", kLong, nullptr);
  }
  base::Error WindowsContainersStart(const base::Context& ctx, const std::string& daemonJSON,
                                     const std::string& userCertsDir, int64_t overrideWindowsNorvakdPort,
                                     const std::string& overrideProxyExclude, bool stage) override {
    return post(ctx, "/windowscontainers/start", kLong,
                StartSettings{daemonJSON, userCertsDir, overrideWindowsNorvakdPort, overrideProxyExclude, stage});
  }
  base::Error WindowsContainersStop(const base::Context& ctx) override {
    return post(ctx, "/windowscontainers/stop", kLong, nullptr);
  }

 private:
  // The limit is set on a child of ctx, so the caller's cancellation still counts; release cancels
  // the child on return. A null result is passed for routes whose answer is not used.
  base::Error get(const base::Context& ctx, std::string_view path, base::Duration timeout,
                  const ipc::ResultRef& result) {
    auto [c, cancel] = base::WithTimeout(ctx, timeout);
    base::ScopedCancel release(cancel);
    return client_->GETWithContext(c, path, result);
  }
  base::Error post(const base::Context& ctx, std::string_view path, base::Duration timeout,
                   const ipc::Payload& payload, const ipc::ResultRef& result = nullptr) {
    auto [c, cancel] = base::WithTimeout(ctx, timeout);
    base::ScopedCancel release(cancel);
    return client_->POSTWithContext(c, path, payload, result);
  }

  std::unique_ptr<ipc::Client> client_;
  Endpoint endpoint_;
};

}  // namespace

const base::Error ErrUserDeniedAdminPrivileges = base::Error::New("user denied admin privileges");

base::Result<Bootloader> ParseBootloader(std::string_view listing) {
  std::optional<std::string> value;
  constexpr std::string_view kKey = "hypervisorlaunchtype";
  for (const std::string& raw : base::Split(listing, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!base::HasPrefix(line, kKey)) continue;
    // Only the value is lowered; the key must already be in lower case. "hypervisorlaunchtype
    // Auto" loses the 20 characters of the key, then the spaces, and becomes "auto". A later line
    // overwrites an earlier one, even with an empty value.
    value = base::ToLower(base::TrimSpace(line.substr(kKey.size())));
  }
  if (!value || value->empty()) {
    return errs().New("no hypervisorlaunchtype in bootloader: " + std::string(listing));
  }
  if (*value != kLaunchOn && *value != kLaunchOff && *value != kLaunchAuto) {
    return errs().New("unable to parse hypervisorlaunchtype: " + *value);
  }
  return Bootloader{*value};
}

Endpoint DefaultEndpoint() {
  // If the kind of build cannot be determined, the names without the development suffix are used.
  auto local = version::IsLocalBuild();
  bool dev = local.ok() && *local;
  Endpoint e;
  // The test prefix goes between the pipe root and the name; the service name goes without it.
  // ServerUID and AdminBinary keep their defaults: uid 0, and the installation's own helper.
  e.PipePath = std::string(R"(\\.\pipe\)") + paths::IntegrationTestPrefix() +
               std::string(dev ? kDevPipeName : kPipeName);
  e.ServiceName = std::string(dev ? kDevServiceName : kServiceName);
  return e;
}

std::shared_ptr<Client> NewClient(const std::string& component, const std::vector<ipc::Option>& options) {
  return NewClientAt(component, DefaultEndpoint(), options);
}

std::shared_ptr<Client> NewClientAt(const std::string& component, Endpoint endpoint,
                                    const std::vector<ipc::Option>& options) {
  auto ipcClient = ipc::NewClient(component, endpoint.PipePath, endpoint.ServiceName, options);
  // std::move is only a cast here: the endpoint is emptied inside the constructor, after ServerUID
  // has been read, so the order in which the arguments are evaluated does not matter.
  return std::make_shared<serviceClient>(ipcClient->WithDial(checkedDial(endpoint.ServerUID)), std::move(endpoint));
}

}  // namespace norvak::windows::serviceclient
