// The pause service: freezes the VM's workload cgroups so that an idle VM uses no processor
// time, and thaws them on request. Requests arrive over HTTP (POST "/pause", "/unpause");
// the moves are reported on the event stream "/pause/events".
//
// At most one request waits while another runs. Requests for the same action that wait
// together are carried out once and answered together; a waiting request replaced by one
// for the other action is answered that it was replaced (409), never as if it had run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/conn.h"

namespace norvak::osmason::init::procd {

enum class Action : uint8_t { Pause = 0, Unpause = 1 };

// "replaced by a later request for the other action before it ran".
extern const base::Error ErrReplaced;

// The host's lock of its engine API proxy, held while the VM freezes.
class ProxyLock {
 public:
  virtual ~ProxyLock() = default;
  virtual base::Error LockProxy(const base::Context& ctx, base::Duration timeout) = 0;
  virtual base::Error UnlockProxy(const base::Context& ctx) = 0;
};

// The freezer flavour and the folders it works on.
struct Freezer {
  int version = 2;
  std::string root;    // the cgroup whose descendants are frozen
  std::string paused;  // root + "/procd-paused"
  // Where the processes "in the / cgroup" sit: the root itself with v2; with v1 the top of the
  // freezer hierarchy, since nothing but procd's own groups lies in its subgroup.
  std::string top;
  std::string File() const { return version == 2 ? "cgroup.freeze" : "freezer.state"; }
  std::string FreezeValue() const { return version == 2 ? "1" : "FROZEN"; }
  std::string ThawValue() const { return version == 2 ? "0" : "THAWED"; }
  base::Error Write(const std::string& dir, const std::string& state) const;
};

// Looks at cgroup_fs (normally "/sys/fs/cgroup"): v2 at its top, or mixed with v1 at "unified";
// with v1 alone creates the subgroup freezer/norvak/<distro> (distro empty: "norvak-desktop").
base::Result<Freezer> DetectCgroups(const std::string& cgroup_fs, const std::string& distro);

// The folders of cgroups that hold the process: its own and each of their ancestors below
// the freezer's root, read from proc_self_cgroup (the text of /proc/self/cgroup).
std::vector<std::string> OwnCgroups(const Freezer& f, const std::string& cgroup_fs, const std::string& proc_self_cgroup);

// The requests waiting to be carried out: at most one batch, of one action. One taker at a
// time carries them out, started by the waker when a batch comes while none is busy, and idle
// again once Take finds nothing: no thread waits for requests that come a few times a run.
class Requests {
 public:
  // Called, outside the lock, when a batch comes and no taker is busy; the taker it starts calls
  // Take until it gets nothing. Set before the first Add.
  void SetWaker(std::function<void()> wake) { wake_ = std::move(wake); }
  using Reply = std::shared_ptr<base::Channel<base::Error>>;
  struct Batch {
    Action action;
    base::Context ctx;  // the first request's
    std::vector<Reply> replies;
  };
  // Adds a request; a waiting batch of the other action is answered ErrReplaced and
  // dropped. Nothing once stopped.
  Reply Add(Action a, const base::Context& ctx);
  // The next batch, for the busy taker; nothing when none waits, and the taker is idle then.
  std::optional<Batch> Take();
  void Stop();

 private:
  std::function<void()> wake_;
  std::mutex m_;
  std::optional<Batch> pending_;
  bool busy_ = false;
  bool stopped_ = false;
};

struct Config {
  bool PauseRootProcesses = true;
  std::shared_ptr<ProxyLock> Backend;
  std::string CgroupFS = "/sys/fs/cgroup";
  std::string ProcFS = "/proc";
  std::string Distro;  // WSL_DISTRO_NAME
};

class Procd {
 public:
  explicit Procd(Config c);
  ~Procd();
  // Serves the listener until ctx ends, then thaws everything it froze.
  base::Error Run(const base::Context& ctx, netconn::SocketListener& listener);
  // The same served from the event loop, holding no thread while no request runs: returns at
  // once, and calls finish with what Run would return once all is thawed. This Procd and the
  // listener live until then.
  void Start(const base::Context& ctx, netconn::SocketListener& listener, std::function<void(base::Error)> finish);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace norvak::osmason::init::procd
