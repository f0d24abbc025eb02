#include "common/pkg/diagkit/gather/kinds.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/describe.h"
#include "base/json.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/socket/socket.h"
#include "platform/filepath.h"
#include "platform/wintools.h"

namespace norvak::diagkit::gather {

namespace planrecords {
struct PlanFile {
  std::string Prefix;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(PlanFile, (), (Prefix, Name))
NORVAK_TAGS(PlanFile, {"Prefix", R"(json:"prefix,omitempty")"}, {"Name", R"(json:"name")"})
struct PlanDirectory {
  std::string Prefix;
  std::string Root;
};
BOOST_DESCRIBE_STRUCT(PlanDirectory, (), (Prefix, Root))
NORVAK_TAGS(PlanDirectory, {"Prefix", R"(json:"prefix")"}, {"Root", R"(json:"root")"})
struct PlanDoc {
  std::vector<PlanFile> Files;
  std::vector<PlanDirectory> Directories;
};
BOOST_DESCRIBE_STRUCT(PlanDoc, (), (Files, Directories))
NORVAK_TAGS(PlanDoc, {"Files", R"(json:"files")"}, {"Directories", R"(json:"directories")"})
}  // namespace planrecords

namespace {

std::string ArgvText(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return "[" + base::Join(all, " ") + "]";
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErrno("open", path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::PathErrno("read", path, errno);
  return ss.str();
}

}  // namespace

// ---- commands ----

RunOutput runCommand(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     base::Duration limit, const std::string& name) {
  RunOutput out;
  auto [runCtx, cancel] = base::WithTimeout(ctx, limit.count() == 0 ? kDefaultCommandTimeout : limit);
  base::ScopedCancel release(cancel);
  Log().Infof("Executing: %s", ArgvText(program, args));
  auto host = platform::HostCommandFor(program, args);
  if (!host.ok()) {
    out.err = host.error();
  } else {
    base::Command c(runCtx, host->program, host->args);
    c.Stdout = base::Stdio::Capture(&out.stdout_);
    c.Stderr = base::Stdio::Capture(&out.stderr_);
    out.err = c.Run();
  }
  if (!out.err) return out;
  if (runCtx.IsDone()) {
    const std::string text = name + " -> " + runCtx.Err().Message();
    Log().Warn(text);
    out.stderr_ += text;
    out.err = runCtx.Err();
    return out;
  }
  Log("cmd").Warnln(ArgvText(program, args), out.err);
  return out;
}

std::shared_ptr<cmd> Cmd(std::string base, std::string program, std::vector<std::string> args) {
  return std::make_shared<cmd>(std::move(base), std::move(program), std::move(args));
}

std::shared_ptr<cmd> cmd::WithHook(std::function<std::string(std::string)> h) {
  hook = std::move(h);
  return shared_from_this();
}
std::shared_ptr<cmd> cmd::WithTimeout(base::Duration timeout) {
  Timeout = timeout;
  return shared_from_this();
}
std::shared_ptr<cmd> cmd::WithRetries(int retries) {
  Retries = retries;
  return shared_from_this();
}

std::string cmd::String() const {
  return platform::Base(Cmd) + " " + base::Join(Args, " ") + " (timeout " + base::FormatDuration(Timeout) + ")";
}

void cmd::Gather(const base::Context& ctx, ArchiveWriter& w) {
  std::vector<std::string> line{platform::Base(Cmd)};
  line.insert(line.end(), Args.begin(), Args.end());
  w.WriteString(base::Join(line, " "), Base + ".cmd.txt");
  RunOutput run;
  for (int i = 0; i <= Retries; ++i) {
    run = runCommand(ctx, Cmd, Args, Timeout, String());
    if (!run.err) break;
  }
  stdout_ = run.stdout_;
  if (!run.stdout_.empty()) {
    w.WriteString(hook ? hook(run.stdout_) : run.stdout_, base::Contains(Base, ".") ? Base : Base + ".txt");
  }
  if (!run.stderr_.empty()) w.WriteString(run.stderr_, Base + ".err.txt");
  if (run.err) w.WriteString(run.err.Message(), Base + ".err");
}

std::shared_ptr<script> Script(std::string base, std::string text) {
  return std::make_shared<script>(std::move(base), std::move(text));
}
std::shared_ptr<script> script::WithTimeout(base::Duration timeout) {
  Timeout = timeout;
  return shared_from_this();
}
std::string script::String() const { return Script + " (timeout " + base::FormatDuration(Timeout) + ")"; }

void script::Gather(const base::Context& ctx, ArchiveWriter& w) {
  cmd c(Base, "powershell", platform::PowerShellArgs(Script));
  c.Timeout = Timeout;
  c.Gather(ctx, w);
  stdout_ = c.stdout_;
}

base::Result<std::string> Pwsh(std::string_view text) {
  auto host = platform::HostCommandFor("powershell", platform::PowerShellArgs(text));
  if (!host.ok()) return host.error();
  base::Command c(host->program, host->args);
  auto [out, err] = c.Output();
  if (err) return err;
  return out;
}

// ---- files ----

std::string File::target() const { return platform::Join(Prefix, platform::Base(Name)); }

bool File::canInclude(const logger::ComponentLogger& log) const {
  struct stat st {};
  if (::stat(Name.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      log.Warnf("%s not included", Name);
    } else {
      log.Warnf("%s: %v", Name, base::PathErrno("stat", Name, errno));
    }
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    log.Warn("Can't tar directories: ", Name);
    return false;
  }
  return true;
}

void File::Gather(const base::Context&, ArchiveWriter& w) {
  const auto log = Log("file");
  if (!canInclude(log)) return;
  if (Name.ends_with(".vhdx")) {
    log.Info("Skipping: ", Name);
    return;
  }
  log.Info("Gathering: ", Name);
  auto content = ReadWholeFile(Name);
  if (!content.ok()) {
    log.Warnln(Name, content.error());
    return;
  }
  w.WriteString(content.value(), target());
}

void RedactedJSONFile::Gather(const base::Context&, ArchiveWriter& w) {
  const auto log = Log("redacted-json");
  if (!file_.canInclude(log)) return;
  auto content = ReadWholeFile(file_.Name);
  if (!content.ok()) {
    log.Warnln(file_.Name, content.error());
    return;
  }
  auto redacted = redactJSON(content.value(), Schema);
  if (!redacted.ok()) {
    log.Warnln(file_.Name, redacted.error());
    return;
  }
  log.Info("Gathering: ", file_.Name);
  w.WriteString(redacted.value(), file_.target());
}

bool isRedacted(const base::json::Any& value) {
  if (value.is_string()) return base::Contains(value.get_ref<const std::string&>(), "redacted");
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [](const base::json::Any& e) { return isRedacted(e); });
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (base::Contains(it.key(), "redacted") || isRedacted(it.value())) return true;
    }
  }
  return false;
}

