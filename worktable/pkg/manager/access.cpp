// Looking into an environment: its log, an editor on one of its containers, its folder.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/system/editors/deveditors.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/events/events.h"
#include "worktable/pkg/manager/helpers.h"
#include "worktable/pkg/manager/manager_internal.h"
#include "worktable/pkg/shellout/shellout.h"
#include "worktable/pkg/storeevents/storeevents.h"

namespace norvak::worktable::manager {

namespace ct = engineclient::api::types::container;
namespace fs = std::filesystem;

namespace {

// Changes to the log are found by polling: the file may not exist yet, and it is replaced when
// the environment is created again under the same name.
constexpr std::chrono::milliseconds kLogPoll{200};

// The log's folder in a container: the code folder joined with the record's sub-folder.
std::string containerFolder(const devenvs::DevEnv& env) {
  // With a sub-folder of "/app" or "app" the result is the same, the code folder followed by
  // "/app", because one leading slash is trimmed before the join. An empty sub-folder gives the
  // code folder itself.
  std::string folder(devenvs::kCodeFolder);
  if (!env.SubDirectory.empty()) folder += "/" + std::string(base::TrimPrefix(env.SubDirectory, "/"));
  return folder;
}

// Reads the lines added to one file since the last call, following a replaced or cut file
// from its start again.
class follower {
 public:
  explicit follower(std::string path) : path_(std::move(path)) {}

  // Complete lines read now; an unfinished last line waits for its end.
  std::vector<std::string> poll() {
    std::vector<std::string> lines;
    struct stat st {};
    // A file that isn't there yet is no error: the call gives no lines and leaves the position
    // alone, so a later call can pick the file up.
    if (::stat(path_.c_str(), &st) != 0) return lines;
    // A new inode means the file was replaced, and a size below the offset that it was cut: after
    // 500 bytes read, a file of 120 starts over at 0. The half line kept from the old contents
    // goes too, or it would be glued to the first new line.
    if (st.st_ino != inode_ || static_cast<uint64_t>(st.st_size) < offset_) {
      inode_ = st.st_ino;
      offset_ = 0;
      pending_.clear();
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) return lines;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The offset counts the bytes of an unfinished line as well; they wait in pending_ and are not
    // read from the file again.
    offset_ += chunk.size();
    pending_ += chunk;
    size_t start = 0;
    // With "a\nb\nc" pending, the loop yields "a" and "b" and ends with start at 4, so the erase
    // below leaves "c" for the next call.
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.emplace_back(base::Trim(pending_.substr(start, nl - start), "\r\n"));
    }
    pending_.erase(0, start);
    return lines;
  }

 private:
  std::string path_;
  // Zero until a file has been seen, so the first successful stat normally takes the same path as
  // a replaced file.
  ino_t inode_ = 0;
  uint64_t offset_ = 0;
  std::string pending_;
};

}  // namespace

// Sends the log from its beginning and then what is added to it, until the context ends, which
// counts as success. A failed send ends the call with that error.
base::Error manager::Logs(const base::Context& ctx, progress::Progress& stream, const std::string& id) {
  auto env = get(id);
  if (!env) return env.error();
  analytics::SetDevEnv(ctx, *env);
  // The path is built once from the name the environment has now; the follower copes with the file
  // at that path coming, going or being replaced.
  follower f((fs::path(p_.store->Path()) / env->Name / store::kLogFile).string());
  const std::string eventID = devenvs::ID{id}.String();
  for (;;) {
    for (const auto& line : f.poll()) {
      events::Event e{eventID, storeevents::kStatusLogging, line, env->Name};
      if (base::Error err = stream.Send(e)) return err;
    }
    // Polling comes before waiting, so what the log already holds goes out without the first
    // delay.
    if (ctx.WaitFor(kLogPoll)) return {};
  }
}

