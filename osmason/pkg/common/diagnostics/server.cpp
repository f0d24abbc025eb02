/*
 * Answers three requests: one triggers a set of sysrq keys, one gathers diagnostics into an
 * archive and streams it back, one pings hosts and looks up names. Request input goes through
 * parseTimeout or parseHostNetworkInfo before the work starts, and a bad value is answered as a
 * bad request. The gatherers from vmGatherers are handed one shared TarWriter, whose mutex keeps
 * its entries from mixing. NewServer ties the handlers to a shared Deps, and RunServer runs the
 * result on a listener.
 */
#include "osmason/pkg/common/diagnostics/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/atoi.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/diagkit/gather/gather.h"
#include "common/pkg/diagkit/gather/system.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::common::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

logger::ComponentLogger Log() { return logger::Component("diagnostics"); }

// The length limit counts a closing dot, which is then taken off, so "host.example." passes.
// Labels hold 1 to 63 letters, digits or inner hyphens: "my_host" and "-c5" are refused.
bool hostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  for (const auto& label : base::Split(s, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // isalnum is undefined for negative values, which a plain char may hold.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
  }
  return true;
}

bool ipAddress(const std::string& s) {
  in6_addr buf{};
  return inet_pton(AF_INET, s.c_str(), &buf) == 1 || inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

// A failed key is logged and the remaining ones are still tried, so the returned error is empty in
// either case.
base::Error flush(platform::kernel::Kernel& k) {
  for (const char* key : {"d", "m", "p", "q", "w"}) {
    if (base::Error err = k.TriggerSysrq(key[0])) Log().Warnf("while triggering sysrq %s: %v", key, err);
  }
  return {};
}

base::Error fping(const Settings& s, const HostNetworkInfo& info) {
  // "--" ends fping's options, so nothing from the request is read as one.
  std::vector<std::string> args{"-c1", "-t500", "--"};
  args.insert(args.end(), info.IPs.begin(), info.IPs.end());
  base::Command c("fping", args);
  c.Stdout = base::Stdio::Null();
  c.Stderr = base::Stdio::Null();
  if (base::Error err = c.Run()) return base::Wrap(err, "failed to ping host");
  for (const std::string& name : {s.registryHost, s.hostInternalName}) {
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, nullptr, &found);
    if (found) ::freeaddrinfo(found);
    if (rc != 0) return base::Wrap(base::Errorf("lookup %s: %s", name, ::gai_strerror(rc)), "failed to lookup " + name);
  }
  return {};
}

// Gathers into a temporary file first and streams it afterwards, so a failure up to then can still
// be returned as an error. The gathering gets the timeout less 10 seconds: 60 leaves 50.
// parseTimeout refuses values under 10, so the difference is not negative.
base::Error diagnostics(ipc::Session& s, const Settings& settings) {
  const std::string raw = s.QueryParam("timeout");
  auto timeout = parseTimeout(raw);
  if (!timeout.ok()) return s.BadRequest(timeout.error());
  // Not the request's: the gathering runs to its end even when the caller has gone.
  auto [gctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(*timeout - 10));
  base::ScopedCancel release(cancel);
  std::string dir = (fs::temp_directory_path() / "diagnosticsXXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    return base::Wrap(base::PathErrno("mkdtemp", dir, errno), "error creating temp dir");
  }
  // Made once the directory exists, so each return from here on removes it together with the
  // archive. The error_code form reports a failed removal without throwing from the destructor.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{dir};
  std::string path = dir + "/diagnosticsXXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::Wrap(base::PathErrno("open", path, errno), "error creating temp file on diagnostic request");
  auto writer = std::make_shared<TarWriter>(fd, "");
  vmGatherers(settings).Gather(gctx, writer);
  gather::LogWrite(*writer, "diagnosticsd.log");
  if (base::Error err = writer->Close()) {
    ::close(fd);
    return base::Wrap(err, "error closing archive writer");
  }
  // A write error may surface as late as close, so the result is checked before the file is
  // reopened and sent.
  if (::close(fd) != 0) return base::Wrap(base::PathErrno("close", path, errno), "error closing file");
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathErrno("open", path, errno);
  base::Error sent = s.Stream([in](char* buf, size_t n) -> base::Result<size_t> {
    const ssize_t got = ::read(in, buf, n);
    if (got < 0) return base::Errno(errno);
    if (got == 0) return base::ErrEOF;
    return static_cast<size_t>(got);
  });
  ::close(in);
  return sent;
}

}  // namespace

