/*
 * Opens synchronization endpoints by looking up a handler for the URL's protocol in a process-wide
 * table that starts with the local one. It also lets a .syncignore file in the alpha root add
 * ignore patterns. newSyncignoreAwareConnectHandler reads the file once and returns a connect
 * function that appends its patterns, together with the file's digest. A caller keeps that digest
 * and passes it to syncignoreChanged to learn whether the file has since changed.
 */
#include "sync/pkg/synchronization/connect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/synchronization/core/ignore/ignore.h"
#include "sync/pkg/synchronization/endpoint/local/local.h"
#include "sync/pkg/synchronization/hashing/xxh128/xxh128.h"

namespace norvak::sync::synchronization {
namespace {

// Local URLs are served by the local endpoint from process start; other protocols are
// entered by whoever can reach them.
class LocalProtocolHandler final : public ProtocolHandler {
 public:
  // The context and the prompter are unnamed because opening a local endpoint uses neither.
  base::Result<std::unique_ptr<endpoint::Endpoint>> Connect(const base::Context&, logging::Logger logger,
                                                            const url::URL& url, const std::string&,
                                                            const std::string& session, Version version,
                                                            const Configuration& configuration, bool alpha) override {
    // The table dispatches by protocol, so another URL here is a fault of the caller.
    if (url.kind() != ::url::Synchronization)
      base::ThrowPanic("non-synchronization URL dispatched to synchronization protocol handler");
    if (url.protocol() != ::url::Local) base::ThrowPanic("non-local URL dispatched to local protocol handler");
    // The endpoint is given the normalized path, not the text from the URL.
    auto root = filesystem::Normalize(url.path());
    if (!root.ok()) return base::Wrap(root.error(), "unable to normalize root path");
    auto e = endpoint::local::NewEndpoint(std::move(logger), *root, session, version, configuration, alpha);
    if (!e.ok()) return base::Wrap(e.error(), "unable to create local endpoint");
    return e;
  }
};

using Table = std::map<int, std::shared_ptr<ProtocolHandler>>;

// Built on first use, so registration during static initialization finds the table ready with its
// local entry. NoDestructor keeps it usable while other statics are torn down at exit.
Table& table() {
  static base::NoDestructor<Table> t(Table{{::url::Local, std::make_shared<LocalProtocolHandler>()}});
  return *t;
}

constexpr const char* kSyncignore = ".syncignore";

}  // namespace

// A second registration for a protocol replaces the first, the built-in local one included. The
// table has no lock, so register before connections are opened from other threads.
void RegisterProtocolHandler(url::Protocol protocol, std::shared_ptr<ProtocolHandler> handler) {
  table()[protocol] = std::move(handler);
}

// An unregistered protocol is an ordinary error, since it comes from the URL; a null handler is a
// programming mistake and panics.
base::Result<std::unique_ptr<endpoint::Endpoint>> connect(const base::Context& ctx, logging::Logger logger,
                                                          const url::URL& url, const std::string& prompter,
                                                          const std::string& session, Version version,
                                                          const Configuration& configuration, bool alpha) {
  auto it = table().find(url.protocol());
  if (it == table().end()) return base::Error::New("unknown protocol: " + ::url::Protocol_Name(url.protocol()));
  if (!it->second) base::ThrowPanic("nil protocol handler registered");
  auto e = it->second->Connect(ctx, std::move(logger), url, prompter, session, version, configuration, alpha);
  if (!e.ok()) return base::Wrap(e.error(), "unable to connect to endpoint");
  return e;
}

// A missing path or anything but a regular file gives empty contents and an empty digest, not an
// error. Other failures, such as denied permission, are returned.
base::Result<SyncignoreFile> readAndDigestSyncignoreIfFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the type check
  // below then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return SyncignoreFile{};
    return base::Wrap(base::PathErrno("open", path, errno), "unable to open path");
  }
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Queries the open descriptor and not the path, so the type checked belongs to the very file
  // that is read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Wrap(base::PathErrno("stat", path, errno), "unable to query file type");
  if (!S_ISREG(st.st_mode)) return SyncignoreFile{};
  SyncignoreFile f;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has taken no data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathErrno("read", path, errno);
    if (n == 0) break;
    f.contents.append(buf, static_cast<size_t>(n));
  }
  // Hashes exactly the bytes returned in contents, so patterns and digest describe the same
  // reading of the file.
  hashing::xxh128::Hasher hasher;
  hasher.WriteString(f.contents);
  std::vector<uint8_t> digest;
  hasher.Sum(digest);
  f.digest.assign(digest.begin(), digest.end());
  return f;
}

// The patterns are fixed here: later edits to the file do not reach the returned handler, and a
// new one must be made to pick them up.
base::Result<SyncignoreAwareHandler> newSyncignoreAwareConnectHandler(const std::string& alphaRoot) {
  auto file = readAndDigestSyncignoreIfFile((std::filesystem::path(alphaRoot) / kSyncignore).string());
  if (!file.ok()) return base::Wrap(file.error(), std::string("unable to read and digest ") + kSyncignore + " file");
  auto patterns = core::ignore::norvakignore::ReadAll(file->contents);
  if (!patterns.ok()) return base::Wrap(patterns.error(), std::string("unable to parse ") + kSyncignore);
  auto handler = [patterns = std::move(*patterns)](const base::Context& ctx, logging::Logger logger,
                                                   const url::URL& url, const std::string& prompter,
                                                   const std::string& session, Version version,
                                                   const Configuration& configuration, bool alpha) {
    // The caller's configuration is const and stays as it was. The file's patterns follow those
    // already configured, for whichever endpoint is being connected.
    Configuration copy = configuration;
    for (const auto& p : patterns) copy.add_ignores(p);
    return connect(ctx, std::move(logger), url, prompter, session, version, copy, alpha);
  };
  return SyncignoreAwareHandler{std::move(handler), std::move(file->digest)};
}

// Compares contents by digest, so rewriting the file with the same bytes is no change. Removing it
// is one, as the digest then becomes empty. A file that cannot be read gives an error, not true.
base::Result<bool> syncignoreChanged(const std::string& alphaRoot, const std::string& previousDigest) {
  auto file = readAndDigestSyncignoreIfFile((std::filesystem::path(alphaRoot) / kSyncignore).string());
  if (!file.ok()) return base::Wrap(file.error(), std::string("unable to read and digest ") + kSyncignore + " file");
  return file->digest != previousDigest;
}

}  // namespace norvak::sync::synchronization
