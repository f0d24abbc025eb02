#include <yaml-cpp/yaml.h>

#include <set>

#include "base/channel.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/strings.h"
#include "common/pkg/otel/collector/collector.h"

namespace norvak::otel::collector {
namespace {

base::Error unsupported(std::string_view what, Signal s) {
  return base::Error::New(base::Sprintf("%s does not take %s", what, SignalName(s)));
}

// Hands each batch to every consumer; all but the last get copies, so that one pipeline's
// changes never reach another.
class fanout final : public Consumer {
 public:
  void Add(ConsumerPtr c) { to.push_back(std::move(c)); }
  base::Error ConsumeTraces(Traces& b) override { return each(b, &Consumer::ConsumeTraces); }
  base::Error ConsumeMetrics(Metrics& b) override { return each(b, &Consumer::ConsumeMetrics); }
  base::Error ConsumeLogs(Logs& b) override { return each(b, &Consumer::ConsumeLogs); }

 private:
  template <typename B>
  base::Error each(B& batch, base::Error (Consumer::*consume)(B&)) {
    std::vector<base::Error> errs;
    for (size_t i = 0; i < to.size(); ++i) {
      base::Error err;
      if (i + 1 == to.size()) {
        err = ((*to[i]).*consume)(batch);
      } else {
        B copy = batch;
        err = ((*to[i]).*consume)(copy);
      }
      if (err) errs.push_back(err);
    }
    return base::Join(errs);
  }
  std::vector<ConsumerPtr> to;
};

struct pipeline {
  std::string name;
  Signal signal;
  std::vector<std::string> receivers, processors, exporters;
};

base::Result<Signal> signalOf(const std::string& pipelineName) {
  const std::string kind = pipelineName.substr(0, pipelineName.find('/'));
  if (kind == "traces") return Signal::Traces;
  if (kind == "metrics") return Signal::Metrics;
  if (kind == "logs") return Signal::Logs;
  return base::Error::New(base::Sprintf("service::pipelines: unknown signal %q of pipeline %q", kind, pipelineName));
}

base::Result<std::vector<std::string>> ids(const YAML::Node& n, const std::string& where) {
  std::vector<std::string> out;
  if (!n) return out;
  if (!n.IsSequence()) return base::Error::New(base::Sprintf("%s must be a list", where));
  for (const auto& e : n) out.push_back(e.as<std::string>());
  return out;
}

std::string typeOf(const std::string& id) { return id.substr(0, id.find('/')); }

}  // namespace

std::string_view SignalName(Signal s) {
  switch (s) {
    case Signal::Traces: return "traces";
    case Signal::Metrics: return "metrics";
    case Signal::Logs: return "logs";
  }
  return "";
}

base::Error Consumer::ConsumeTraces(Traces&) { return unsupported("this component", Signal::Traces); }
base::Error Consumer::ConsumeMetrics(Metrics&) { return unsupported("this component", Signal::Metrics); }
base::Error Consumer::ConsumeLogs(Logs&) { return unsupported("this component", Signal::Logs); }

base::Result<std::unique_ptr<Collector>> Collector::New(std::string_view config, const Factories& factories,
                                                        const base::Context& runCtx) {
  // A node of another shape than the grammar's (a list for a map, a map for a name) throws
  // where it is read.
  try {
    return build(config, factories, runCtx);
  } catch (const YAML::Exception& e) {
    return base::Error::New(base::Sprintf("the configuration does not follow the collector's grammar: %s", e.what()));
  }
}

base::Result<std::unique_ptr<Collector>> Collector::build(std::string_view config, const Factories& factories,
                                                          const base::Context& runCtx) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(config));
  } catch (const YAML::Exception& e) {
    return base::Error::New(base::Sprintf("decoding the configuration: %s", e.what()));
  }
  if (!root.IsMap()) return base::Error::New("the configuration must be a map");
  static const std::set<std::string> sections = {"receivers", "processors", "exporters", "connectors", "extensions",
                                                 "service"};
  for (const auto& kv : root) {
    if (!sections.count(kv.first.as<std::string>())) {
      return base::Error::New(base::Sprintf("'' has invalid keys: %s", kv.first.as<std::string>()));
    }
  }
  auto section = [&](Kind k) -> YAML::Node {
    switch (k) {
      case Kind::Receiver: return root["receivers"];
      case Kind::Processor: return root["processors"];
      case Kind::Exporter: return root["exporters"];
      case Kind::Connector: return root["connectors"];
    }
    return {};
  };
  auto kindName = [](Kind k) -> std::string_view {
    switch (k) {
      case Kind::Receiver: return "receiver";
      case Kind::Processor: return "processor";
      case Kind::Exporter: return "exporter";
      case Kind::Connector: return "connector";
    }
    return "";
  };
  // The configured component's factory and its settings as YAML.
  auto configured = [&](Kind k, const std::string& id) -> base::Result<std::pair<const Factory*, std::string>> {
    YAML::Node sec = section(k);
    if (!sec || !sec[id]) return base::Error::New(base::Sprintf("%s %q is not configured", kindName(k), id));
    for (const auto& f : factories) {
      if (f.Kind == k && f.Type == typeOf(id)) {
        YAML::Emitter out;
        out << sec[id];
        return std::make_pair(&f, std::string(sec[id].IsNull() ? "" : out.c_str()));
      }
    }
    return base::Error::New(base::Sprintf("%ss::%s: unknown type: %q for id: %q (valid values: ...)", kindName(k), id,
                                          typeOf(id), id));
  };

  std::vector<pipeline> pipelines;
  YAML::Node ps = root["service"]["pipelines"];
  if (!ps || !ps.IsMap() || ps.size() == 0) return base::Error::New("service must have at least one pipeline");
  for (const auto& kv : ps) {
    pipeline p;
    p.name = kv.first.as<std::string>();
    auto sig = signalOf(p.name);
    if (!sig.ok()) return sig.error();
    p.signal = *sig;
    for (const auto& key : kv.second) {
      const std::string k = key.first.as<std::string>();
      if (k != "receivers" && k != "processors" && k != "exporters") {
        return base::Error::New(base::Sprintf("service::pipelines::%s: '' has invalid keys: %s", p.name, k));
      }
    }
    auto r = ids(kv.second["receivers"], p.name), pr = ids(kv.second["processors"], p.name),
         e = ids(kv.second["exporters"], p.name);
    if (!r.ok()) return r.error();
    if (!pr.ok()) return pr.error();
    if (!e.ok()) return e.error();
    p.receivers = *r, p.processors = *pr, p.exporters = *e;
    if (p.receivers.empty() || p.exporters.empty()) {
      return base::Error::New(base::Sprintf("service::pipelines::%s: must have at least one receiver and exporter", p.name));
    }
    pipelines.push_back(std::move(p));
  }

  std::unique_ptr<Collector> c(new Collector());
  // Each receiver id (a connector counts as one) gathers the heads of the pipelines it feeds.
  std::map<std::string, std::map<Signal, std::shared_ptr<fanout>>> feeds;
  std::map<std::string, ComponentPtr> exporters;
  std::set<std::string> connectors;
  if (root["connectors"]) {
    for (const auto& kv : root["connectors"]) connectors.insert(kv.first.as<std::string>());
  }
  std::map<std::string, std::map<Signal, std::shared_ptr<fanout>>> connectorOutputs;
  auto connectorOut = [&](const std::string& id, Signal s) {
    auto& f = connectorOutputs[id][s];
    if (!f) f = std::make_shared<fanout>();
    return f;
  };
  // Connectors are built once all the pipelines they feed are known.
  std::vector<std::tuple<std::string, Signal, std::shared_ptr<fanout>>> connectorInputs;
  for (auto& p : pipelines) {
    auto tail = std::make_shared<fanout>();
    for (const auto& id : p.exporters) {
      if (connectors.count(id)) {
        connectorInputs.emplace_back(id, p.signal, tail);
        continue;
      }
      if (!exporters.count(id)) {
        auto f = configured(Kind::Exporter, id);
        if (!f.ok()) return base::Error::New(base::Sprintf("service::pipelines::%s: %v", p.name, f.error()));
        CreateSettings cs{id, f->second, {}, p.signal, runCtx};
        auto made = f->first->Create(cs);
        if (!made.ok()) return base::Error::New(base::Sprintf("exporters::%s: %v", id, made.error()));
        exporters[id] = *made;
        c->built.emplace_back(id, *made);
      }
      tail->Add(exporters[id]);
    }
    // Processors run in order, each instance the pipeline's own.
    ConsumerPtr next = tail;
    std::vector<std::pair<std::string, ComponentPtr>> procs;
    for (auto it = p.processors.rbegin(); it != p.processors.rend(); ++it) {
      auto f = configured(Kind::Processor, *it);
      if (!f.ok()) return base::Error::New(base::Sprintf("service::pipelines::%s: %v", p.name, f.error()));
      CreateSettings cs{*it, f->second, {{p.signal, next}}, p.signal, runCtx};
      auto made = f->first->Create(cs);
      if (!made.ok()) return base::Error::New(base::Sprintf("processors::%s: %v", *it, made.error()));
      procs.emplace_back(*it, *made);
      next = *made;
    }
    for (auto& pr : procs) c->built.push_back(pr);
    for (const auto& id : p.receivers) {
      if (connectors.count(id)) {
        connectorOut(id, p.signal)->Add(next);
        continue;
      }
      auto& head = feeds[id][p.signal];
      if (!head) head = std::make_shared<fanout>();
      head->Add(next);
    }
  }
  // Connectors: built with the heads of the pipelines they feed, then joined to the tails of
  // the pipelines that feed them.
  std::map<std::string, ComponentPtr> builtConnectors;
  for (auto& [id, signal, tail] : connectorInputs) {
    if (!builtConnectors.count(id)) {
      auto f = configured(Kind::Connector, id);
      if (!f.ok()) return f.error();
      CreateSettings cs{id, f->second, {}, signal, runCtx};
      for (auto& [s, head] : connectorOutputs[id]) cs.Next[s] = head;
      if (cs.Next.empty()) {
        return base::Error::New(base::Sprintf("connectors::%s: used as exporter but not as receiver", id));
      }
      auto made = f->first->Create(cs);
      if (!made.ok()) return base::Error::New(base::Sprintf("connectors::%s: %v", id, made.error()));
      builtConnectors[id] = *made;
      c->built.emplace_back(id, *made);
    }
    tail->Add(builtConnectors[id]);
  }
  for (auto& [id, bySignal] : connectorOutputs) {
    if (!builtConnectors.count(id)) {
      return base::Error::New(base::Sprintf("connectors::%s: used as receiver but not as exporter", id));
    }
  }
  for (auto& [id, bySignal] : feeds) {
    auto f = configured(Kind::Receiver, id);
    if (!f.ok()) return f.error();
    CreateSettings cs{id, f->second, {}, Signal::Traces, runCtx};
    for (auto& [s, head] : bySignal) cs.Next[s] = head;
    auto made = f->first->Create(cs);
    if (!made.ok()) return base::Error::New(base::Sprintf("receivers::%s: %v", id, made.error()));
    c->built.emplace_back(id, *made);
  }
  return c;
}

