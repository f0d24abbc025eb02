/*
 * Answers a client-side frontend's calls by turning each non-final Solve into a numbered folder
 * under the work directory, which the file calls then read and containers use as their root.
 * Results, containers and build endings live in maps shared between concurrent calls, so mu_
 * guards them, and it is let go before the slow work of pulling a folder or running a process. A
 * reference must come from Solve before a file call or NewContainer can use it, and ExecProcess
 * looks up what NewContainer stored. Return, or a final Solve, stores the build's status and wakes
 * WaitReturn, which may be called before or after that.
 */
#include "standins/craftmilld/gateway.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

namespace craftmilld {

namespace {

// The value sent under this key must equal the ref that the control service's Solve passes to
// WaitReturn, or that wait runs to its timeout. gRPC metadata keys are lowercase.
constexpr const char* kBuildIDHeader = "craftmill-controlapi-buildid";

// Apart from "return", which decides the shape of Solve's answer, these names are only announced
// by Ping and switch nothing on or off here.
const char* const kOwnCaps[] = {
    "solve.base", "solve.inlinereturn", "resolveimage", "resolveimage.resolvemode", "readfile", "return",
    "returnmap", "readdir", "statfile", "importcaches", "proto.refarray", "reference.output", "frontend.inputs",
    "gateway.solve.metadata", "gateway.exec", "gateway.exec.extrahosts", "gateway.exec.secretenv",
    "gateway.exec.signals", "frontend.caps", "gateway.solve.evaluate", "gateway.evaluate", "gateway.warnings",
    "reference.attestations", "source.metaresolver"};

// A missing header gives an empty string, so calls without a build id all fall under the build "".
// Metadata values are not NUL-terminated, hence the copy by explicit size.
std::string header(grpc::ServerContext* ctx, const char* name) {
  auto it = ctx->client_metadata().find(name);
  return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

fe::Stat statOf(const std::string& name, const struct stat& st, const std::string& link) {
  fe::Stat out;
  out.set_path(name);
  out.set_mode(st.st_mode);
  out.set_uid(st.st_uid);
  out.set_gid(st.st_gid);
  out.set_size(st.st_size);
  // Nanoseconds since the epoch: 1 s and 500 ns become 1000000500. The cast comes before the
  // multiplication so that the product is computed in 64 bits.
  out.set_modtime(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  out.set_linkname(link);
  return out;
}

// Names come without the "SIG" prefix: "TERM" is found, "SIGTERM" is not. Zero means unknown, and
// ExecProcess then sends nothing.
int signalNumber(const std::string& name) {
  static const std::map<std::string, int> table = {{"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT},
                                                   {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},
                                                   {"USR2", SIGUSR2}, {"WINCH", SIGWINCH}};
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// Loops because a pipe or terminal may take only part of the data in one write. An interrupted
// write is retried; any other failure drops the rest without telling the caller. It blocks while
// the reader is slow, and the stream's read loop waits with it.
void writeAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// One process of a container, with the tasks that carry its output to the stream.
struct process {
  pid_t pid = -1;
  int in = -1;      // standard input's writing end, or the terminal
  int master = -1;  // the terminal, when there is one
  // These must be joined before the process is destroyed, since destroying a joinable std::thread
  // terminates the program.
  std::vector<std::thread> tasks;
};

}  // namespace

Gateway::Gateway(GatewayHost host, std::vector<std::string> caps, std::string work)
    : host_(std::move(host)), caps_(std::move(caps)), work_(std::move(work)) {
  // An empty list means the defaults, so a gateway without "return" needs a non-empty list that
  // leaves it out.
  if (caps_.empty()) caps_.assign(std::begin(kOwnCaps), std::end(kOwnCaps));
}

// The stored status is not consumed: a build that has already returned is answered at once, and so
// is a second wait for it.
grpc::Status Gateway::WaitReturn(grpc::ServerContext* ctx, const std::string& buildID, std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!returns_.count(buildID)) {
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "the client went away");
    if (std::chrono::steady_clock::now() > until) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the build's frontend never returned");
    }
    // Waits in short slices because a cancelled call does not signal the condition variable; the
    // loop has to wake by itself to notice cancellation or the deadline. Either may therefore be
    // seen up to about 50 ms late.
    returned_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return returns_[buildID];
}

grpc::Status Gateway::Ping(grpc::ServerContext*, const fe::PingRequest*, fe::PongResponse* res) {
  for (const auto& c : caps_) {
    auto* cap = res->add_frontendapicaps();
    cap->set_id(c);
    cap->set_enabled(true);
  }
  return grpc::Status::OK;
}

// A final request only ends its build with OK and makes no result. Any other request gets a new
// folder, filled from the first local source in the graph, or left empty when the graph has none.
grpc::Status Gateway::Solve(grpc::ServerContext* ctx, const fe::SolveRequest* req, fe::SolveResponse* res) {
  const std::string build = header(ctx, kBuildIDHeader);
  std::map<std::string, std::string> fields = {{"build", build}, {"final", req->final() ? "true" : "false"},
                                               {"exporterAttr", req->exporterattr()}};
  for (const auto& [k, v] : req->frontendopt()) fields["opt." + k] = v;
  host_.record("GatewaySolve", fields);
  if (req->final()) {
    std::lock_guard lock(mu_);
    returns_[build] = grpc::Status::OK;
    returned_.notify_all();
    return grpc::Status::OK;
  }
  std::string id, dir;
  {
    std::lock_guard lock(mu_);
    // The counter is raised before use, so the first result is "r1" in work/r1. Identifiers are
    // never reused, even when the pull that follows fails.
    id = "r" + std::to_string(++next_);
    dir = work_ + "/" + id;
  }
  std::filesystem::create_directories(dir);
  for (const auto& bytes : req->definition().def()) {
    tavro::craftmill::v1::Op op;
    if (!op.ParseFromString(bytes) || op.source().identifier().rfind("local://", 0) != 0) continue;
    // Runs without mu_ because the pull can wait for seconds until the build's session appears,
    // and other calls must go on meanwhile.
    auto st = host_.pull(build, op.source().identifier().substr(8), dir);
    if (!st.ok()) return st;
    break;  // the first local source is the result
  }
  {
    std::lock_guard lock(mu_);
    // Registered only after the pull succeeded, so a reference never names a half-filled folder.
    results_[id] = dir;
  }
  // A gateway without Return answers as older engines did: the reference alone.
  if (std::find(caps_.begin(), caps_.end(), "return") == caps_.end()) {
    res->set_ref(id);
    return grpc::Status::OK;
  }
  auto* ref = res->mutable_result()->mutable_ref();
  ref->set_id(id);
  *ref->mutable_def() = req->definition();
  return grpc::Status::OK;
}

std::string Gateway::beneath(const std::string& ref, const std::string& path) {
  std::string root;
  {
    std::lock_guard lock(mu_);
    auto it = results_.find(ref);
    if (it == results_.end()) return "";
    root = it->second;
  }
  // The path is taken relative to the result even when it starts with a slash, and is normalized
  // first: "/a/../b" becomes "b", while "../b" keeps its ".." and is refused below.
  std::filesystem::path rel = std::filesystem::path(path).relative_path().lexically_normal();
  for (const auto& part : rel) {
    if (part == "..") return "";
  }
  std::error_code ec;
  // Resolves links, so one that points elsewhere is judged by its target. The weak form accepts a
  // path whose last parts do not exist; the caller's own open or lstat then reports the missing
  // file. The root is resolved too, since the work folder may itself lie behind a link and the
  // prefixes would not match.
  auto full = std::filesystem::weakly_canonical(std::filesystem::path(root) / rel, ec);
  auto canonRoot = std::filesystem::canonical(root, ec);
  if (ec || full.string().rfind(canonRoot.string(), 0) != 0) return "";
  return full.string();
}

grpc::Status Gateway::ReadFile(grpc::ServerContext*, const fe::ReadFileRequest* req, fe::ReadFileResponse* res) {
  const std::string path = beneath(req->ref(), req->filepath());
  if (path.empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no file " + req->filepath());
  std::ifstream in(path, std::ios::binary);
  if (!in) return grpc::Status(grpc::StatusCode::NOT_FOUND, "open " + req->filepath() + ": no such file or directory");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  if (req->has_range()) {
    // An offset past the end is clamped, because substr throws beyond the size. With 10 bytes of
    // data, offset 12 gives nothing, and offset 6 with length 10 gives the last 4 bytes. A range
    // of length 0 gives no data.
    const auto off = static_cast<size_t>(std::min<int64_t>(req->range().offset(), static_cast<int64_t>(data.size())));
    data = data.substr(off, static_cast<size_t>(req->range().length()));
  }
  res->set_data(std::move(data));
  return grpc::Status::OK;
}

grpc::Status Gateway::ReadDir(grpc::ServerContext*, const fe::ReadDirRequest* req, fe::ReadDirResponse* res) {
  const std::string path = beneath(req->ref(), req->dirpath());
  DIR* d = path.empty() ? nullptr : ::opendir(path.c_str());
  if (!d) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no folder " + req->dirpath());
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // The pattern is matched against the bare entry name, not the path. With no flags set, "*"
    // also matches names that start with a dot.
    if (!req->includepattern().empty() && ::fnmatch(req->includepattern().c_str(), n.c_str(), 0) != 0) continue;
    names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so sorting gives the client the same answer each time.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    struct stat st;
    // lstat describes a link itself, not its target. An entry that vanished since the listing is
    // left out and does not fail the call.
    if (::lstat((path + "/" + n).c_str(), &st) != 0) continue;
    *res->add_entries() = statOf(n, st, "");
  }
  return grpc::Status::OK;
}

grpc::Status Gateway::StatFile(grpc::ServerContext*, const fe::StatFileRequest* req, fe::StatFileResponse* res) {
  const std::string path = beneath(req->ref(), req->path());
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "stat " + req->path() + ": no such file or directory");
  }
  std::string link;
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) link.assign(buf, static_cast<size_t>(n));
  }
  *res->mutable_stat() = statOf(std::filesystem::path(req->path()).filename().string(), st, link);
  return grpc::Status::OK;
}

