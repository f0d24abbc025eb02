// Debian's nginx serving a folder on a free loopback port for tests: real range answers for
// resumed downloads, and an access log of each request's range and status.
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/testmain/wait.h"
#include "platform/conn.h"

namespace norvak::corehost::update::testing {

// Runs one private nginx process for the lifetime of the object. Start picks a port, writes a
// configuration into `dir`, launches nginx and returns once a connection succeeds; the destructor
// ends the process. Log, pid and temporary files stay under `dir`, so instances with different
// folders do not disturb each other.
class Nginx {
 public:
  // Serves `root`; its state lives in `dir`.
  static base::Result<std::unique_ptr<Nginx>> Start(const std::string& root, const std::string& dir) {
    base::Error last;
    // Another process may take the port between the probe's release and nginx's bind, so a failed
    // start is tried again with a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto probe = platform::ListenTCP("127.0.0.1:0");
      if (!probe.ok()) return probe.error();
      const std::string addr = (*probe)->Address();
      // The probe has to let go of the port before nginx can listen on it.
      probe->reset();
      std::unique_ptr<Nginx> n(new Nginx());
      n->addr_ = addr;
      n->log_ = dir + "/access.log";
      std::filesystem::create_directories(dir + "/tmp");
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before nginx starts. With daemon and master process off, nginx is a single foreground
      // process and Pid() is the one to kill.
      std::ofstream(dir + "/nginx.conf")
          << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
          << "events {}\nhttp {\n  log_format r '$request_method $uri $status \"$http_range\"';\n"
          << "  access_log " << n->log_ << " r;\n  client_body_temp_path " << dir << "/tmp;\n"
          << "  proxy_temp_path " << dir << "/tmp;\n  fastcgi_temp_path " << dir << "/tmp;\n"
          << "  uwsgi_temp_path " << dir << "/tmp;\n  scgi_temp_path " << dir << "/tmp;\n"
          << "  server {\n    listen " << addr << ";\n    root " << root << ";\n  }\n}\n";
      n->cmd_ = std::make_unique<base::Command>("nginx", std::vector<std::string>{"-p", dir, "-c", dir + "/nginx.conf", "-e",
                                                                                  dir + "/error.log"});
      // Takes nginx down even when the test dies without running the destructor.
      n->cmd_->ParentDeathSignal = SIGKILL;
      if (auto err = n->cmd_->Start()) return err;
      const bool up = testmain::WaitUntil(
          [&] {
            // Signal 0 only asks whether the process exists. If it is gone, waiting out the 30
            // seconds is pointless, and the second dial below tells this case from success.
            if (n->cmd_->Pid() > 0 && ::kill(n->cmd_->Pid(), 0) != 0) return true;
            auto c = platform::DialTCP(base::Context::Background(), addr);
            return c.ok();
          },
          std::chrono::seconds(30));
      if (up && platform::DialTCP(base::Context::Background(), addr).ok()) return n;
      last = base::Errorf("nginx did not serve on %s", addr);
    }
    return last;
  }
  ~Nginx() {
    if (cmd_ && cmd_->Pid() > 0) {
      ::kill(cmd_->Pid(), SIGKILL);
      // Reaps the killed process, so no zombie is left.
      cmd_->Wait().IgnoreError();
    }
  }
  std::string URL() const { return "http://" + addr_; }
  // "GET /Installer.exe 206 "bytes=100-"" lines, oldest first.
  std::vector<std::string> AccessLog() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  Nginx() = default;
  std::string addr_, log_;
  std::unique_ptr<base::Command> cmd_;
};

}  // namespace norvak::corehost::update::testing