Collector::~Collector() { Shutdown(); }

base::Error Collector::Start(const base::Context& ctx) {
  started = true;
  for (auto& [id, comp] : built) {
    if (auto err = comp->Start(ctx)) return base::Error::New(base::Sprintf("starting %s: %v", id, err));
  }
  return {};
}

void Collector::Shutdown() {
  if (!started) return;
  started = false;
  // Receivers first, so that nothing new arrives while the rest stops.
  for (auto it = built.rbegin(); it != built.rend(); ++it) it->second->Shutdown();
}

std::vector<std::string> Collector::ComponentIDs() const {
  std::vector<std::string> out;
  for (const auto& [id, _] : built) out.push_back(id);
  return out;
}

void Serve(const base::Context& ctx, std::string_view config, const Factories& factories,
           std::function<void(base::Error)> stopped) {
  auto c = Collector::New(config, factories, ctx);
  if (!c.ok()) return stopped(c.error());
  if (auto err = (*c)->Start(ctx)) {
    (*c)->Shutdown();
    return stopped(err);
  }
  std::shared_ptr<Collector> running = std::move(*c);
  base::AfterFuncOfContext(ctx, [running, stopped = std::move(stopped)] {
    // The receivers' servers take a while to drain: the worker does not count against the pool.
    base::LongWork draining;
    running->Shutdown();
    stopped({});
  });
}

base::Error Run(const base::Context& ctx, std::string_view config, const Factories& factories) {
  auto result = std::make_shared<base::Channel<base::Error>>(1);
  Serve(ctx, config, factories, [result](base::Error err) { (void)result->TrySend(err); });
  return result->Recv().value_or(base::Error());
}

}  // namespace norvak::otel::collector
