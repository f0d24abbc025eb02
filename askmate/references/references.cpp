#include "askmate/references/references.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "askmate/references/structure.h"
#include "askmate/secretscan/secretscan.h"
#include "base/channel.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/task.h"
#include "cli/command/cli.h"
#include "cli/context/norvak/endpoint.h"
#include "cli/flags/options.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/client/client.h"
#include "platform/beneath.h"
#include "platform/fd.h"

namespace norvak::askmate::references {

namespace {

constexpr std::string_view kListing = "!listing";
constexpr std::string_view kUsedPorts = "!used_ports";

// Runs work on a task of its own and answers with its result or, should the context end
// first, the context's error at once; the work stops at its next check and its late result
// is dropped.
template <typename T>
base::Result<T> untilDone(const base::Context& ctx, std::string name,
                          std::function<base::Result<T>(const base::Context&)> work) {
  auto done = std::make_shared<base::Channel<base::Result<T>>>(1);
  base::ProcessTasks().Go(std::move(name), [done, work = std::move(work), ctx](const base::Context&) {
    // The buffer holds the one result; a caller that left no longer reads it.
    done->TrySend(work(ctx));
  });
  auto r = done->Recv(ctx);
  if (!r) return ctx.Err();
  return std::move(*r);
}

base::Result<std::string> listing(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::PathErrno("open", dir, errno);
  std::vector<std::pair<std::string, bool>> names;  // name, directory
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string n(de->d_name);
    if (n == "." || n == "..") continue;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    names.emplace_back(std::move(n), isDir);
    errno = 0;
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return base::PathErrno("readdirent", dir, code);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& [n, isDir] : names) out += isDir ? n + "/\n" : n + "\n";
  return out;
}

// The file named relative to the working directory, opened beneath it: neither ".." nor a
// symbolic link (one in a cloned project, say, pointing at the user's keys) can take the open
// outside. A missing file, a directory or anything that is not a plain file is empty content.
base::Result<std::string> file(const std::string& workingDir, const std::string& name) {
  if (name.find("..") != std::string::npos) return ErrOutsideWorkingDirectory();
  std::string rel = name;
  rel.erase(0, rel.find_first_not_of('/'));  // joined to the working directory, as a path join does
  if (rel.empty()) return std::string();
  platform::Fd root(::open(workingDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return base::PathErrno("open", workingDir, errno);
  const std::string path = workingDir + "/" + rel;
  platform::Fd fd(platform::OpenBeneath(root.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    switch (errno) {
      case EXDEV:
        return ErrOutsideWorkingDirectory();
      case ENOENT:
      case ENOTDIR:
      case ELOOP:
        return std::string();
      default:
        return base::PathErrno("open", path, errno);
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  std::string content;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrno("read", path, errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  if (scanSecrets(name, content)) return ErrFoundSecrets();
  return content;
}

base::Result<engineclient::client::ClientPtr> newNorvakClient(const base::Context& ctx) {
  auto c = cli::command::NewNorvakCli();
  if (!c.ok()) return c.error();
  (*c)->baseCtx = ctx;
  if (auto err = (*c)->Initialize(cli::flags::ClientOptions{})) return err;
  auto contexts = (*c)->ContextStore()->List();
  if (!contexts.ok()) return contexts.error();
  std::string host;
  for (const auto& m : *contexts) {
    if (m.Name != (*c)->CurrentContext()) continue;
    auto ep = cli::context::norvak::EndpointFromContext(m);
    if (ep.ok()) host = ep->Host;
    break;
  }
  // The current context's host wins over one from the environment.
  return engineclient::client::NewClientWithOpts({engineclient::client::FromEnv(), engineclient::client::WithHost(host)});
}

base::Result<std::string> usedPorts(const base::Context& ctx) {
  auto client = newNorvakClient(ctx);
  if (!client.ok()) return client.error();
  auto list = (*client)->ContainerList(ctx, engineclient::api::types::container::ListOptions{});
  (*client)->Close().IgnoreError();  // only idle connections are released
  if (!list.ok()) return list.error();
  std::set<std::string> ports;  // sorted as text
  for (const auto& c : *list) {
    if (!c.Ports) continue;
    for (const auto& p : *c.Ports) ports.insert(std::to_string(p.PublicPort));
  }
  return base::Join(std::vector<std::string>(ports.begin(), ports.end()), ", ");
}

base::Result<ContentAndLabel> fetch(const base::Context& ctx, const std::string& workingDir, const std::string& ref) {
  base::Result<std::string> content = std::string();
  if (ref == kListing) {
    content = listing(workingDir);
  } else if (ref == kUsedPorts) {
    content = usedPorts(ctx);
  } else if (ref.starts_with('!')) {
    return ErrUnknownCommand();
  } else {
    content = file(workingDir, ref);
  }
  if (!content.ok()) return content.error();
  return ContentAndLabel{std::move(*content), Label(ref)};
}

}  // namespace

const base::Error& ErrFoundSecrets() {
  static const base::NoDestructor<base::Error> err(base::Error::New("found secrets"));
  return *err;
}

const base::Error& ErrUnknownCommand() {
  static const base::NoDestructor<base::Error> err(base::Error::New("unknown command"));
  return *err;
}

const base::Error& ErrOutsideWorkingDirectory() {
  static const base::NoDestructor<base::Error> err(base::Error::New("file must be in the current directory"));
  return *err;
}

std::string Label(std::string_view reference) {
  if (reference == kListing) return "the listing of current directory";
  if (reference == kUsedPorts) return "the ports used by Norvak";
  if (reference.starts_with('!')) return "unknown command";
  return std::string(reference);
}

bool scanSecrets(std::string_view name, std::string_view content) {
  return secretscan::Scanner::Default().HasSecrets(name, content);
}

base::Result<std::string> FetchProjectStructure(const base::Context& ctx, const std::string& root, int maxDepth,
                                                int maxFiles) {
  return untilDone<std::string>(ctx, "project structure", [root, maxDepth, maxFiles](const base::Context& c) {
    return fetchProjectStructure(c, root, maxDepth, maxFiles);
  });
}

base::Result<ContentAndLabel> Fetch(const base::Context& ctx, const std::string& workingDir,
                                    const std::string& reference) {
  return untilDone<ContentAndLabel>(ctx, "reference", [workingDir, reference](const base::Context& c) {
    return fetch(c, workingDir, reference);
  });
}

}  // namespace norvak::askmate::references