// Solve has already pulled the files by the time it hands out a reference, so nothing is left to
// compute and knowing the reference is enough.
grpc::Status Gateway::Evaluate(grpc::ServerContext*, const fe::EvaluateRequest* req, fe::EvaluateResponse*) {
  std::lock_guard lock(mu_);
  if (!results_.count(req->ref())) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no result " + req->ref());
  return grpc::Status::OK;
}

grpc::Status Gateway::Return(grpc::ServerContext* ctx, const fe::ReturnRequest* req, fe::ReturnResponse*) {
  const std::string build = header(ctx, kBuildIDHeader);
  std::map<std::string, std::string> fields = {{"build", build}};
  // An error with code 0 counts as success, here and in the status stored below.
  if (req->has_error() && req->error().code() != 0) {
    fields["error"] = req->error().message();
  } else if (req->result().has_ref()) {
    fields["ref"] = req->result().ref().id();
  } else if (req->result().has_refs()) {
    for (const auto& [name, r] : req->result().refs().refs()) fields["refs." + name] = r.id();
  }
  for (const auto& [k, v] : req->result().metadata()) fields["metadata." + k] = v;
  // Recorded before the waiter is woken, so the record of Return is written before the build's
  // Solve can end.
  host_.record("Return", fields);
  std::lock_guard lock(mu_);
  returns_[build] = req->has_error() && req->error().code() != 0
                        ? grpc::Status(static_cast<grpc::StatusCode>(req->error().code()), req->error().message())
                        : grpc::Status::OK;
  returned_.notify_all();
  return grpc::Status::OK;
}

