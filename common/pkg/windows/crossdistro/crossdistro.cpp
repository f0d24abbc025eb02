/*
 * Sends each call as one HTTP request over an IPC client, with a limit of 300 seconds inside the
 * caller's context. AddMount and WriteFile hand back the IPC client's error as it is; CheckDistro
 * passes its outcome through mapCheckError, which reduces it to one of the package's error
 * constants, so callers can match by identity instead of reading text.
 */
#include "common/pkg/windows/crossdistro/crossdistro.h"

#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/client.h"

namespace norvak::windows::crossdistro {

// The static is made on first use: the header's inline error constants call this during static
// initialisation, when a namespace-scope helper here might not exist yet.
const errordef::Helper& detail::errs() {
  static const errordef::Helper h = errordef::NewHelper("crossdistro", {});
  return h;
}

namespace {

constexpr base::Duration kCallTimeout = std::chrono::seconds(300);

class crossDistroClient final : public Client {
 public:
  explicit crossDistroClient(std::unique_ptr<ipc::Client> client) : client_(std::move(client)) {}

  base::Result<AddMountResponse> AddMount(const base::Context& ctx, const AddMountRequest& req) override {
    auto [c, cancel] = base::WithTimeout(ctx, kCallTimeout);
    // Cancels on every way out, the early return on an error included.
    base::ScopedCancel release(cancel);
    AddMountResponse resp;
    if (auto err = client_->POSTWithContext(c, "/add-mount", req, &resp)) return err;
    return resp;
  }

  base::Error CheckDistro(const base::Context& ctx, const std::string& distro) override {
    auto [c, cancel] = base::WithTimeout(ctx, kCallTimeout);
    base::ScopedCancel release(cancel);
    // Escaped, so that a name holding '&', '#' or '%' names that distribution and no other.
    return mapCheckError(client_->GETWithContext(c, "/check?distro=" + base::QueryEscape(distro)));
  }

  base::Error WriteFile(const base::Context& ctx, const WriteFileRequest& req) override {
    auto [c, cancel] = base::WithTimeout(ctx, kCallTimeout);
    base::ScopedCancel release(cancel);
    return client_->POSTWithContext(c, "/write", req);
  }

 private:
  std::unique_ptr<ipc::Client> client_;
};

bool isEOF(const base::Error& err) {
  if (base::Is(err, base::ErrEOF)) return true;
  // Falls back to text at each level of the chain, for an end of stream that is not ErrEOF itself.
  // Only a whole message counts: "read: EOF" matches at the level below, once unwrapped.
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (e.Message() == "EOF" || e.Message() == "unexpected EOF" || e.Message() == "end of stream") return true;
  }
  return false;
}

}  // namespace

base::Error mapCheckError(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, base::ErrNotExist)) return ErrFileNotFound;
  if (isEOF(err)) return ErrEOF;
  // Only an HTTP error's message is searched; any other error that gets this far becomes
  // ErrUnexpected.
  if (auto* http = base::As<httpstatus::HTTPError>(err)) {
    std::string msg = http->Message();
    // The missing tool first: the service's text for it ends in the lookup's own
    // "executable file not found in $PATH".
    if (base::Contains(msg, "norvak not found in path")) return ErrNorvakNotFound;
    if (base::Contains(msg, "file not found") || base::Contains(msg, "no such file or directory")) {
      return ErrFileNotFound;
    }
    if (base::Contains(msg, "failed to ping api proxy router")) return ErrPingAPIProxyRouter;
  }
  // The original text stays in front: "disk 100% full" becomes "disk 100% full: unexpected error",
  // and Is still finds ErrUnexpected.
  return detail::errs().Wrap(ErrUnexpected, err.Message());
}

std::shared_ptr<Client> NewClient(const std::string& component, const std::string& serverPath) {
  // A bare Unix socket path is given the scheme the IPC client dials such sockets by.
  std::string address = base::HasPrefix(serverPath, "/") ? "unix://" + serverPath : serverPath;
  return std::make_shared<crossDistroClient>(ipc::NewClient(component, address, "CrossDistroService"));
}

}  // namespace norvak::windows::crossdistro
