#include "osmason/pkg/init/procd/procd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/channel.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/strings.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::procd {

const base::Error ErrReplaced = base::Error::New("replaced by a later request for the other action before it ran");

namespace {

namespace fs = std::filesystem;

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("procd"));
  return *log;
}

base::Error WriteFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  ssize_t n = ::write(fd, data.data(), data.size());
  int saved = errno;
  ::close(fd);
  if (n < 0) return base::PathErrno("write", path, saved);
  return {};
}

base::Error MkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("error creating cgroup at `%s`", dir);
  ::chmod(dir.c_str(), 0755);
  return {};
}

// Every folder below root (root first), in lexical order, depth first.
void Walk(const std::string& dir, std::vector<std::string>& out) {
  out.push_back(dir);
  std::vector<std::string> children;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) children.push_back(it->path().string());
  }
  if (ec) Log().Warnf("unable to walk into cgroup %s: %v", dir, base::Error::New(ec.message()));
  std::sort(children.begin(), children.end());
  for (const auto& c : children) Walk(c, out);
}

base::Result<std::vector<int>> Processes(const std::string& procs_file) {
  std::ifstream in(procs_file);
  if (!in) return base::Errorf("reading %q", procs_file);
  std::vector<int> out;
  std::string line;
  while (std::getline(in, line)) {
    char* end = nullptr;
    long v = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || *end != '\0') continue;  // "parsing PID": skipped
    out.push_back(static_cast<int>(v));
  }
  return out;
}

base::Error AddProcess(const std::string& procs_file, int pid) {
  if (WriteFile(procs_file, std::to_string(pid))) return base::Errorf("writing pid %d to %s", pid, procs_file);
  return {};
}

std::string MessageFromError(const std::string& verb, const base::Error& err) {
  if (!err) return base::Sprintf("Got nil error %s Norvak Desktop", verb);
  return base::Sprintf("Got an error %s Norvak Desktop: %v", verb, err);
}

}  // namespace

base::Error Freezer::Write(const std::string& dir, const std::string& state) const {
  std::string path = dir + "/" + File();
  auto err = WriteFile(path, state);
  if (err && !base::IsNotExist(err)) return base::Wrap(err, base::Sprintf("writing `%s` to `%s`", state, path));
  return err;
}

base::Result<Freezer> DetectCgroups(const std::string& cgroup_fs, const std::string& distro) {
  Freezer f;
  struct stat st {};
  // With the hierarchies mixed, the engine's runtime makes each container's cgroup in the
  // unified one as well, while the freezer's subgroup below holds nothing but ours: only the
  // unified tree's freeze reaches the workload.
  const bool pure = ::stat((cgroup_fs + "/cgroup.controllers").c_str(), &st) == 0;
  const std::string unified = cgroup_fs + "/unified";
  if (pure || ::stat((unified + "/cgroup.controllers").c_str(), &st) == 0) {
    f.version = 2;
    f.root = pure ? cgroup_fs : unified;
    f.top = f.root;
    Log().Info("cgroupv2 detected in " + f.root);
  } else {
    f.version = 1;
    f.root = cgroup_fs + "/freezer";
    f.top = f.root;
    Log().Info("cgroupv1 detected in " + f.root);
    f.root += "/norvak/" + (distro.empty() ? std::string("norvak-desktop") : distro);
    if (auto err = MkdirAll(f.root)) return err;
    Log().Info("subgroup " + f.root);
  }
  f.paused = f.root + "/procd-paused";
  return f;
}

std::vector<std::string> OwnCgroups(const Freezer& f, const std::string& cgroup_fs, const std::string& proc_self_cgroup) {
  std::vector<std::string> out;
  std::istringstream in(proc_self_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    auto a = line.find(':');
    auto b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    std::string mount;
    if (f.version == 2 && controllers.empty() && line.starts_with("0:")) {
      mount = f.root;
    } else if (f.version == 1) {
      for (const auto& c : base::Split(controllers, ",")) {
        if (c == "freezer") mount = cgroup_fs + "/freezer";
      }
    }
    if (mount.empty()) continue;
    std::string dir = path == "/" ? mount : mount + path;
    // The cgroup itself and every ancestor down from the freezer's root.
    while (dir.size() > f.root.size() && dir.starts_with(f.root + "/")) {
      out.push_back(dir);
      dir = dir.substr(0, dir.rfind('/'));
    }
  }
  return out;
}

