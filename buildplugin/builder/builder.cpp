/*
 * Resolves a builder's node group and turns it into nodes with drivers, status and worker data.
 * New takes the group from its options or from the store, and LoadNodes then finds the driver
 * factory and sets up the nodes, in parallel when there are several. Boot and Inactive work on
 * what the last LoadNodes left behind, so that has to run first, with data requested. A problem
 * with a single node is kept in its Err, while a problem that concerns the whole builder is
 * returned.
 */
#include "buildplugin/builder/builder.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "buildplugin/util/norvakutil/norvakutil.h"
#include "buildplugin/util/progress/progress.h"
#include "buildplugin/util/platformutil/platformutil.h"
#include "cli/command/cli.h"
#include "cli/config/configfile/configfile.h"

namespace norvak::buildplugin::builder {

namespace {

// The command-line configuration as the drivers' credentials source.
class configAuth : public driver::Auth {
 public:
  explicit configAuth(cli::config::configfile::ConfigFile* file) : file_(file) {}
  base::Partial<engineclient::api::types::registry::AuthConfig> GetAuthConfig(std::string_view host) override {
    // Without a configuration file the answer is an empty AuthConfig and no error, so callers go
    // on without credentials.
    if (file_ == nullptr) return std::pair{engineclient::api::types::registry::AuthConfig{}, base::Error()};
    return file_->GetAuthConfig(host);
  }