base::Result<std::string> redactJSON(std::string_view content, std::string_view schemaText) {
  std::map<std::string, base::json::Any> schema;
  if (auto err = base::json::Unmarshal(schemaText, schema)) return err;
  std::map<std::string, base::json::Any> doc;
  if (auto err = base::json::Unmarshal(content, doc)) return err;
  std::map<std::string, base::json::Any> out;
  std::vector<std::string> unknown;
  for (auto& [key, value] : doc) {
    auto it = schema.find(key);
    if (it == schema.end()) {
      unknown.push_back(key);
      continue;
    }
    const base::json::Any& rule = it->second;
    if (rule.is_string() && isRedacted(rule)) {
      out[key] = "<REDACTED>";
    } else if (rule.is_array() && isRedacted(rule)) {
      // The schema's array says nothing of the data: the field's own element count is kept.
      out[key] = value.is_array() ? static_cast<double>(value.size()) : 0.0;
    } else if (rule.is_object() && isRedacted(rule)) {
      out[key] = base::json::Any::object({{"<REDACTED>", "<REDACTED>"}});
    } else {
      out[key] = std::move(value);
    }
  }
  if (!unknown.empty()) out["unknown_keys"] = unknown;
  return base::json::Marshal(out);
}

void Directory::Gather(const base::Context& ctx, ArchiveWriter& w) {
  char resolved[PATH_MAX];
  if (::realpath(Root.c_str(), resolved) == nullptr) return;
  const auto log = Log("directory");
  log.Info("Gathering: ", Root);
  DIR* d = ::opendir(resolved);
  if (d == nullptr) {
    log.Warnf("cannot read directory: %v", base::PathErrno("open", resolved, errno));
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    const std::string full = std::string(resolved) + "/" + n;
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) File(Prefix, std::string(resolved) + "/" + n).Gather(ctx, w);
}

std::string DirectoryList::String() const { return "ls " + base::Join(Directories, " "); }