Requests::Reply Requests::Add(Action a, const base::Context& ctx) {
  auto reply = std::make_shared<base::Channel<base::Error>>(1);
  std::lock_guard lock(m_);
  if (stopped_) return nullptr;
  if (pending_ && pending_->action == a) {
    pending_->replies.push_back(reply);
  } else {
    // The waiting batch never ran: its clients learn that, not a success.
    if (pending_) {
      for (auto& r : pending_->replies) r->TrySend(ErrReplaced);
    }
    pending_ = Batch{a, ctx, {reply}};
  }
  // Under the lock, so that a taker started here is known to whoever stops the queue; the idle
  // taker it may replace has left Take for good.
  if (!busy_ && wake_) {
    busy_ = true;
    wake_();
  }
  return reply;
}

std::optional<Requests::Batch> Requests::Take() {
  std::lock_guard lock(m_);
  std::optional<Batch> b;
  b.swap(pending_);
  if (!b) busy_ = false;
  return b;
}

void Requests::Stop() {
  std::lock_guard lock(m_);
  stopped_ = true;
}

struct Procd::State {
  Config cfg;
  Freezer f;
  std::vector<std::string> own;
  int self_pid = 0, self_ppid = 0;
  base::Channel<ipc::ipcstream::Event>* events = nullptr;

  Requests requests;

  std::set<int> stopped_kernel;
  std::set<std::string> frozen;

  void Event(const std::string& status, const std::string& content) {
    if (events) events->Send(ipc::ipcstream::NewEvent("pause", status, content)).IgnoreError();  // only at shutdown
  }
  bool IsOwn(const std::string& dir) const { return std::find(own.begin(), own.end(), dir) != own.end(); }

  base::Error UnpauseAll() {
    std::vector<std::string> dirs;
    Walk(f.root, dirs);
    std::vector<base::Error> errs;
    for (const auto& d : dirs) {
      if (d == f.root || d == f.paused) continue;
      Log().Infof("unfreezing cgroup %s", d);
      if (auto err = f.Write(d, f.ThawValue())) {
        if (base::IsNotExist(err)) {
          Log().Warnf("unable to unfreeze cgroup %s: %v", d, err);
        } else {
          errs.push_back(err);
        }
      }
    }
    return base::Join(errs);
  }

  base::Error PauseRoot() {
    Log().Info("pausing processes in the / cgroup");
    auto pids = Processes(f.top + "/cgroup.procs");
    if (!pids) return pids.error();
    std::vector<base::Error> errs;
    std::vector<int> kernel;
    for (int pid : *pids) {
      if (pid == 0 || pid == self_pid || pid == self_ppid || stopped_kernel.count(pid)) continue;
      std::error_code ec;
      auto exe = fs::read_symlink(cfg.ProcFS + "/" + std::to_string(pid) + "/exe", ec);
      if (ec == std::errc::no_such_file_or_directory) {
        kernel.push_back(pid);
        continue;
      }
      if (ec) {
        errs.push_back(base::Error::New(ec.message()));
        continue;
      }
      if (exe == "/init" || exe == "/usr/bin/netferry") continue;
      Log().Infof("adding process %d (%s) to %s cgroup", pid, exe.string(), "procd-paused");
      if (auto err = AddProcess(f.paused + "/cgroup.procs", pid)) errs.push_back(err);
    }
    for (int pid : kernel) {
      Log().Infof("sending SIGSTOP to kernel process %d", pid);
      if (::kill(pid, SIGSTOP) == 0 || errno == ESRCH) {
        stopped_kernel.insert(pid);
      } else {
        errs.push_back(base::Wrap(base::Errno(errno), base::Sprintf("failed to signal SIGSTOP to process with PID `%d`", pid)));
      }
    }
    return base::Join(errs);
  }