base::Error manager::OpenIDE(const base::Context& ctx, const std::string& editor, const std::string& id,
                             const std::string& service) {
  auto env = get(id);
  if (!env) return env.error();
  // The event is optional: without one in the context the editor still opens, and nothing is
  // noted.
  if (auto event = analytics::CurrentEvent(ctx)) {
    analytics::SetDevEnv(ctx, *env);
    (*event)->Editor = editor;
  }
  auto found = ::norvak::system::editors::Get(editor);
  if (!found) {
    std::printf("Editor code name is %s\n", editor.c_str());
    std::fflush(stdout);
    // One editor stands in for another here: a request for "vscode" is met by "vscodeinsiders"
    // when the first isn't found. For other names the lookup isn't repeated and the error below is
    // returned.
    if (editor == "vscode") found = ::norvak::system::editors::Get("vscodeinsiders");
    if (!found) return base::Errorf("editor %s isn't supported at the moment", editor);
  }
  // An environment may have several containers, so the service name takes part in finding the one
  // to open.
  auto container = getContainerID(ctx, *env, service);
  if (!container) return container.error();
  return found->Start(ctx, *container, containerFolder(*env));
}

base::Error manager::afterCreateOpenIDE(const base::Context& ctx, const devenvs::DevEnv& env) {
  if (base::Error err = UpdateEnvStatus(env.ID.value, kStatusStarting, "Opening your IDE")) return err;
  auto list = containers(ctx, env);
  if (!list) return list.error();
  // No service was named by a user here, so the choice must be unambiguous: none or two containers
  // is an error, and exactly one goes on to the editor.
  if (list->size() != 1) return base::Error::New("can't automatically detect which container to open within the IDE");
  auto editor = ::norvak::system::editors::First();
  if (!editor) return editor.error();
  return editor->Start(ctx, list->front().ID, containerFolder(env));
}

base::Error manager::OpenFolder(const base::Context& ctx, const std::string& id) {
  auto env = get(id);
  if (!env) return env.error();
  analytics::SetDevEnv(ctx, *env);
  // An empty host folder means the code isn't in a folder of this machine, so there is nothing the
  // system could show.
  if (env->HostDir.empty()) return base::Error::New("can't open non-local environments");
  auto folder = env->ProjectPathHost();
  if (!folder) return folder.error();
  // The system's handler for whatever a path or address names.
  base::Command open(ctx, "rundll32", {"url.dll,FileProtocolHandler", *folder});
  return open.Run();
}

base::Error manager::Configure(const base::Context& ctx, const std::string& id) {
  auto env = get(id);
  if (!env) return env.error();
  analytics::SetDevEnv(ctx, *env);
  const std::string image = "debian:stable-slim";
  if (base::Error err = pullImage(ctx, image)) return err;
  ct::Config config;
  config.Image = image;
  // The container has no work of its own; an endless sleep keeps it running so that the editor has
  // something to attach to.
  config.Entrypoint = engineclient::api::types::strslice::StrSlice{"sleep", "infinity"};
  config.Labels = devenvs::SliceToLabelMap(env->Labels);
  ct::HostConfig host;
  host.AutoRemove = true;
  // The environment's source is mounted as its own containers have it, so the folder passed to the
  // editor below exists here too.
  host.Mounts = std::vector<engineclient::api::types::mount::Mount>{env->SourceMount()};
  auto created = p_.client->ContainerCreate(ctx, &config, &host, nullptr, nullptr, "");
  if (!created) return created.error();
  // The editor is given a container that already runs, so the start has to come before it.
  if (base::Error err = p_.client->ContainerStart(ctx, created->ID, ct::StartOptions{})) return err;
  auto editor = ::norvak::system::editors::First();
  if (!editor) return editor.error();
  return editor->Start(ctx, created->ID, containerFolder(*env));
}

base::Error manager::RenameContainer(const base::Context& ctx, const std::string& oldName,
                                     const std::string& newName) {
  // The rename goes through the command line program; its output is dropped and just its failure
  // is passed on.
  auto out = shellout::ExecWithContextInDir(ctx, "", "norvak", {"rename", oldName, newName});
  if (!out) return out.error();
  return {};
}

}  // namespace norvak::worktable::manager