void DirectoryList::Gather(const base::Context&, ArchiveWriter& w) {
  const auto log = Log("directorylist");
  std::vector<std::string> listings;
  for (const auto& dir : Directories) {
    char resolved[PATH_MAX];
    std::string abs = dir;
    if (dir.empty() || dir[0] != '/') {
      if (::getcwd(resolved, sizeof resolved) == nullptr) {
        listings.push_back(base::Sprintf("ERROR: %v\n", base::Errno(errno)));
        continue;
      }
      abs = platform::Join(resolved, dir);
    }
    const std::string command = base::Sprintf("Get-ChildItem -Recurse %q", abs);
    std::string listing = base::Sprintf("$ %q\n", command);
    std::string output;
    base::Error err;
    auto host = platform::HostCommandFor("powershell", platform::PowerShellArgs(command));
    if (!host.ok()) {
      err = host.error();
    } else {
      base::Command c(host->program, host->args);
      auto [combined, runErr] = c.CombinedOutput();
      output = combined;
      err = runErr;
    }
    if (err) {
      log.Warn(err);
      listing += base::Sprintf("ERROR: %v\n", err);
    }
    listings.push_back(listing + output);
  }
  w.WriteString(base::Join(listings, "\n\n"), Prefix);
}

// ---- HTTP ----

base::Duration sharedTimeout::Remaining() {
  std::lock_guard lock(mu_);
  return Timeout;
}
void sharedTimeout::Spend(base::Duration d) {
  std::lock_guard lock(mu_);
  Timeout -= d;
}

std::shared_ptr<httpclient::Transport> SocketTransport(std::string address, base::Duration dialLimit) {
  auto t = std::make_shared<httpclient::Transport>();
  t->DisableKeepAlives = true;
  t->DialContext = [address, dialLimit](const base::Context& ctx, const std::string&,
                                         const std::string&) -> base::Result<std::unique_ptr<netconn::Conn>> {
    base::Context dialCtx = ctx;
    base::CancelFunc cancel = [] {};
    if (dialLimit.count() > 0) std::tie(dialCtx, cancel) = base::WithTimeout(ctx, dialLimit);
    base::ScopedCancel release(cancel);
    auto conn = socket::DialUnixContext(dialCtx, address);
    if (!conn.ok()) return conn.error();
    return httpclient::NewSocketConn(std::move(conn).value());
  };
  return t;
}

std::optional<std::string> reindentJSON(std::string_view body) {
  base::json::Any value;
  try {
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto out = base::json::MarshalIndent(value, "", "  ");
  if (!out.ok()) return std::nullopt;
  return out.value();
}

void HTTPGET::Gather(const base::Context& ctx, ArchiveWriter& w) {
  const auto log = Log("http");
  log.Info("HTTP GET: ", Host, " ", Path);
  const auto start = base::Now();
  const base::Duration limit = Timeout ? Timeout->Remaining() : base::Duration(15s);
  auto [reqCtx, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel release(cancel);
  const std::string url = "http://" + Host + (Path.starts_with("/") ? "" : "/") + Path;
  base::Result<std::string> body = base::Error::New("no request");
  {
    auto req = httpclient::NewRequestWithContext(reqCtx, "GET", url);
    if (!req.ok()) {
      body = req.error();
    } else {
      httpclient::Client client{Transport};
      auto resp = client.Do(req.value());
      if (!resp.ok()) {
        body = resp.error();
      } else {
        body = httpclient::ReadAll(*resp.value()->Body);
        resp.value()->Body->Close().IgnoreError();
      }
    }
    if (!body.ok() && reqCtx.IsDone()) body = reqCtx.Err();
  }
  if (!body.ok()) {
    log.Warn(body.error().Message());
    w.WriteString(body.error().Message(), Base + ".err.log");
  } else {
    if (auto indented = reindentJSON(body.value())) w.WriteString(*indented, Base + ".json");
    w.WriteString(body.value(), Base + ".log");
  }
  if (Timeout) Timeout->Spend(base::Now() - start);
}

// ---- the VM's diagnostics ----

void UnixSock::Gather(const base::Context& ctx, ArchiveWriter& w) {
  const auto log = Log("unixsock");
  log.Infof("Getting Linux Diagnostics via a unix socket: %s", Path);
  const base::Duration limit = Timeout.count() == 0 ? base::Duration(30s) : Timeout;
  auto [reqCtx, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel release(cancel);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  auto req = httpclient::NewRequestWithContext(reqCtx, "GET", base::Sprintf("http://unix/diagnostics?timeout=%d", seconds));
  if (!req.ok()) {
    log.Warn("cannot make request: ", req.error());
    return;
  }
  httpclient::Client client{SocketTransport(Path)};
  auto resp = client.Do(req.value());
  if (!resp.ok()) {
    log.Warn("/diagnostics failed: ", resp.error());
    return;
  }
  auto& r = *resp.value();
  if (r.StatusCode < 200 || r.StatusCode > 299) {
    log.Warnf("unexpected status code %d: %s", r.StatusCode, r.Status);
    r.Body->Close().IgnoreError();
    return;
  }
  if (auto err = store::WriteTar(w, *r.Body, Prefix.empty() ? "vm" : Prefix)) log.Warn("ReTar failed: ", err);
  if (auto err = r.Body->Close()) log.Warnf("cannot close: %v", err);
}

void UnixSock::Trigger(const base::Context& ctx) {
  const auto log = Log("unixsock");
  log.Infof("Triggering Linux sysrq and log flushes via a unix socket: %s", Path);
  auto [reqCtx, cancel] = base::WithTimeout(ctx, 1s);
  base::ScopedCancel release(cancel);
  auto req = httpclient::NewRequestWithContext(reqCtx, "POST", "http://unix/flush");
  if (!req.ok()) {
    log.Warn("/flush failed: ", req.error());
    return;
  }
  httpclient::Client client{SocketTransport(Path)};
  auto resp = client.Do(req.value());
  if (!resp.ok()) {
    log.Warn("/flush failed: ", resp.error());
    return;
  }
  if (resp.value()->StatusCode < 200 || resp.value()->StatusCode > 299) {
    log.Warnf("unexpected status code %d: %s", resp.value()->StatusCode, resp.value()->Status);
  }
  if (auto err = resp.value()->Body->Close()) log.Warnf("cannot close: %v", err);
}

// ---- external programs ----

base::Result<Plan> parsePlan(std::string_view text) {
  planrecords::PlanDoc doc;
  if (auto err = base::json::Unmarshal(text, doc)) return err;
  Plan plan;
  for (auto& f : doc.Files) plan.files.emplace_back(f.Prefix, f.Name);
  for (auto& d : doc.Directories) plan.directories.emplace_back(d.Prefix, d.Root);
  return plan;
}

namespace {

constexpr size_t kPlanLimit = 1 << 20;

// Everything the pipe gives, keeping the first kPlanLimit bytes: the rest is read and
// dropped so that the program can finish.
base::Result<std::string> ReadBounded(base::PipeFile& pipe) {
  std::string kept;
  char buf[65536];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) return kept;
      return n.error();
    }
    if (n.value() == 0) return kept;
    const size_t room = kPlanLimit - kept.size();
    kept.append(buf, std::min(room, n.value()));
  }
}

}  // namespace

