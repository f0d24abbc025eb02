#include "common/cmd/corehost/internal/handlers/diagnostics/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "base/process.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/diagkit/gather/id.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::diagnostics {
namespace {

std::string tempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

base::Partial<std::string> launcher::run(const base::Context& ctx, const std::string& path,
                                                  const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {"", base::Errno(errno)};
  base::Command c(ctx, path, args);
  c.Stdout = base::Stdio::Fd(p[1]);
  c.Stderr = base::Stdio::Fd(p[1]);
  base::Error started = c.Start();
  ::close(p[1]);
  if (started) {
    ::close(p[0]);
    return {"", started};
  }
  // A gather of a large system prints for a long time: only the end tells what went wrong.
  std::string out;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 2 * kOutputLimit) out.erase(0, out.size() - kOutputLimit);
  }
  ::close(p[0]);
  if (out.size() > kOutputLimit) out.erase(0, out.size() - kOutputLimit);
  return {out, c.Wait()};
}

Handler::Handler(std::string p, std::shared_ptr<cmdLauncher> l) : launcher_(std::move(l)), path(std::move(p)) {}

Handler::~Handler() {
  {
    std::lock_guard lock(mutex);
    cancel();
  }
  runs_.Stop();
}

std::vector<ipc::Route> Handler::Routes() {
  return {
      {ipc::Method::POST, "/diagnostics/gather",
       [this](ipc::Session& s) -> base::Error {
         auto b = GatherDiagnostics(s.RequestContext());
         if (!b.ok()) return s.InternalError(b.error());
         return s.JsonResponse(*b);
       },
       {AllowHost}},
      {ipc::Method::POST, "/diagnostics/cancel",
       [this](ipc::Session& s) {
         CancelDiagnostics(s.RequestContext());
         return s.OK();
       },
       {AllowHost}},
      {ipc::Method::POST, "/diagnostics/upload",
       [this](ipc::Session& s) -> base::Error {
         Bundle b;
         if (base::Error err = s.Bind(b)) return s.BadRequest(err);
         if (base::Error err = UploadDiagnostics(s.RequestContext(), b.Id, b.Path)) return s.InternalError(err);
         return s.OK();
       },
       {AllowHost}},
      {ipc::Method::GET, "/diagnostics/status",
       [this](ipc::Session& s) -> base::Error {
         auto st = GetDiagnosticsStatus(s.RequestContext());
         if (!st.ok()) return s.InternalError(st.error());
         return s.JsonResponse(Status{*st});
       },
       {AllowAny}},
  };
}

base::Error Handler::updateHandlerStatusToRunning() {
  std::lock_guard lock(mutex);
  if (status == kRunning) return base::Error::New("diagnose already running");
  status = kRunning;
  return {};
}

void Handler::setStatus(State s) {
  std::lock_guard lock(mutex);
  status = std::move(s);
}

base::Result<Bundle> Handler::GatherDiagnostics(const base::Context&) {
  if (base::Error err = updateHandlerStatusToRunning()) return err;
  auto id = diagkit::gather::ParseID(paths::UserID() + "/" + diagkit::gather::IDTimestamp(true));
  if (!id.ok()) {
    setStatus(kNotStarted);
    return id.error();
  }
  const std::string tmp = tempDir();
  if (base::Error err = launch({"-path", tmp, "gather", "-id", id->String()})) {
    setStatus(kNotStarted);
    return err;
  }
  return Bundle{id->String(), tmp + "/" + id->String() + ".zip"};
}

base::Error Handler::UploadDiagnostics(const base::Context&, const std::string& id, const std::string&) {
  if (base::Error err = updateHandlerStatusToRunning()) return err;
  if (base::Error err = launch({"-path", tempDir(), "upload", "-id", id})) {
    setStatus(kNotStarted);
    return err;
  }
  return {};
}

void Handler::CancelDiagnostics(const base::Context&) {
  std::lock_guard lock(mutex);
  cancel();
}

base::Result<State> Handler::GetDiagnosticsStatus(const base::Context&) {
  std::lock_guard lock(mutex);
  if (status == kReady && result) {
    status = kNotStarted;
    auto outcome = std::move(result);
    if (*outcome) return *outcome;
    return kReady;
  }
  return status;
}

base::Error Handler::launch(std::vector<std::string> args) {
  if (path.empty()) return base::Error::New("cannot find diagnose executable");
  base::Context ctx;
  {
    std::lock_guard lock(mutex);
    cancel();
    auto [c, cancelRun] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel = cancelRun;
  }
  runs_.Go("medicor", [this, ctx, args = std::move(args)](const base::Context&) {
    auto [out, err] = launcher_->run(ctx, path, args);
    auto outcome = std::make_shared<base::Error>(err ? base::Wrap(err, out) : base::Error());
    std::lock_guard lock(mutex);
    result = outcome;
    status = kReady;
  });
  return {};
}

std::unique_ptr<Handler> NewHandler() {
  return std::make_unique<Handler>(paths::InstallPaths().DiagnoseExecutable(), std::make_shared<launcher>());
}

}  // namespace norvak::corehost::handlers::diagnostics