  base::Error Pause(const base::Context& ctx) {
    bool locked = false;
    if (cfg.Backend) {
      if (auto err = cfg.Backend->LockProxy(ctx, std::chrono::seconds(2))) {
        auto werr = base::Wrap(err, "error locking proxy");
        Log().Warn(werr.Message());
        Event("warning", MessageFromError("pausing", werr));
      } else {
        locked = true;
        Log().Info("proxy locked");
      }
    }
    Log().Info("pausing all cgroups");
    std::vector<std::string> dirs;
    Walk(f.root, dirs);
    std::vector<base::Error> errs;
    for (const auto& d : dirs) {
      // The services process never freezes a cgroup it sits in: it would stop itself.
      if (d == f.root || d == f.paused || frozen.count(d) || IsOwn(d)) continue;
      Log().Infof("freezing cgroup %s", d);
      if (auto err = f.Write(d, f.FreezeValue())) {
        if (base::IsNotExist(err)) {
          Log().Warnf("unable to freeze cgroup %s: %v", d, err);
        } else {
          errs.push_back(err);
        }
        continue;
      }
      frozen.insert(d);
    }
    if (cfg.PauseRootProcesses) {
      if (auto err = PauseRoot()) errs.push_back(err);
    } else {
      Log().Info("skipping pause of root processes");
    }
    auto err = base::Join(errs);
    if (err) {
      Log().Warnf("pause failed: %s", err);
    } else {
      Log().Info("pause successful");
    }
    if (locked) {
      if (auto uerr = cfg.Backend->UnlockProxy(ctx)) {
        auto werr = base::Wrap(uerr, "error unlocking proxy");
        Log().Warn(werr.Message());
        Event("warning", MessageFromError("pausing", werr));
      }
    }
    return err;
  }

  base::Error Unpause() {
    Log().Info("unpausing");
    std::vector<base::Error> errs;
    for (auto it = stopped_kernel.begin(); it != stopped_kernel.end();) {
      Log().Infof("sending CONT to kernel process %d", *it);
      if (::kill(*it, SIGCONT) == 0 || errno == ESRCH) {
        it = stopped_kernel.erase(it);
      } else {
        errs.push_back(base::Wrap(base::Errno(errno), base::Sprintf("failed to signal SIGCONT to process with PID `%d`", *it)));
        ++it;
      }
    }
    for (auto it = frozen.begin(); it != frozen.end();) {
      Log().Infof("unfreezing cgroup %s", *it);
      if (auto err = f.Write(*it, f.ThawValue())) {
        errs.push_back(err);
        ++it;
      } else {
        it = frozen.erase(it);
      }
    }
    auto pids = Processes(f.paused + "/cgroup.procs");
    if (!pids) return pids.error();
    for (int pid : *pids) {
      Log().Infof("moving pid back to / cgroup %d", pid);
      if (auto err = AddProcess(f.top + "/cgroup.procs", pid)) errs.push_back(err);
    }
    auto err = base::Join(errs);
    if (err) {
      Log().Warnf("unpause failed: %s", err);
    } else {
      Log().Info("unpause successful");
    }
    return err;
  }

  void Process(Requests::Batch p) {
    base::Error err;
    std::string verb;
    if (p.action == Action::Pause) {
      verb = "pausing";
      Event("pausing", "Norvak Desktop is pausing...");
      err = Pause(p.ctx);
      if (!err) Event("paused", "Norvak Desktop is paused");
    } else if (p.action == Action::Unpause) {
      verb = "resuming";
      Event("resuming", "Norvak Desktop is resuming...");
      err = Unpause();
      if (!err) Event("resumed", "Norvak Desktop is running");
    } else {
      verb = "prcessing pause request in";
      err = base::Errorf("unknown action requested `%v`", static_cast<int>(p.action));
    }
    if (err) Event("error", MessageFromError(verb, err));
    for (auto& r : p.replies) r->TrySend(err);
  }