void ExternalGatherer::Gather(const base::Context& ctx, ArchiveWriter& w) {
  const auto log = Log("external").WithField("gatherer", name);
  auto prepare = [&]() -> base::Result<Plan> {
    base::Command c(ctx, gathererBin, gathererArgs);
    auto out = c.StdoutPipe();
    if (!out.ok()) return out.error().Wrap("creating stdout pipe");
    auto errPipe = c.StderrPipe();
    if (!errPipe.ok()) return errPipe.error().Wrap("creating stderr pipe");
    if (auto err = c.Start()) return err;
    base::Result<std::string> errText = std::string();
    base::Task errReader("external-stderr", [&] { errText = ReadBounded(*errPipe.value()); });
    auto outText = ReadBounded(*out.value());
    errReader.Join();
    std::vector<base::Error> failures;
    if (!errText.ok()) {
      failures.push_back(errText.error().Wrap("reading stderr"));
    } else if (!errText.value().empty()) {
      w.WriteString(errText.value(), platform::Join("meta", base::Sprintf("gatherer-%s.err.txt", name)));
    }
    if (!outText.ok()) {
      failures.push_back(outText.error().Wrap("reading stdout"));
    } else {
      if (outText.value().size() == kPlanLimit) log.Warnf("Gatherer plan was likely truncated (%d bytes)", kPlanLimit);
      w.WriteString(outText.value(), platform::Join("meta", base::Sprintf("gatherer-%s.out.txt", name)));
    }
    if (auto err = c.Wait()) failures.push_back(err);
    if (!failures.empty()) return base::Join(failures).Wrap("running process");
    if (outText.value().empty()) return base::Error::New("process did not write to stdout");
    auto plan = parsePlan(outText.value());
    if (!plan.ok()) {
      log.Infof("process stdout: %s", outText.value());
      return plan.error().Wrap("parsing plan");
    }
    return plan;
  };
  auto plan = prepare();
  if (!plan.ok()) {
    log.Warnf("Skipping: %v", plan.error());
    return;
  }
  if (plan->files.empty() && plan->directories.empty()) {
    log.Warn("Skipping: empty plan");
    return;
  }
  for (auto& f : plan->files) f.Gather(ctx, w);
  for (auto& d : plan->directories) d.Gather(ctx, w);
}

}  // namespace norvak::diagkit::gather