// Entries after the first error or after Close are dropped: a failed write may leave the archive
// cut off in the middle of an entry, and a gatherer that still holds the writer must not write
// once the descriptor is closed.
void TarWriter::WriteString(std::string_view content, std::string_view name) {
  std::string clean = diagkit::store::rewritePath(prefix_.empty() ? std::string(name) : prefix_ + "/" + std::string(name));
  std::lock_guard lock(m_);
  if (closed_ || err_) return;
  const int64_t now = base::UnixNano(base::Now()) / 1000000000;
  if (base::Error err = tar_.WriteHeader({.name = clean, .size = static_cast<int64_t>(content.size()), .mtime = now})) {
    err_ = err;
    Log().Warn("tar: Writing header ", err);
    return;
  }
  if (base::Error err = tar_.Write(content)) {
    err_ = err;
    Log().Warn("tar: Writing content ", err);
  }
}

// A second call does not close the archive again. An earlier write error is returned in place of
// the one from tar_.Close, as it came first.
base::Error TarWriter::Close() {
  std::lock_guard lock(m_);
  if (closed_) return err_;
  closed_ = true;
  base::Error err = tar_.Close();
  return err_ ? err_ : err;
}

// Seconds from 10 to 86400 pass; 9 and 86401 do not.
base::Result<int64_t> parseTimeout(std::string_view raw) {
  auto n = base::Atoi(raw);
  if (!n.ok()) return base::Errorf("invalid timeout %q", raw);
  if (*n < 10) return base::Errorf("timeout %q too small", raw);
  // A day is longer than any caller waits; a larger one would overflow the deadline.
  if (*n > 86400) return base::Errorf("invalid timeout %q", raw);
  return static_cast<int64_t>(*n);
}

// One bad entry refuses the whole body. A missing or null list gives empty IPs and no error.
base::Result<HostNetworkInfo> parseHostNetworkInfo(std::string_view body) {
  base::json::Any doc;
  if (auto err = base::json::Unmarshal(body, doc)) return err;
  HostNetworkInfo info;
  if (!doc.is_object()) return base::Errorf("json: cannot unmarshal %s into Go value of type diagnostics.HostNetworkInfo", doc.type_name());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!base::EqualFold(it.key(), "ips") || it->is_null()) continue;
    if (!it->is_array()) return base::Errorf("json: cannot unmarshal %s into Go struct field HostNetworkInfo.ips of type []string", it->type_name());
    // Keys match without regard to case, so ips and IPS may both occur; the one visited later
    // replaces the list rather than adding to it.
    info.IPs.clear();
    for (const auto& v : *it) {
      if (!v.is_string()) return base::Errorf("json: cannot unmarshal %s into Go struct field HostNetworkInfo.ips of type string", v.type_name());
      info.IPs.push_back(v.get<std::string>());
    }
  }
  // Neither check lets through an empty string or one with a leading hyphen.
  for (const auto& ip : info.IPs) {
    if (!ipAddress(ip) && !hostName(ip)) return base::Errorf("%q is neither an IP address nor a host name", ip);
  }
  return info;
}

gather::Gatherers vmGatherers(const Settings& s) {
  gather::Gatherers list{std::make_shared<systemInfo>(s), std::make_shared<gather::ProcessGatherer>()};
  gather::Append(list, systemLinux(s));
  // Fresh for each request: a budget kept by the server would be spent for good after a few.
  gather::Append(list, networkLinux(s, std::make_shared<gather::sharedTimeout>(5s)));
  gather::Append(list, NorvakItems(s));
  gather::Append(list, desktopGatherers(s));
  list.push_back(gather::Cmd("lsof", "lsof"));
  list.push_back(std::make_shared<gather::File>("", s.root + "/etc/os-release"));
  return list;
}

base::Result<std::unique_ptr<ipc::Server>> NewServer(Deps deps) {
  auto server = ipc::NewServer("diagnosticsd", "diagnosticsd");
  // Each handler keeps a reference, so Deps lives as long as any of them and outlasts this
  // function.
  auto d = std::make_shared<Deps>(std::move(deps));
  server->POST("/flush", [d](ipc::Session& s) -> base::Error {
    if (d->kernel) flush(*d->kernel).IgnoreError();  // each trigger that fails is logged; the flush goes on
    return s.OK();
  });
  server->GET("/diagnostics", [d](ipc::Session& s) { return diagnostics(s, d->settings); });
  server->POST("/check-network-connectivity", [d](ipc::Session& s) -> base::Error {
    // Bad input is answered as the caller's error, a failed ping or lookup as a server error, so
    // the caller can tell them apart.
    auto info = parseHostNetworkInfo(s.Context().Body());
    if (!info.ok()) return s.BadRequest(info.error());
    if (base::Error err = fping(d->settings, *info)) return s.InternalError(err);
    return s.OK();
  });
  return server;
}

base::Error RunServer(const base::Context& ctx, netconn::SocketListener& listener, Deps deps) {
  auto server = NewServer(deps);
  if (!server.ok()) return server.error();
  return (*server)->Run(ctx, listener);
}

}  // namespace norvak::osmason::common::diagnostics
