// Test engines: a real engine API service (podman's compatible service) on a temporary socket,
// and a fixture engine of our own that answers canned replies and records the requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::engineclient::enginetest {

// Whether the real engine can be tried on this machine (its program is installed).
bool Available();

// How an engine keeps its images and containers. vfs copies each image per container and
// mounts nothing, which keeps parallel engines and their folders' removal simple; overlay is what
// the product's engine runs on, for measurements that must see its costs.
enum class Storage { kVfs, kOverlay };

// Whether overlay storage works under the temporary folder: the kernel has it, and the folder is
// not itself on an overlay (the engine refuses overlay over overlay).
bool OverlayAvailable();

struct Options {
  Storage storage = Storage::kVfs;
};

class Engine {
 public:
  // A fresh service with its own storage, run state and socket under a temporary folder.
  // The error carries the service's output when it does not come up.
  static base::Result<std::unique_ptr<Engine>> Start(Options options = {});
  // Stops the service and removes what it made.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // "unix://<socket>".
  std::string Host() const { return "unix://" + socket_; }
  const std::string& Socket() const { return socket_; }
  const std::string& Dir() const { return dir_; }
  Storage storage() const { return storage_; }
  // The engine's temporary files (an image upload's copy among them) go here rather than to
  // the machine's /var/tmp, so that they leave with the folder even when the engine drops them.
  std::string ScratchDir() const { return dir_ + "/scratch"; }
  // The service's process, for tests that make it fail.
  pid_t Pid() const;

  // The engine's command line on the same storage; its standard output.
  base::Result<std::string> Run(std::vector<std::string> args);
  // A tiny image made offline from busybox (/bin/sh and /bin/busybox), tagged `ref`.
  base::Result<std::string> ImportBusybox(const std::string& ref = "localhost/busybox:latest");
  // What the engine's command line needs to work on this service's storage, for programs that
  // run it themselves: its arguments before the command, and its environment.
  std::vector<std::string> GlobalArgs() const;
  std::vector<std::string> Env() const;
  // An executable script at path that runs the engine's command line on this storage, for
  // programs that run it by name. It sets only the engine's own variables: a caller's
  // environment holds texts no shell could read back as words (make passes
  // "MAKEOVERRIDES=${-*-command-variables-*-}"), and the script inherits it as it is.
  base::Error WriteCommandLine(const std::string& path) const;

 private:
  Engine() = default;
  void Stop();

  std::string dir_;
  std::string socket_;
  Storage storage_ = Storage::kVfs;
  int lock_fd_ = -1;
  // Exclusive on the folder's owner lock while the engine runs: a folder whose lock is free
  // was left by a test that was killed, and the next engine to start removes it.
  int owner_fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> service_;
  std::string output_;
};

// An engine of our own on a Unix socket in a temporary folder.
class FixtureEngine {
 public:
  static base::Result<std::unique_ptr<FixtureEngine>> Start(httpclient::httptest::Handler handler);
  ~FixtureEngine();
  std::string Host() const;
  std::vector<httpclient::httptest::RecordedRequest> Requests() const { return server_->Requests(); }
  httpclient::httptest::Server& server() { return *server_; }

 private:
  FixtureEngine() = default;
  std::string dir_;
  std::unique_ptr<httpclient::httptest::Server> server_;
};

}  // namespace norvak::engineclient::enginetest
