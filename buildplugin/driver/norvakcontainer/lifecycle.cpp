/*
 * Creates, starts, probes, stops and removes the build engine's container, and connects clients to
 * it. Bootstrap starts an existing container or goes through create, and both paths end in wait,
 * which repeats a command inside the container until the build engine answers. Connections need no
 * published port: Dial executes a command in the container and uses its standard input and output
 * as the byte stream, and Client puts a build client on top. Exec output arrives as one stream
 * with stdout and stderr interleaved, so each reader first has to split it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "buildengine/client/client.h"
#include "buildengine/util/tracing/tracing.h"
#include "buildplugin/driver/norvakcontainer/containerdriver.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer.h"
#include "common/pkg/archive/folder_tar.h"
#include "common/pkg/httpclient/pipe.h"
#include "engineclient/api/types/image/options.h"
#include "engineclient/api/types/network/network.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/client/client.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/jsonmessage/jsonmessage.h"
#include "engineclient/reference/reference.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "platform/beneath.h"
#include "platform/netconn/conn.h"

namespace norvak::buildplugin::driver::norvakcontainer {

namespace progress = util::progress;
namespace errdefs = engineclient::errdefs;

namespace {

// Create and Rm must agree on this name: a container "builder0" keeps its state in the volume
// "builder0_state".
std::string volumeName(const std::string& n) { return n + "_state"; }

}  // namespace

std::string containerDriver::imageOrDefault() const { return image.empty() ? std::string(kDefaultImage) : image; }

// Only a container that is not found leads to create; any other inspection error is returned. An
// existing container is started as it is, so changed options or files do not reach it.
base::Error containerDriver::Bootstrap(const base::Context& ctx, const Logger& l) {
  return progress::Wrap("[internal] booting craftmill", l, [&](progress::SubLogger& s) -> base::Error {
    auto inspected = cfg_.NorvakAPI->ContainerInspect(ctx, cfg_.Name);
    if (!inspected.ok()) {
      if (errdefs::IsNotFound(inspected.error())) return create(ctx, s);
      return inspected.error();
    }
    return s.Wrap("starting container " + cfg_.Name, [&]() -> base::Error {
      if (auto err = cfg_.NorvakAPI->ContainerStart(ctx, cfg_.Name, {})) return err;
      return wait(ctx, s);
    });
  });
}

// Pulls the image, creates the container, copies the configuration files in and starts it, in that
// order.
base::Error containerDriver::create(const base::Context& ctx, progress::SubLogger& l) {
  const std::string img = imageOrDefault();
  // The engine's information is read only when the container is made, yet on a busy engine it
  // costs more than the pull and the creation together: it is asked for beside the pull. A boot
  // that ends early still waits for the answer, as the task is joined on the way out.
  std::optional<base::Result<engineclient::api::types::system::Info>> engineInfo;
  // The task writes engineInfo, which is declared before it and therefore destroyed after the task
  // has been joined.
  base::Task infoTask("container driver: engine information", [&] { engineInfo.emplace(cfg_.NorvakAPI->Info(ctx)); });
  base::Error pullErr = l.Wrap("pulling image " + img, [&]() -> base::Error {
    auto ra = RegistryAuthForRef(img, cfg_.Auth.get());
    if (!ra.ok()) return ra.error();
    auto rc = cfg_.NorvakAPI->ImagePull(ctx, img, {.RegistryAuth = *ra});
    if (!rc.ok()) return rc.error();
    auto body = *rc;
    std::ostream nowhere(nullptr);  // only the pull's outcome matters
    base::Error err = engineclient::jsonmessage::DisplayJSONMessagesStream(
        [&body](char* buf, size_t cap) -> base::Result<size_t> {
          auto n = body->Read(buf, cap);
          // The end of the body is turned into a read of zero bytes without an error, which is how
          // the stream reader is told that the pull's messages are over.
          if (!n.ok() && base::Is(n.error(), base::ErrEOF)) return size_t{0};
          return n;
        },
        nowhere, 0, false, {});
    body->Close().IgnoreError();  // the stream's outcome is err
    return err;
  });
  if (pullErr) {
    // A failed pull is fatal only if the image is not present locally either, so an offline
    // machine can still boot. The error returned is the pull's, not the inspection's.
    if (!cfg_.NorvakAPI->ImageInspect(ctx, img).ok()) return pullErr;
    // An empty step, there just to show the fallback in the progress output.
    l.Wrap("pulling failed, using local image " + img, [] { return base::Error(); }).IgnoreError();
  }
  ctypes::Config cc;
  cc.Image = img;
  if (!env.empty()) cc.Env = env;
  const auto flags = getCraftmillFlags(cfg_);
  if (!flags.empty()) cc.Cmd = engineclient::api::types::strslice::StrSlice(flags.begin(), flags.end());
  return l.Wrap("creating container " + cfg_.Name, [&]() -> base::Error {
    ctypes::HostConfig hc;
    hc.Privileged = true;
    hc.RestartPolicy = restartPolicy;
    // The state lives in a named volume, so it outlasts the container and is mounted again by a
    // later one of the same name.
    hc.Mounts = std::vector<engineclient::api::types::mount::Mount>{
        {.Type = "volume", .Source = volumeName(cfg_.Name), .Target = std::string(kStateDir)}};
    hc.Init = true;
    // From here on a setting is passed only if it was given, which leaves the engine's own
    // defaults in force.
    if (!netMode.empty()) hc.NetworkMode = ctypes::NetworkMode(netMode);
    if (memory.Value() != 0) hc.Memory = memory.Value();
    if (memorySwap.Value() != 0) hc.MemorySwap = memorySwap.Value();
    if (cpuQuota != 0) hc.CPUQuota = cpuQuota;
    if (cpuPeriod != 0) hc.CPUPeriod = cpuPeriod;
    if (cpuShares != 0) hc.CPUShares = cpuShares;
    if (!cpusetCpus.empty()) hc.CpusetCpus = cpusetCpus;
    if (!cpusetMems.empty()) hc.CpusetMems = cpusetMems;
    // Requesting devices that the engine cannot provide would make the start fail, hence the trial
    // first.
    if (!gpus.empty() && hasGPUCapability(ctx, cc.Image, gpus)) hc.DeviceRequests = gpus;
    // Must come before engineInfo is read, because the task may still be writing it.
    infoTask.Join();
    // A failed information request does not stop the creation; the cgroup parent and the user
    // namespace mode then stay unset.
    if (engineInfo && engineInfo->ok()) {
      const auto& info = *engineInfo;
      if (info->CgroupDriver == "cgroupfs") hc.CgroupParent = cgroupParent.empty() ? std::string(kDefaultCgroupParent) : cgroupParent;
      auto secOpts = DecodeSecurityOptions(info->SecurityOptions.value_or(std::vector<std::string>{}));
      if (!secOpts.ok()) return secOpts.error();
      for (const auto& so : *secOpts) {
        // An engine that remaps user namespaces does not accept a privileged container unless it
        // opts out by using the host's namespace.
        if (so.Name == "userns") {
          hc.UsernsMode = ctypes::UsernsMode(std::string("host"));
          break;
        }
      }
    }
    engineclient::api::types::network::NetworkingConfig nc;
    auto created = cfg_.NorvakAPI->ContainerCreate(ctx, &cc, &hc, &nc, nullptr, cfg_.Name);
    // A name conflict means the container appeared after Bootstrap looked, for example through a
    // second boot at the same time. This one then neither copies files nor starts it, and just
    // waits for it to answer.
    if (!created.ok() && !errdefs::IsConflict(created.error())) return created.error();
    if (created.ok()) {
      // Before the start, because the flags may point the daemon at a configuration file that has
      // to be there when it comes up.
      if (auto err = copyToContainer(ctx, cfg_.Files)) return err;
      if (auto err = cfg_.NorvakAPI->ContainerStart(ctx, cfg_.Name, {})) return err;
    }
    return wait(ctx, l);
  });
}

// Finds out by trying: it creates a throwaway container from the same image with the devices
// requested and sees whether it starts. Any failure counts as no GPU support.
bool containerDriver::hasGPUCapability(const base::Context& ctx, const std::string& img,
                                       const std::vector<ctypes::DeviceRequest>& requests) {
  ctypes::Config cc;
  cc.Image = img;
  // Replaces the image's entrypoint, so the trial ends at once instead of running a second build
  // engine.
  cc.Entrypoint = engineclient::api::types::strslice::StrSlice{"/bin/true"};
  ctypes::HostConfig hc;
  hc.NetworkMode = ctypes::NetworkMode(std::string("none"));
  // The engine removes the trial container when it exits; nothing here does.
  hc.AutoRemove = true;
  hc.DeviceRequests = requests;
  engineclient::api::types::network::NetworkingConfig nc;
  auto created = cfg_.NorvakAPI->ContainerCreate(ctx, &cc, &hc, &nc, nullptr, "");
  if (!created.ok()) return false;
  return !cfg_.NorvakAPI->ContainerStart(ctx, created->ID, {});
}

// Probes up to 16 times, with growing pauses between. At the default of 120 ms the 15 pauses are
// 120, 240, up to 1800 ms, 14.4 seconds in all, plus the time of the probes themselves.
base::Error containerDriver::wait(const base::Context& ctx, progress::SubLogger& l) {
  for (int attempt = 1;; ++attempt) {
    // Fresh for each attempt, since run appends; only the last probe's output is shown on failure.
    std::string out, errOut;
    base::Error err = run(ctx, {"mortise", "debug", "workers"}, out, errOut);
    if (!err) return {};
    if (attempt > 15) {
      // Uses a background context, so the container's logs can be fetched even if the caller's
      // context has ended.
      copyLogs(base::Context::Background(), l).IgnoreError();  // the probe's own failure is what counts
      if (!out.empty()) l.Log(1, out);
      if (!errOut.empty()) l.Log(2, errOut);
      return err;
    }
    // Derived from ctx, so a cancelled boot also ends the pause; the check after it tells the two
    // cases apart.
    auto [pause, cancel] = base::WithTimeout(ctx, readinessPause * attempt);
    pause.Wait();
    cancel();
    if (ctx.Err()) return ctx.Cause();
  }
}

base::Error containerDriver::copyLogs(const base::Context& ctx, progress::SubLogger& l) {
  auto rc = cfg_.NorvakAPI->ContainerLogs(ctx, cfg_.Name, {.ShowStdout = true, .ShowStderr = true});
  if (!rc.ok()) return rc.error();
  auto body = *rc;
  auto res = engineclient::stdcopy::StdCopy(
      [&](std::string_view p) -> base::Result<size_t> {
        l.Log(1, p);
        return p.size();
      },
      [&](std::string_view p) -> base::Result<size_t> {
        l.Log(2, p);
        return p.size();
      },
      [&](char* buf, size_t n) { return body->Read(buf, n); });
  // Closed before the results are looked at, so both outcomes release the body; a copy error takes
  // precedence over a close error.
  base::Error closeErr = body->Close();
  if (res.err) return res.err;
  return closeErr;
}

// Lays the files out in a temporary folder and sends that folder as a tar archive. The container
// need not be running for this.
base::Error containerDriver::copyToContainer(const base::Context& ctx,
                                             const std::map<std::string, std::vector<uint8_t>>& files) {
  auto dir = writeConfigFiles(files);
  if (!dir.ok()) return dir.error();
  struct removeAfter {
    std::string dir;
    ~removeAfter() { platform::RemoveAllAt(AT_FDCWD, dir, dir).IgnoreError(); }  // a temporary folder; nothing else to do
  } cleanup{*dir};
  // The cleanup object above is declared before the archive, so the folder is removed after the
  // archive is gone.
  archive::TarOptions opts;
  // The files belong to the local user; in the container they have to belong to root.
  opts.ChownOpts = archive::Identity{.UID = 0, .GID = 0};
  auto tar = archive::TarWithOptions(*dir, opts);
  if (!tar.ok()) return tar.error();
  // The archive's top level holds the configuration folder itself, hence the target is its parent.
  base::Error err = cfg_.NorvakAPI->CopyToContainer(ctx, cfg_.Name, "/etc", *tar, {});
  (*tar)->Close().IgnoreError();  // the copy's result is what counts
  return err;
}

// Returns a new temporary folder with one subfolder that holds the files, each under its own
// relative name. On success the caller must remove it; on failure it has already been removed
// here.
base::Result<std::string> writeConfigFiles(const std::map<std::string, std::vector<uint8_t>>& files) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/craftmilld-configXXXXXX";
  // Replaces the six X characters inside tmpl, so the final path can be read only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathErrno("mkdtemp", tmpl, errno);
  const std::string dir = tmpl;  // mkdtemp makes it 0700
  auto fail = [&](base::Error err) -> base::Error {
    platform::RemoveAllAt(AT_FDCWD, dir, dir).IgnoreError();  // the failure is what the caller sees
    return err;
  };
  const int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(base::PathErrno("open", dir, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } rootCloser{root};
  // The part of the path after its last slash: a directory "/etc/x" would give "x".
  const std::string sub(kConfigDir.substr(kConfigDir.rfind('/') + 1));
  if (::mkdirat(root, sub.c_str(), 0700) != 0) return fail(base::PathErrno("mkdir", dir + "/" + sub, errno));
  for (const auto& [name, data] : files) {
    // The names come from a file any of the user's programs can write.
    if (name.empty() || name.front() == '/') return fail(base::Errorf("invalid configuration file name %q", name));
    // The name "certs/ca.pem" gives "certs" and "ca.pem": the first becomes a folder, the last the
    // file. In "a//b" the empty middle part is skipped below, as is a ".".
    const auto parts = base::Split(name, "/");
    // Checked for the whole name before any of its folders is made.
    for (const auto& p : parts) {
      if (p == "..") return fail(base::Errorf("invalid configuration file name %q", name));
    }
    std::string rel = sub;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].empty() || parts[i] == ".") continue;
      rel += "/" + parts[i];
      // An existing folder is fine, as several files may share one.
      if (::mkdirat(root, rel.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(base::PathErrno("mkdir", dir + "/" + rel, errno));
      }
    }
    rel += "/" + parts.back();
    const int fd = platform::OpenBeneath(root, rel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return fail(base::PathErrno("open", dir + "/" + rel, errno));
    closer fileCloser{fd};
    size_t off = 0;
    // A write may take only part of the data, so it continues from off; one interrupted by a
    // signal is repeated. Empty data leaves an empty file.
    while (off < data.size()) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(base::PathErrno("write", dir + "/" + rel, errno));
      off += static_cast<size_t>(n);
    }
  }
  return dir;
}

// Puts the configuration file's path in front of the user's flags if such a file is supplied:
// {"--debug"} becomes {"--config", path, "--debug"}. Without the file the flags pass unchanged.
std::vector<std::string> getCraftmillFlags(const InitConfig& cfg) {
  if (!cfg.Files.contains("craftmilld.toml")) return cfg.CraftmilldFlags;
  std::vector<std::string> out{"--config", std::string(kConfigDir) + "/craftmilld.toml"};
  out.insert(out.end(), cfg.CraftmilldFlags.begin(), cfg.CraftmilldFlags.end());
  return out;
}

// Starts a command in the container with all three standard streams attached. The ID is returned
// too, because the exit code has to be asked for separately.
base::Result<std::pair<std::string, engineclient::client::HijackedResponse>> containerDriver::exec(
    const base::Context& ctx, const std::vector<std::string>& cmd) {
  auto created = cfg_.NorvakAPI->ContainerExecCreate(
      ctx, cfg_.Name, {.AttachStdin = true, .AttachStderr = true, .AttachStdout = true, .Cmd = cmd});
  if (!created.ok()) return created.error();
  if (created->ID.empty()) return base::Error::New("exec ID empty");
  auto hr = cfg_.NorvakAPI->ContainerExecAttach(ctx, created->ID, {});
  if (!hr.ok()) return hr.error();
  return std::pair{created->ID, std::move(*hr)};
}

base::Error containerDriver::run(const base::Context& ctx, const std::vector<std::string>& cmd, std::string& out,
                                 std::string& errOut) {
  auto e = exec(ctx, cmd);
  if (!e.ok()) return e.error();
  auto& [id, hr] = *e;
  auto res = engineclient::stdcopy::StdCopy(
      [&](std::string_view p) -> base::Result<size_t> {
        out.append(p);
        return p.size();
      },
      [&](std::string_view p) -> base::Result<size_t> {
        errOut.append(p);
        return p.size();
      },
      [&hr](char* buf, size_t n) { return hr.Reader.Read(buf, n); });
  // The stream has ended or failed by now, and the connection is closed either way before the exit
  // code is requested.
  hr.Close();
  if (res.err) return res.err;
  // Comes after the output has been read to its end, since the exit code is not known while the
  // command runs.
  auto inspected = cfg_.NorvakAPI->ContainerExecInspect(ctx, id);
  if (!inspected.ok()) return inspected.error();
  if (inspected->ExitCode != 0) return base::Errorf("exit code %d", inspected->ExitCode);
  return {};
}

// Asks the daemon's binary inside the container, so the container must be running.
base::Result<std::string> containerDriver::Version(const base::Context& ctx) {
  std::string out, errOut;
  if (auto err = run(ctx, {"craftmilld", "--version"}, out, errOut)) {
    if (!errOut.empty()) return base::Wrap(err, errOut);
    return err;
  }
  const auto words = base::Fields(out);
  // Expects exactly four words with the version third: "craftmilld pkg v0.19.0 abcdef" gives
  // "v0.19.0".
  if (words.size() != 4) return base::Errorf("unexpected version format: %s", out);
  return words[2];
}

base::Result<driver::Info> containerDriver::Info(const base::Context& ctx) {
  auto inspected = cfg_.NorvakAPI->ContainerInspect(ctx, cfg_.Name);
  if (!inspected.ok()) {
    // A missing container is a status, not an error; Stop and Rm rely on this to succeed when
    // there is nothing to do.
    if (errdefs::IsNotFound(inspected.error())) return driver::Info{.Status = Status::Inactive};
    return inspected.error();
  }
  const auto& base = inspected->ContainerJSONBase;
  // Any part of the answer that is absent counts as not running.
  const bool running = base && base->State && base->State->Running;
  return driver::Info{.Status = running ? Status::Running : Status::Stopped};
}

// The force argument is ignored, and a container that is not running counts as success.
base::Error containerDriver::Stop(const base::Context& ctx, bool) {
  auto info = Info(ctx);
  if (!info.ok()) return info.error();
  if (info->Status != Status::Running) return {};
  return cfg_.NorvakAPI->ContainerStop(ctx, cfg_.Name, {});
}

base::Error containerDriver::Rm(const base::Context& ctx, bool force, bool rmVolume, bool rmDaemon) {
  auto info = Info(ctx);
  if (!info.ok()) return info.error();
  if (info->Status == Status::Inactive) return {};
  // Read before the removal, because the mounts are needed afterwards and can no longer be
  // inspected then.
  auto inspected = cfg_.NorvakAPI->ContainerInspect(ctx, cfg_.Name);
  if (!inspected.ok()) return inspected.error();
  // Keeping the daemon keeps its state volume too, whatever rmVolume says.
  if (!rmDaemon) return {};
  // RemoveVolumes covers anonymous volumes only; the named state volume is dealt with below.
  if (auto err = cfg_.NorvakAPI->ContainerRemove(ctx, cfg_.Name,
                                                 {.RemoveVolumes = true, .RemoveLinks = false, .Force = force})) {
    return err;
  }
  if (!rmVolume || !inspected->Mounts) return {};
  for (const auto& m : *inspected->Mounts) {
    // Compares names, so other volumes mounted into the container are left alone.
    if (m.Name == volumeName(cfg_.Name)) return cfg_.NorvakAPI->VolumeRemove(ctx, m.Name, false);
  }
  return {};
}

namespace {

// The exec's connection with its reading redirected to the pipe that its standard output goes to.
class demux final : public netconn::Conn {
 public:
  demux(std::shared_ptr<netconn::Conn> conn, httpclient::Body reader, std::thread copier)
      : conn_(std::move(conn)), reader_(std::move(reader)), copier_(std::move(copier)) {}
  ~demux() override {
    // Has to come before the join: closing the connection ends the copier's read, and closing the
    // pipe frees it from a blocked write. Otherwise the join could wait forever.
    Close().IgnoreError();  // the holder is gone; nothing is left to tell
    if (copier_.joinable()) copier_.join();
  }
  base::Result<size_t> Read(void* buf, size_t n) override { return reader_->Read(static_cast<char*>(buf), n); }
  base::Result<size_t> Write(const void* buf, size_t n) override { return conn_->Write(buf, n); }
  base::Error Close() override {
    base::Error err = conn_->Close();
    reader_->Close().IgnoreError();  // a pipe's end; its close cannot fail
    return err;
  }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  netconn::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<netconn::Conn> conn_;
  httpclient::Body reader_;
  std::thread copier_;
};

// Starts a thread that splits the exec's stream: stdout goes into a 1 MiB pipe that the returned
// connection reads from, stderr to this process's own stderr. Writes bypass the thread and go
// straight to the exec's connection.
std::unique_ptr<netconn::Conn> demuxConn(engineclient::client::HijackedResponse hr) {
  // A buffer between the two: with a bare pipe every frame waited for the reader to take it,
  // two thread hand-offs a frame in the connection's busiest path.
  auto [reader, writer] = httpclient::BufferedPipe(1 << 20);
  // Taken before hr is moved into the thread; the thread reads from this connection while the
  // returned object writes to it and closes it.
  auto conn = hr.Conn;
  std::thread copier([hr = std::move(hr), writer = writer]() mutable {
    auto res = engineclient::stdcopy::StdCopy(
        [&](std::string_view p) { return writer->Write(p); },
        [](std::string_view p) -> base::Result<size_t> {
          const ssize_t n = ::write(STDERR_FILENO, p.data(), p.size());
          // A failed write to stderr is reported as complete, so that losing diagnostics does not
          // end the copy and the connection with it.
          return n < 0 ? p.size() : static_cast<size_t>(n);
        },
        [&hr](char* buf, size_t n) { return hr.Reader.Read(buf, n); });
    // Passes the end of the stream, or its error, on to the reader, who would otherwise wait for
    // data that never comes.
    writer->CloseWithError(res.err);
  });
  return std::make_unique<demux>(std::move(conn), std::move(reader), std::move(copier));
}

}  // namespace

// Every call runs its own command in the container, so the connections are independent of each
// other.
base::Result<std::unique_ptr<netconn::Conn>> containerDriver::Dial(const base::Context& ctx) {
  auto e = exec(ctx, {"mortise", "dial-stdio"});
  if (!e.ok()) return e.error();
  return demuxConn(std::move(e->second));
}

// Dials first and hands the finished connection to the client, so a container that cannot be
// reached fails here and not at the first request.
base::Result<BuildClient> containerDriver::Client(const base::Context& ctx,
                                                  const std::vector<buildengine::client::ClientOptPtr>& opts) {
  auto conn = Dial(ctx);
  if (!conn.ok()) return conn.error();
  // Shared by pointer because the dialer must be copyable, while the connection can only be moved.
  struct once {
    std::atomic<int> counter{0};
    std::unique_ptr<netconn::Conn> conn;
  };
  auto held = std::make_shared<once>();
  held->conn = std::move(*conn);
  std::vector<buildengine::client::ClientOptPtr> all{buildengine::client::WithContextDialer(
      [held](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<netconn::Conn>> {
        // Only the first dial sees the counter go from 0 to 1 and gets the connection. A later one
        // gets ErrClosed, as the connection has been given away and is not replaced.
        if (held->counter.fetch_add(1) + 1 == 1) return std::move(held->conn);
        return base::ErrClosed;
      }),
      buildengine::client::WithTracerDelegate(&buildengine::util::tracing::DefaultExporter())};
  all.insert(all.end(), opts.begin(), opts.end());
  // The address is empty because the dialer ignores it.
  auto c = buildengine::client::New(ctx, "", all);
  if (!c.ok()) return c.error();
  return BuildClient(std::move(*c));
}

// Answers without asking the container; only loading into the engine's store depends on a setting,
// the "default-load" option.
std::map<Feature, bool> containerDriver::Features(const base::Context&) {
  return {{OCIExporter, true}, {NorvakExporter, true}, {CacheExport, true},
          {MultiPlatform, true}, {DirectPush, true},  {NorvakLoad, defaultLoad}};
}

base::Result<std::string> containerDriver::HostGatewayIP(const base::Context&) {
  return base::Error::New("host-gateway is not supported by the norvak-container driver");
}

// Finds the credentials for an image's registry and encodes them for the pull request. Without a
// credential source the result is an empty string, not an error.
base::Result<std::string> RegistryAuthForRef(std::string_view ref, driver::Auth* auth) {
  if (auth == nullptr) return std::string();
  auto named = engineclient::reference::ParseNormalizedNamed(ref);
  if (!named.ok()) return named.error();
  auto tagged = engineclient::reference::TagNameOnly(*named);
  std::string host = tagged.Domain;
  // Credentials for the default registry are looked up under this key instead of its domain; a
  // reference that names another registry uses that registry's domain as it is.
  if (host == engineclient::reference::DefaultDomain) host = "https://index.norvak.io/v1/";
  auto [ac, err] = auth->GetAuthConfig(host);
  if (err) return err;
  return engineclient::api::types::registry::EncodeAuthConfig(ac);
}

}  // namespace norvak::buildplugin::driver::norvakcontainer