grpc::Status Gateway::Warn(grpc::ServerContext* ctx, const fe::WarnRequest* req, fe::WarnResponse*) {
  host_.record("Warn", {{"build", header(ctx, kBuildIDHeader)}, {"digest", req->digest()}, {"short", req->short_()}});
  return grpc::Status::OK;
}

grpc::Status Gateway::NewContainer(grpc::ServerContext*, const fe::NewContainerRequest* req,
                                   fe::NewContainerResponse*) {
  std::lock_guard lock(mu_);
  for (const auto& m : req->mounts()) {
    // Only the root mount matters; others are ignored. If several name "/", the last one wins.
    if (m.dest() != "/") continue;
    auto it = results_.find(m.resultid());
    if (it == results_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no result " + m.resultid());
    // Stores the folder's path, not a copy: processes work directly in the result's files, and
    // containers made from the same result share them.
    containers_[req->containerid()] = it->second;
  }
  if (!containers_.count(req->containerid())) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a container needs a root mount");
  }
  return grpc::Status::OK;
}

grpc::Status Gateway::ReleaseContainer(grpc::ServerContext*, const fe::ReleaseContainerRequest* req,
                                       fe::ReleaseContainerResponse*) {
  std::lock_guard lock(mu_);
  // Forgets the container only; the result's folder stays, and processes already started are not
  // stopped.
  if (!containers_.erase(req->containerid())) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no container " + req->containerid());
  }
  return grpc::Status::OK;
}