 private:
  // Borrowed, so the file has to outlive every driver that holds this object.
  cli::config::configfile::ConfigFile* file_;
};

// Writes to err only on failure, so callers pass in a fresh one. A missing context store counts as
// an empty listing, not as an error.
std::vector<cli::context::store::Metadata> listContexts(cli::command::Cli& cli, base::Error& err) {
  auto& contexts = cli.ContextStore();
  if (!contexts) return {};
  auto list = contexts->List();
  if (!list.ok()) {
    err = list.error();
    return {};
  }
  return std::move(*list);
}

}  // namespace

Option WithName(std::string name) {
  return [name = std::move(name)](builderOpts& o) { o.name = name; };
}
// Keeps only the address: txn has to stay alive while New uses it.
Option WithStore(store::Txn& txn) {
  return [&txn](builderOpts& o) { o.txn = &txn; };
}
Option WithSkippedValidation() {
  return [](builderOpts& o) { o.validate = false; };
}
LoadNodesOption WithData() {
  return [](loadNodesOptions& o) { o.data = true; };
}
LoadNodesOption WithDialMeta(driver::Headers dialMeta) {
  return [dialMeta = std::move(dialMeta)](loadNodesOptions& o) { o.dialMeta = dialMeta; };
}

base::Result<std::shared_ptr<Builder>> New(cli::command::Cli& cli, const std::vector<Option>& opts) {
  std::shared_ptr<Builder> b(new Builder());
  b->opts_.cli = &cli;
  // Applied in the given order, so a later option overrides an earlier one for the same field.
  for (const auto& o : opts) o(b->opts_);
  store::TxnPtr own;
  store::Txn* txn = b->opts_.txn;
  if (txn == nullptr) {
    auto s = store::storeutil::GetStore(cli);
    if (!s.ok()) return s.error();
    own = std::move(s->first);  // released when New returns, on every path
    txn = own.get();
  }
  // A group handed in directly wins over the name and saves a read of the store. Otherwise an
  // empty name means the current instance.
  if (b->opts_.ng) {
    b->ng_ = b->opts_.ng;
  } else {
    auto ng = b->opts_.name.empty() ? store::storeutil::GetCurrentInstance(*txn, cli)
                                    : store::storeutil::GetNodeGroup(*txn, cli, b->opts_.name);
    if (!ng.ok()) return ng.error();
    b->ng_ = *ng;
  }
  if (b->opts_.validate) {
    if (auto err = b->Validate()) return err;
  }
  return b;
}

// Concerns only groups that stand for a context. With the current context "default", a group
// "remote" fails if a context "remote" exists, and the message names the switch to make. A group
// whose context is not listed passes.
base::Error Builder::Validate() const {
  if (!ng_->NorvakContext) return {};
  base::Error err;
  auto contexts = listContexts(*opts_.cli, err);
  if (err) return err;
  const std::string current = opts_.cli->CurrentContext();
  for (const auto& c : contexts) {
    if (c.Name == ng_->Name && c.Name != current) {
      return base::Errorf("use `norvak --context=%s millctl` to switch to context %q", c.Name, c.Name);
    }
  }
  return {};
}

std::string Builder::ContextName() const {
  base::Error err;
  auto contexts = listContexts(*opts_.cli, err);
  // Also guards the access to Nodes[0] below. A failed listing gives the same empty answer as
  // having no matching context.
  if (err || ng_->Driver != "norvak" || ng_->Nodes.size() != 1) return "";
  for (const auto& c : contexts) {
    if (c.Name == ng_->Nodes[0].Endpoint) return c.Name;
  }
  return "";
}

// A node without DriverInfo counts as not running, so the answer is also true before LoadNodes and
// after a load without data.
bool Builder::Inactive() const {
  return std::none_of(nodes_.begin(), nodes_.end(), [](const Node& n) {
    return n.DriverInfo && n.DriverInfo->Status == driver::Status::Running;
  });
}

// The first call decides for good: its factory or its error is kept, and the ctx and dialMeta of
// later calls are ignored. The lock is held during the lookup, so concurrent callers wait for that
// one result.
base::Result<driver::FactoryPtr> Builder::Factory(const base::Context& ctx, const driver::Headers& dialMeta) {
  // A plain lock rather than a once-flag: completing a once-flag wakes its waiters with a system
  // call every time, once per builder of a listing.
  std::lock_guard lock(factoryMu_);
  if (!factoryLooked_) {
    factoryLooked_ = true;
    auto f = lookFactory(ctx, dialMeta);
    if (f.ok()) {
      factory_ = *f;
    } else {
      factoryErr_ = f.error();
    }
  }
  if (factoryErr_) return factoryErr_;
  return factory_;
}

base::Result<driver::FactoryPtr> Builder::lookFactory(const base::Context& ctx, const driver::Headers& dialMeta) {
  // A group that already names its driver needs no contact with a node.
  if (!ng_->Driver.empty()) return driver::GetFactory(ng_->Driver, true);
  const std::string ep = ng_->Nodes.empty() ? "" : ng_->Nodes[0].Endpoint;
  auto api = util::norvakutil::NewClientAPI(*opts_.cli, ep);
  if (!api.ok()) return api.error();
  // Pinged before a driver is chosen, so an unreachable endpoint is reported with the error of the
  // ping.
  if (auto [ping, pingErr] = (*api)->Ping(ctx); pingErr) return pingErr;
  auto f = driver::GetDefaultFactory(ctx, ep, *api, false, dialMeta);
  if (!f.ok()) return f.error();
  // Stored in the group, so later readers of the driver's name, such as ContextName, see the one
  // that was found.
  ng_->Driver = (*f)->Name();
  return f;
}

base::Partial<store::storeutil::Opt> Builder::ImageOpt() const {
  return store::storeutil::GetImageConfig(*opts_.cli, ng_.get());
}

base::Result<std::vector<Node>> Builder::LoadNodes(const base::Context& ctx, const std::vector<LoadNodesOption>& opts) {
  loadNodesOptions lno;
  for (const auto& o : opts) o(lno);
  // Returns each failure but keeps only the first in err_, so a repeated load does not replace the
  // original cause.
  auto fail = [&](base::Error err) -> base::Error {
    if (!err_) err_ = err;
    return err;
  };
  // After an expansion into dynamic nodes ng_->Nodes no longer holds the configured ones, so a
  // reload starts from the saved list instead of expanding the expanded nodes. It is a copy
  // because ng_->Nodes may be replaced below.
  const std::vector<store::Node> configured = configuredNodes_ ? *configuredNodes_ : ng_->Nodes;
  std::vector<Node> nodes(configured.size());
  // Blank nodes in the right number replace the previous result, so an early return below does not
  // leave stale nodes behind.
  nodes_.assign(nodes.size(), Node());
  auto factory = Factory(ctx, lno.dialMeta);
  if (!factory.ok()) return fail(factory.error());
  auto [imageOpt, imageErr] = ImageOpt();
  if (imageErr) return fail(imageErr);
  auto auth = std::make_shared<configAuth>(imageOpt.Auth);
  cli::command::Cli& cli = *opts_.cli;
  // The builder's context, the same for every node: the context of the builder's name, else the
  // current one (no contexts when they cannot be listed), and its metadata (none when unreadable).
  std::any builderContext;
  // Listed once for all nodes (or taken from the listing of builders in this transaction); a
  // failed listing is left to each node's own (and fails it).
  base::Error listErr;
  std::vector<cli::context::store::Metadata> listed;
  if (!opts_.contexts) listed = listContexts(cli, listErr);
  const auto& contexts = opts_.contexts ? *opts_.contexts : listed;
  {
    // Starts as the current context and is replaced only if a context bears the builder's name.
    std::string contextName = cli.CurrentContext();
    for (const auto& c : contexts) {
      if (c.Name == ng_->Name) contextName = c.Name;
    }
    // The listing holds every context's metadata as a read of it gives it.
    for (const auto& c : contexts) {
      if (c.Name == contextName) builderContext = c;
    }
    // After a failed listing contexts is empty, so contextName is still the current context, and
    // that one is read on its own.
    if (auto& store = cli.ContextStore(); store && listErr) {
      if (auto meta = store->GetMetadata(contextName); meta.ok()) builderContext = *meta;
    }
  }
  // Writes only to nodes[i] and reads the rest, which is why the parallel runs below need no lock.
  auto load = [&](size_t i) {
        const store::Node& sn = configured[i];
        Node& n = nodes[i];
        n.node = sn;
        n.Builder = ng_->Name;
        n.ProxyConfig = store::storeutil::GetProxyConfig(cli);
        n.Platforms = sn.Platforms;
        auto api = listErr ? util::norvakutil::NewClientAPI(cli, sn.Endpoint)
                           : util::norvakutil::NewClientAPIIn(cli, sn.Endpoint, contexts);
        if (!api.ok()) {
          n.Err = api.error();
          return;
        }
        // A copy for each node, because it is moved into that node's configuration.
        std::any metadata = builderContext;
        driver::InitConfig cfg{.Name = driver::BuilderName(sn.Name),
                               .EndpointAddr = sn.Endpoint,
                               .NorvakAPI = *api,
                               .ContextStore = cli.ContextStore().get(),
                               .CraftmilldFlags = sn.CraftmilldFlags,
                               .Files = sn.Files,
                               .DriverOpts = sn.DriverOpts,
                               .Auth = auth,
                               .Platforms = sn.Platforms,
                               .ContextPathHash = opts_.contextPathHash,
                               .DialMeta = lno.dialMeta,
                               .NorvakContextMetadata = std::move(metadata)};
        auto d = driver::GetDriver(ctx, *factory, cfg);
        if (!d.ok()) {
          n.Err = d.error();
          return;
        }
        n.Driver = *d;
        n.ImageOpt = imageOpt;
        if (lno.data) {
          // The driver stays set when only its data could not be read, so a node can have both a
          // Driver and an Err.
          if (auto err = loadData(ctx, n, lno.clientOpt)) n.Err = err;
        }
  };
  if (nodes.size() == 1) {
    load(0);  // a lone node gains nothing from a task of its own, and a thread's start is most of its cost
  } else {
    base::ErrGroup eg(ctx);
    for (size_t i = 0; i < nodes.size(); ++i) {
      // The index is captured by value because the loop goes on while tasks run. The references
      // stay valid because Wait ends the tasks before this block is left.
      eg.Go([&, i]() -> base::Error {
        load(i);
        return {};
      });
    }
    eg.Wait().IgnoreError();  // every task answers through its node's Err
  }
  if (lno.data) {
    // A single node without dynamic nodes prevents the expansion for the whole group.
    const bool dynamic = std::all_of(nodes.begin(), nodes.end(), [](const Node& n) {
      return n.DriverInfo && !n.DriverInfo->DynamicNodes.empty();
    });
    if (dynamic) {
      std::vector<Node> expanded;
      std::vector<store::Node> stored;
      for (const auto& n : nodes) {
        for (const auto& dn : n.DriverInfo->DynamicNodes) {
          // The copy keeps the parent's driver and data: one configured node that reports three
          // dynamic ones becomes three entries. A dynamic node without platforms keeps those of
          // its parent.
          Node copy = n;
          copy.node = dn;
          if (!dn.Platforms.empty()) copy.Platforms = dn.Platforms;
          expanded.push_back(std::move(copy));
          stored.push_back(dn);
        }
      }
      nodes = std::move(expanded);
      // Saved before ng_->Nodes is overwritten, for the next load and for the way back below.
      configuredNodes_ = configured;
      ng_->Nodes = std::move(stored);
      ng_->Dynamic = true;
    } else if (configuredNodes_) {
      // The nodes were dynamic at an earlier load and are not now, so the group gets its
      // configured nodes back.
      ng_->Nodes = std::move(*configuredNodes_);
      ng_->Dynamic = false;
      configuredNodes_.reset();
    }
  }
  nodes_ = std::move(nodes);
  return nodes_;
}

base::Error Builder::loadData(const base::Context& ctx, Node& n,
                              const std::vector<buildengine::client::ClientOptPtr>& opts) {
  if (!n.Driver) return {};
  auto info = n.Driver->driver().Info(ctx);
  if (!info.ok()) return info.error();
  n.DriverInfo = *info;
  // A node that is not running is no error: it keeps its DriverInfo, from which Boot later picks
  // the nodes to start.
  if (info->Status != driver::Status::Running) return {};
  auto c = n.Driver->Client(ctx, opts);
  if (!c.ok()) return c.error();
  if (!*c) return {};
  auto workers = (*c)->ListWorkers(ctx);
  if (!workers.ok()) return base::Wrap(workers.error(), "listing workers");
  for (size_t i = 0; i < workers->size(); ++i) {
    const auto& w = (*workers)[i];
    n.IDs.push_back(w.ID);
    n.Platforms.insert(n.Platforms.end(), w.Platforms.begin(), w.Platforms.end());
    // The policy and labels come from the first worker listed, while ids and platforms are
    // gathered from all of them.
    if (i == 0) {
      n.GCPolicy = w.GCPolicy;
      n.Labels = w.Labels;
    }
    n.CDIDevices = w.CDIDevices;
  }
  std::sort(n.IDs.begin(), n.IDs.end());
  // Worker platforms were appended to the configured ones, so the same platform can occur several
  // times by now.
  n.Platforms = util::platformutil::Dedupe(n.Platforms);
  auto engineInfo = (*c)->Info(ctx);
  if (engineInfo.ok()) {
    n.Version = engineInfo->CraftmillVersion.Version;
  } else if (buildengine::util::grpcerrors::Code(engineInfo.error()) == grpc::StatusCode::UNIMPLEMENTED) {
    auto v = n.Driver->driver().Version(ctx);
    if (!v.ok()) return base::Wrap(v.error(), "getting version");
    n.Version = *v;
  }
  return {};
}

base::Partial<bool> Builder::Boot(const base::Context& ctx) {
  std::vector<size_t> toBoot;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    // Passes over nodes that already failed and nodes loaded without data, whose status is
    // unknown.
    if (!n.Err && n.Driver && n.DriverInfo && n.DriverInfo->Status != driver::Status::Running) toBoot.push_back(i);
  }
  if (toBoot.empty()) return {false, {}};
  // The printer gets a background context, so cancelling ctx does not cut off the output about the
  // nodes being stopped.
  auto printer = util::progress::NewPrinter(base::Context::Background(),
                                            std::make_shared<util::progress::progressui::FdWriter>(STDERR_FILENO), "auto");
  if (!printer.ok()) return {false, printer.error()};
  // Guards first alone; each task writes the Err of a different node and needs no lock for that.
  std::mutex mu;
  base::Error first;  // the first failure in time
  {
    // Made without a context, and its tasks return no error, so one node's failure does not stop
    // the others from booting.
    base::ErrGroup eg;
    for (size_t k = 0; k < toBoot.size(); ++k) {
      eg.Go([&, k]() -> base::Error {
        Node& n = nodes_[toBoot[k]];
        auto pw = util::progress::WithPrefix(*printer, n.node.Name, toBoot.size() > 1);
        auto c = driver::Boot(ctx, ctx, *n.Driver, pw.get());
        if (!c.ok()) {
          n.Err = c.error();
          std::lock_guard held(mu);
          if (!first) first = c.error();
        }
        return {};
      });
    }
    eg.Wait().IgnoreError();  // each task's failure is in first and its node's Err
  }
  // Reached after every task has ended, so the progress output is complete before a boot failure
  // is returned.
  if (auto err = (*printer)->Wait()) return {true, err};
  if (first) return {false, first};
  return {true, {}};
}