  // The taker of the queue, on a worker of the pool while batches come.
  std::mutex taker_m;
  base::PoolJob taker;
  std::unique_ptr<ipc::Server> server;

  void StartTaker() {
    std::lock_guard lock(taker_m);
    taker = base::PoolJob("procd processing", [this] {
      while (auto b = requests.Take()) Process(std::move(*b));
    });
  }
  void JoinTaker() {
    base::PoolJob last;
    {
      std::lock_guard lock(taker_m);
      last = std::move(taker);
    }
    last.Join();
  }
};

Procd::Procd(Config c) : s_(std::make_unique<State>()) { s_->cfg = std::move(c); }
Procd::~Procd() = default;

base::Error Procd::Run(const base::Context& ctx, netconn::SocketListener& listener) {
  std::promise<base::Error> done;
  Start(ctx, listener, [&done](base::Error err) { done.set_value(std::move(err)); });
  return done.get_future().get();
}

void Procd::Start(const base::Context& ctx, netconn::SocketListener& listener, std::function<void(base::Error)> finish) {
  State& s = *s_;
  auto f = DetectCgroups(s.cfg.CgroupFS, s.cfg.Distro);
  if (!f) return finish(f.error());
  s.f = *f;
  {
    std::ifstream in(s.cfg.ProcFS + "/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    s.own = OwnCgroups(s.f, s.cfg.CgroupFS, text.str());
  }
  if (auto err = s.UnpauseAll()) return finish(err);
  if (::access(s.f.root.c_str(), F_OK) != 0) return finish(base::Errorf("error opening cgroup proc file at `%s`", s.f.root));
  if (auto err = MkdirAll(s.f.paused)) return finish(err);
  if (auto err = s.f.Write(s.f.paused, s.f.FreezeValue())) return finish(err);
  s.server = ipc::NewServer("procd", "procd");
  s.events = &ipc::ipcstream::PushEventsChan(*s.server, "/pause/events");
  s.self_pid = ::getpid();
  s.self_ppid = ::getppid();
  s.requests.SetWaker([&s] { s.StartTaker(); });

  auto [hctx, hcancel] = base::WithCancel(ctx);
  auto handle = [&s, hctx = hctx](Action a) {
    return [&s, hctx, a](ipc::Session& session) -> base::Error {
      base::Context req = session.RequestContext();
      auto [wait, cancel] = base::WithCancel(req);
      base::ScopedCancel release(cancel);
      auto stop = base::AfterFunc(hctx, cancel);
      auto reply = s.requests.Add(a, req);
      if (!reply) return session.RequestTimeout(hctx.Err() ? hctx.Err() : base::ErrCanceled);
      auto r = reply->Recv(wait);
      stop();
      if (!r) return session.RequestTimeout(hctx.Err() ? hctx.Err() : req.Err());
      if (base::Is(*r, ErrReplaced)) return ipc::Error(409, *r);
      if (*r) return session.InternalError(*r);
      return session.OK();
    };
  };
  s.server->POST("/pause", handle(Action::Pause));
  s.server->POST("/unpause", handle(Action::Unpause));
  s.server->Start(ctx, listener, {}, [&s, hcancel = hcancel, finish = std::move(finish)](base::Error err) {
    hcancel();
    // Leave the machine running: the last act is an unpause.
    auto reply = s.requests.Add(Action::Unpause, base::Context::Background());
    if (reply) {
      auto r = reply->Recv();
      if (r && *r) Log().Warn(base::Wrap(*r, "error unpausing before shutdown").Message());
    }
    s.requests.Stop();
    s.JoinTaker();
    s.events = nullptr;
    // The server goes once its shutdown, this callback, has returned; the owner may end this
    // Procd in finish.
    std::unique_ptr<ipc::Server> last = std::move(s.server);
    auto done = finish;
    done(std::move(err));
  });
}

}  // namespace norvak::osmason::init::procd