// The calling thread reads the stream and handles input, resizes and signals, while each started
// process gets a task that sends its output and its end. For one process the client sees Started,
// then output, then Exit and Done. Several processes can share the stream, told apart by their
// process id.
grpc::Status Gateway::ExecProcess(grpc::ServerContext*,
                                  grpc::ServerReaderWriter<fe::ExecMessage, fe::ExecMessage>* stream) {
  std::mutex writeMu;
  auto send = [&](const fe::ExecMessage& m) {
    // gRPC allows one outstanding write per stream, and the read loop and all the output threads
    // write to this one.
    std::lock_guard lock(writeMu);
    stream->Write(m);
  };
  std::map<std::string, process> procs;
  fe::ExecMessage in;
  while (stream->Read(&in)) {
    const std::string id = in.processid();
    if (in.has_init()) {
      host_.record("ExecInit", {{"tty", in.init().tty() ? "true" : "false"}});
      std::string root;
      {
        std::lock_guard lock(mu_);
        auto it = containers_.find(in.init().containerid());
        if (it != containers_.end()) root = it->second;
      }
      const auto& meta = in.init().meta();
      std::vector<std::string> args(meta.args().begin(), meta.args().end());
      std::vector<std::string> env(meta.env().begin(), meta.env().end());
      std::vector<char*> argv, envp;
      // argv and envp point into args and env, which must not change from here on. They are built
      // before the fork because the child of a multithreaded process should do little more than
      // system calls before exec.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      // The root is applied only as the starting directory; there is no chroot, so absolute paths
      // in a process refer to the node's own file system.
      const std::string cwd = root + "/" + meta.cwd();
      std::set<uint32_t> fds(in.init().fds().begin(), in.init().fds().end());
      process p;
      // A descriptor left at -1 was not asked for, and the child gets /dev/null in its place.
      int out[2] = {-1, -1}, err[2] = {-1, -1}, inp[2] = {-1, -1};
      int slave = -1;
      if (in.init().tty()) {
        if (::openpty(&p.master, &slave, nullptr, nullptr, nullptr) != 0) continue;
        p.in = p.master;
      } else {
        // Close-on-exec keeps these ends out of other children, where a stray writing end would
        // hold back end of file. dup2 clears the flag on the child's own 0, 1 and 2.
        if (fds.count(0) && ::pipe2(inp, O_CLOEXEC) == 0) p.in = inp[1];
        if (fds.count(1)) (void)::pipe2(out, O_CLOEXEC);
        if (fds.count(2)) (void)::pipe2(err, O_CLOEXEC);
      }
      const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      p.pid = ::fork();
      if (p.pid == 0) {
        if (slave >= 0) {
          ::setsid();
          ::ioctl(slave, TIOCSCTTY, 0);
          ::dup2(slave, 0);
          ::dup2(slave, 1);
          ::dup2(slave, 2);
        } else {
          ::dup2(inp[0] >= 0 ? inp[0] : devnull, 0);
          ::dup2(out[1] >= 0 ? out[1] : devnull, 1);
          ::dup2(err[1] >= 0 ? err[1] : devnull, 2);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      ::close(devnull);
      // The parent must drop the child's ends, or the reads below would never see the output end.
      for (int fd : {slave, inp[0], out[1], err[1]}) {
        if (fd >= 0) ::close(fd);
      }
      fe::ExecMessage started;
      started.set_processid(id);
      started.mutable_started();
      // Sent before any reader starts, so no output can overtake it.
      send(started);
      // The output of each stream, then the end of the process once all of it is sent.
      auto pump = [&send, id](int fd, uint32_t to) {
        char buf[32 << 10];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          fe::ExecMessage m;
          m.set_processid(id);
          m.mutable_file()->set_fd(to);
          m.mutable_file()->set_data(buf, static_cast<size_t>(n));
          send(m);
        }
        ::close(fd);
      };
      std::vector<std::pair<int, uint32_t>> outputs;
      // A duplicate, because pump closes its descriptor at the end while the original still serves
      // input and resizes. A terminal merges both outputs, so everything arrives as descriptor 1.
      if (p.master >= 0) outputs.push_back({::dup(p.master), 1});
      if (out[0] >= 0) outputs.push_back({out[0], 1});
      if (err[0] >= 0) outputs.push_back({err[0], 2});
      // Captures send by reference, which holds because every task is joined before this call
      // returns; the pid is copied because p is moved away below.
      p.tasks.emplace_back([pump, outputs, pid = p.pid, &send, id, this] {
        std::vector<std::thread> readers;
        for (auto [fd, to] : outputs) readers.emplace_back(pump, fd, to);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Joining the readers first puts all output before Exit. A descendant that keeps the
        // output open therefore delays Exit even after the process itself has ended.
        for (auto& r : readers) r.join();
        // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137.
        const uint32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        host_.record("ExecExit", {{"code", std::to_string(code)}});
        fe::ExecMessage exit;
        exit.set_processid(id);
        exit.mutable_exit()->set_code(code);
        if (code != 0) {
          exit.mutable_exit()->mutable_error()->set_code(2);
          exit.mutable_exit()->mutable_error()->set_message("process exited with status " + std::to_string(code));
        }
        send(exit);
        fe::ExecMessage done;
        done.set_processid(id);
        done.mutable_done();
        send(done);
      });
      procs[id] = std::move(p);
      continue;
    }
    auto it = procs.find(id);
    // Messages for a process that was never started are dropped without an answer.
    if (it == procs.end()) continue;
    process& p = it->second;
    if (in.has_file()) {
      if (!in.file().data().empty() && p.in >= 0) writeAll(p.in, in.file().data());
      // A terminal is left open at end of input, since the same descriptor also serves resizes.
      if (in.file().eof() && p.in >= 0 && p.master < 0) {
        ::close(p.in);
        p.in = -1;
      }
      host_.record("ExecFile", {{"bytes", std::to_string(in.file().data().size())},
                                {"eof", in.file().eof() ? "true" : "false"}});
    } else if (in.has_resize()) {
      struct winsize ws = {};
      ws.ws_row = static_cast<unsigned short>(in.resize().rows());
      ws.ws_col = static_cast<unsigned short>(in.resize().cols());
      // Without a terminal the new size is only recorded.
      if (p.master >= 0) ::ioctl(p.master, TIOCSWINSZ, &ws);
      host_.record("ExecResize", {{"rows", std::to_string(ws.ws_row)}, {"cols", std::to_string(ws.ws_col)}});
    } else if (in.has_signal()) {
      host_.record("ExecSignal", {{"name", in.signal().name()}});
      if (int sig = signalNumber(in.signal().name())) ::kill(p.pid, sig);
    }
  }
  // The client went away: what still runs is stopped.
  for (auto& [_, p] : procs) {
    ::kill(p.pid, SIGKILL);
    // The kill comes first so that the wait in the task can finish. The tasks use send, its mutex
    // and the stream, so they must end before this function does.
    for (auto& t : p.tasks) t.join();
    // With a terminal, in and master are the same descriptor, which must be closed only once.
    if (p.in >= 0 && p.in != p.master) ::close(p.in);
    if (p.master >= 0) ::close(p.master);
  }
  return grpc::Status::OK;
}

}  // namespace craftmilld