// Gives the stored instances in the order of the store, followed by the contexts that have no
// instance of the same name, sorted by name. The first builder that cannot be made fails the whole
// listing.
base::Result<std::vector<std::shared_ptr<Builder>>> GetBuilders(cli::command::Cli& cli, store::Txn& txn) {
  auto stored = txn.List();
  if (!stored.ok()) return stored.error();
  base::Error err;
  auto listed = listContexts(cli, err);
  if (err) return err;
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  // Each builder's nodes find their contexts in this listing instead of listing the store again.
  auto contexts = std::make_shared<const std::vector<cli::context::store::Metadata>>(std::move(listed));
  // Shared ownership, since the builders keep using the listing after this function has returned.
  auto shared = [contexts](builderOpts& o) { o.contexts = contexts; };
  std::vector<std::shared_ptr<Builder>> out;
  std::set<std::string> seen;
  for (const auto& ng : *stored) {
    // The transaction holds the store's lock: the instance just listed is what a second read gives.
    auto b = New(cli, {WithName(ng->Name), WithStore(txn), WithSkippedValidation(), shared,
                       [ng](builderOpts& o) { o.ng = ng; }});
    if (!b.ok()) return b.error();
    seen.insert((*b)->NodeGroup()->Name);
    out.push_back(*b);
  }
  for (const auto& c : *contexts) {
    // With an instance "ci" and the contexts "ci" and "default", only "default" is added here.
    if (seen.contains(c.Name)) continue;
    auto b = New(cli, {WithName(c.Name), WithStore(txn), WithSkippedValidation(), shared});
    if (!b.ok()) return b.error();
    out.push_back(*b);
  }
  return out;
}

}  // namespace norvak::buildplugin::builder
