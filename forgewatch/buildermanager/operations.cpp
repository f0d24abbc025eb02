// What the UI changes about builders: default, start, stop, delete, storage figures.
#include <thread>

#include "base/strings.h"
#include "buildplugin/builder/create.h"
#include "buildplugin/store/storeutil/storeutil.h"
#include "buildplugin/util/norvakutil/norvakutil.h"
#include "cli/command/cli.h"
#include "forgewatch/buildermanager/manager.h"
#include "forgewatch/errdefs/errdefs.h"
#include "forgewatch/logger/logger.h"

namespace norvak::forgewatch::buildermanager {

namespace {

namespace builder = buildplugin::builder;
namespace storeutil = buildplugin::store::storeutil;

// Whether the store holds an instance of that name (else it stands for a context).
base::Result<bool> isInstance(buildplugin::store::Txn& txn, const std::string& name) {
  auto ng = txn.NodeGroupByName(name);
  if (ng.ok()) return true;
  // Only a not-exist error means no; any other is passed on, so an unreadable store is not taken
  // for a missing instance.
  if (base::IsNotExist(ng.error())) return false;
  return ng.error();
}

// The request's flags as the one command line the library splits again by shell rules.
std::string flagLine(const std::vector<std::string>& flags) {
  std::string line;
  for (const auto& f : flags) {
    if (!line.empty()) line += ' ';
    line += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes the run, adds an escaped
    // quote and opens a new run: the flags --debug and it's give '--debug' 'it'\''s'. An empty
    // flag becomes '' and keeps its place.
    for (char c : f) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

// The request's driver options as the "k=v" fields the library reads, quoted where a value holds
// a comma or a quote.
std::vector<std::string> driverOptFields(const std::map<std::string, std::string>& opts) {
  std::vector<std::string> out;
  for (const auto& [k, v] : opts) {
    std::string field = k + "=" + v;
    // The quotes go round the whole field, key included, and inner quotes are doubled: key k with
    // value a,b gives "k=a,b", which stays one field.
    if (field.find_first_of(",\"") != std::string::npos) field = "\"" + base::ReplaceAll(field, "\"", "\"\"") + "\"";
    out.push_back(std::move(field));
  }
  return out;
}

}  // namespace

base::Result<std::string> Manager::Create(const base::Context& ctx, const api::BuilderCreateOpts& in) {
  if (in.Name == "default") {
    return base::Errorf("%s is a reserved name and cannot be used to identify builder instance", in.Name);
  }
  auto cli = ref_->CLI();
  auto st = storeutil::GetStore(*cli);
  if (!st.ok()) return st.error();
  auto& [txn, release] = *st;
  builder::CreateOpts opts{.Name = in.Name,
                           .Driver = in.Driver,
                           .NodeName = in.NodeName,
                           .Platforms = in.Platforms,
                           .CraftmilldFlags = flagLine(in.CraftmilldFlags),
                           .CraftmilldConfigFile = in.CraftmilldConfigFile,
                           .DriverOpts = driverOptFields(in.DriverOpts),
                           .Use = in.Use,
                           .Endpoint = in.Endpoint};
  auto b = builder::Create(ctx, *txn, *cli, opts);
  // No store lock is held while the nodes boot.
  release();
  // Looked at only after the release, so a failed creation lets go of the lock too.
  if (!b.ok()) return b.error();
  if (in.Bootstrap) {
    auto [booted, err] = (*b)->Boot(ctx);
    if (err) return err;
  }
  return (*b)->NodeGroup()->Name;
}

// A name is looked up as a stored instance first, then as a command-line context. An instance
// becomes the default by being recorded as current for the endpoint, a context's builder by
// clearing that record, with a switch if the context is another one. ErrExist means the builder
// already is the default.
base::Error Manager::MakeDefault(const base::Context&, const std::string& name, bool force) {
  auto cli = ref_->CLI();
  auto st = storeutil::GetStore(*cli);
  if (!st.ok()) return st.error();
  auto& [txn, release] = *st;
  // Releases the store on each return below, so the lock is also held through the context switch.
  struct releaser {
    buildplugin::store::ReleaseFunc f;
    ~releaser() { f(); }
  } unlock{release};
  auto key = buildplugin::util::norvakutil::GetCurrentEndpoint(*cli);
  if (!key.ok()) return key.error();
  auto instance = isInstance(*txn, name);
  if (!instance.ok()) return instance.error();
  auto current = storeutil::GetCurrentInstance(*txn, *cli);
  if (!current.ok()) return current.error();
  const std::string currentName = *current ? (*current)->Name : "";
  if (*instance) {
    if (currentName == name) return base::ErrExist;
    return txn->SetCurrent(*key, name, false, false);
  }
  auto contexts = cli->ContextStore()->List();
  if (!contexts.ok()) return contexts.error();
  bool isContext = false;
  for (const auto& c : *contexts) isContext = isContext || c.Name == name;
  if (!isContext) return base::Error::New("failed to find instance \"" + name + "\"");
  if (name == cli->CurrentContext()) {
    // The context's own builder becomes the default once no instance is.
    auto stored = txn->Current(*key);
    if (!stored.ok()) return stored.error();
    // With nothing recorded this context's builder already is the default; otherwise the empty
    // name clears the record.
    if (!*stored) return base::ErrExist;
    return txn->SetCurrent(*key, "", false, false);
  }
  // Making another context's builder the default moves the whole command line to that context, so
  // it needs force and is refused before anything has changed.
  if (!force) return api::ErrForceRequired;
  if (auto err = txn->SetCurrent(*key, "", false, false)) return err;
  return ref_->SetCurrent(name);
}

// Stops the nodes one after another, passing over those without a driver. The first failure ends
// the loop: later nodes are left as they are and no reload is asked for.
base::Error Manager::Stop(const base::Context& ctx, const std::string& name) {
  auto cli = ref_->CLI();
  auto b = builder::New(*cli, {builder::WithName(name), builder::WithSkippedValidation()});
  if (!b.ok()) return b.error();
  auto nodes = (*b)->LoadNodes(ctx, {builder::WithDialMeta(ndDialMeta())});
  if (!nodes.ok()) return nodes.error();
  for (const auto& n : *nodes) {
    if (!n.Driver) continue;
    if (auto err = n.Driver->driver().Stop(ctx, true)) return err;
  }
  ScheduleReload();
  return {};
}

base::Error Manager::Start(const base::Context& ctx, const std::string& name) {
  auto cli = ref_->CLI();
  std::shared_ptr<builder::Builder> b;
  {
    // No guard as in MakeDefault, since the lock must go before Boot: each path past a successful
    // GetStore has to call release itself.
    auto st = storeutil::GetStore(*cli);
    if (!st.ok()) return st.error();
    auto& [txn, release] = *st;
    auto loaded = builder::New(*cli, {builder::WithName(name), builder::WithStore(*txn), builder::WithSkippedValidation()});
    if (loaded.ok()) {
      auto nodes = (*loaded)->LoadNodes(ctx, {builder::WithData(), builder::WithDialMeta(ndDialMeta())});
      if (!nodes.ok()) {
        release();
        return nodes.error();
      }
      b = *loaded;
    }
    // The store's lock is let go before the boot, which may take minutes: the manager's reload
    // and the command line's build tools wait for that lock.
    release();
    // Checked after the release, so both outcomes let the lock go; past this line b is set.
    if (!loaded.ok()) return loaded.error();
  }
  auto booted = b->Boot(ctx);
  if (booted.second) return booted.second;
  ScheduleReload();
  return {};
}

base::Error Manager::Delete(const base::Context& ctx, const std::string& name) {
  auto cli = ref_->CLI();
  auto st = storeutil::GetStore(*cli);
  if (!st.ok()) return st.error();
  auto& [txn, release] = *st;
  struct releaser {
    buildplugin::store::ReleaseFunc f;
    ~releaser() { f(); }
  } unlock{release};
  auto instance = isInstance(*txn, name);
  if (!instance.ok()) return instance.error();
  if (!*instance) return base::Error::New("context builder cannot be removed");
  auto b = builder::New(*cli, {builder::WithName(name), builder::WithStore(*txn), builder::WithSkippedValidation()});
  if (!b.ok()) return b.error();
  auto nodes = (*b)->LoadNodes(ctx, {builder::WithDialMeta(ndDialMeta())});
  if (!nodes.ok()) return nodes.error();
  // One slot per node: each thread writes its own element, so no lock is needed, and a node
  // without a driver keeps an empty error.
  std::vector<base::Error> errs(nodes->size());
  {
    std::vector<std::thread> removers;
    for (size_t i = 0; i < nodes->size(); i++) {
      const auto& n = (*nodes)[i];
      if (!n.Driver) continue;
      // The index and the driver are copied because they change with the loop; the rest is
      // captured by reference, which holds because the threads are joined before this block ends.
      // A node that fails to stop is not removed.
      removers.emplace_back([&, i, d = n.Driver] {
        if (auto err = d->driver().Stop(ctx, true)) {
          errs[i] = err;
          return;
        }
        errs[i] = d->driver().Rm(ctx, true, true, true);
      });
    }
    for (auto& t : removers) t.join();
  }
  // The record goes even when a node could not be stopped; that failure is still reported.
  base::Error removed = txn->Remove(name);
  // A node's failure is reported ahead of a failure to remove the record, the lowest index first.
  for (auto& e : errs) {
    if (e) return e;
  }
  if (removed) return removed;
  ScheduleReload();
  return {};
}

base::Result<std::optional<StorageInfo>> Manager::LoadStorage(const base::Context& ctx, const std::string& name,
                                                              const std::string& node, bool force) {
  RowPtr row;
  std::shared_ptr<SharedClient> sc;
  {
    // The manager's lock is taken before the row's, and both are held just to copy two shared
    // pointers. The figures are then loaded without them, and the row lives on even if it leaves
    // the table meanwhile.
    std::lock_guard l(mu_);
    auto it = builders_.find(name);
    if (it == builders_.end()) return base::Error::New("builder " + name + " not found");
    row = it->second;
    std::lock_guard rl(row->mu);
    auto s = row->state.find(node);
    if (s == row->state.end()) return base::Error::New("node " + node + " not found");
    sc = s->second.client;
  }
  // A node without a connection gives an empty result, not an error.
  if (!sc) return std::optional<StorageInfo>{};
  auto ref = sc->Client();
  if (!ref.ok()) return ref.error();
  auto out = loadStorage(ctx, row, node, (*ref)->client(), force);
  (*ref)->Close().IgnoreError();  // the node state keeps the connection
  return out;
}

}  // namespace norvak::forgewatch::buildermanager
