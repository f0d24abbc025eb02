/*
 * Passes DNS queries to the next handler, collects the IPv4 addresses of the answers and opens the
 * packet filter for them when the policy permits the names asked for. TCP and UDP share update,
 * which checks names against the current policy and records addresses in the allowed or the
 * blocked cache with their deadlines. UpdatePolicy replaces the policy and its networks, at start
 * and on a refresh request. Run ties together the control server, the drop monitor and the expiry
 * timers, whose callback takes addresses out of the filter again.
 */
#include "osmason/pkg/init/dns/leases/leases.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/proxy.h"
#include "base/task.h"

namespace norvak::osmason::init::dns::leases {
namespace {

const logger::ComponentLogger& Log() {
  static const auto* l = new logger::ComponentLogger(logger::Component("dns"));
  return *l;
}

// Collects the IPv4 addresses of an answer on its way to the client.
class responseWriter : public ResponseWriter {
 public:
  explicit responseWriter(ResponseWriter& w) : w_(w) {}
  base::Error WriteMsg(const Msg& m) override {
    for (const auto& rr : m.answer) {
      if (rr.type != TypeA || rr.rdata.size() != 4) continue;
      // ips and ttls grow together, so the same index in both is one address and its TTL.
      ips.push_back(IPText({rr.rdata.begin(), rr.rdata.end()}));
      ttls.push_back(rr.ttl);
    }
    return w_.WriteMsg(m);
  }
  std::vector<std::string> ips;
  std::vector<uint32_t> ttls;

 private:
  ResponseWriter& w_;
};

std::string QuestionText(const Question& q) {
  std::string type = q.type == TypeA ? "A" : q.type == TypeAAAA ? "AAAA" : base::Sprintf("TYPE%d", q.type);
  return base::Sprintf(";%s\tIN\t%s", NameToText(q.name), type);
}

}  // namespace

base::Result<std::unique_ptr<Handler>> Handler::New(const base::Context& ctx, dns::Handler* next, Options o,
                                                    std::unique_ptr<ipFilter> filter) {
  std::unique_ptr<Handler> h(new Handler());
  h->next_ = next;
  // Must come before o is moved into the handler, as newIPFilter reads it.
  h->filter_ = filter ? std::move(filter) : newIPFilter(ctx, o);
  h->o_ = std::move(o);
  auto p = h->o_.getPolicy(ctx);
  if (!p.ok()) return p.error();
  if (auto err = h->UpdatePolicy(*p)) return err;
  h->control_ = ipc::NewServer("dns-forwarder", "dns-forwarder");
  Handler* self = h.get();
  base::Context dnsCtx = ctx;
  h->control_->POST("/refresh", [self, dnsCtx](ipc::Session& s) -> base::Error {
    // Keeps a refresh and a diagnostics listing apart, so the listing does not see a refresh half
    // done; UpdatePolicy does not take this lock itself.
    std::lock_guard lock(self->controlM_);
    auto p = self->o_.getPolicy(dnsCtx);
    if (!p.ok()) return p.error();
    if (auto err = self->UpdatePolicy(*p)) return err;
    return s.OK();
  });
  h->control_->POST("/diagnostics", [self](ipc::Session& s) -> base::Error {
    std::lock_guard lock(self->controlM_);
    Log().Infof("current Quayline policy: %s", self->policy()->String());
    auto ips = self->filter_->ListIPs();
    Log().Infof("IP filter has %d entries:", ips.size());
    for (const auto& ip : ips) Log().Infof("Allowed   %s", ip);
    Log().Info("end of IP filter list");
    return s.OK();
  });
  return h;
}

Handler::~Handler() = default;

// Hands out a snapshot: UpdatePolicy swaps the pointer and leaves the old object untouched, so a
// caller can go on using it without the lock.
std::shared_ptr<const Download> Handler::policy() {
  std::lock_guard lock(policyM_);
  return policy_;
}

void Handler::TCP(const base::Context& ctx, ResponseWriter& w, const Msg& req) {
  responseWriter rw(w);
  next_->TCP(ctx, rw, req);
  update(req, rw.ips, rw.ttls);
}

void Handler::UDP(const base::Context& ctx, ResponseWriter& w, const Msg& req) {
  responseWriter rw(w);
  next_->UDP(ctx, rw, req);
  update(req, rw.ips, rw.ttls);
}

void Handler::update(const Msg& req, const std::vector<std::string>& ips, const std::vector<uint32_t>& ttls) {
  auto base = base::Now() + o_.grace;
  auto p = policy();
  std::vector<std::string> questions;
  for (const auto& q : req.question) questions.push_back(QuestionText(q));
  std::string logLine = base::Sprintf("[%s] = [%s]", base::Join(questions, " "), base::Join(ips, " "));
  std::string name;
  // One name outside the policy blocks the whole answer, whichever question it stands in. If all
  // pass, the addresses are filed under the last question's name.
  for (const auto& q : req.question) {
    name = NameToText(q.name);
    if (!p->Access.IsInPolicy(name)) {
      // The filter is left as it is; blocked just lets report name the destination of a dropped
      // packet. With a TTL of 60 the entry lasts until now plus grace plus 60 seconds.
      for (size_t i = 0; i < ips.size(); ++i) blocked.Add(ips[i], name, base + std::chrono::seconds(ttls[i]));
      Log().Info(logLine);
      return;
    }
  }
  for (size_t i = 0; i < ips.size(); ++i) {
    if (auto err = filter_->Add(ips[i], name)) {
      Log().Warnf("adding %s: %v", ips[i], err);
      continue;
    }
    allowed.Add(ips[i], name, base + std::chrono::seconds(ttls[i]));
  }
  Log().Info(logLine);
}

// Takes out the old networks before adding the new, so one in both policies is absent for a
// moment. Failures are logged and gathered but stop nothing: the new policy takes effect all the
// same, and the joined error is returned.
base::Error Handler::UpdatePolicy(Download d) {
  auto old = policy();
  Log().Infof("old Quayline policy is %s", old->String());
  Log().Infof("new Quayline policy is %s", d.String());
  std::vector<base::Error> errs;
  for (const auto& v : old->Access.Allow) {
    if (v.Type != 1) continue;
    if (auto err = filter_->RemoveNet(v.IP)) {
      Log().Warnf("removing %s from the filter: %v", v.IP.String(), err);
      errs.push_back(err);
    }
  }
  for (const auto& v : d.Access.Allow) {
    switch (v.Type) {
      case 1:
        if (auto err = filter_->AddNet(v.IP)) {
          Log().Warnf("adding %s to the filter: %v", v.IP.String(), err);
          errs.push_back(err);
        }
        break;
      case 2: Log().Warnf("ignoring IPv6 address %s", v.IP.String()); break;
      case 3: Log().Infof("allowing DNS access to %s", v.DNS); break;
      default: Log().Warnf("ignoring unknown address type %d", v.Type);
    }
  }
  {
    std::lock_guard lock(policyM_);
    policy_ = std::make_shared<const Download>(std::move(d));
  }
  // Comes after the switch, so addresses learned under the old policy go as well; names still
  // allowed get theirs back with the next answer.
  filter_->RemoveAllIP();
  return base::Join(std::move(errs));
}

base::Error Handler::bridgeLink(const base::Context& ctx) {
  base::TaskGroup bridges(ctx);
  auto closer = base::AfterFuncScoped(ctx, [this] { o_.linkListener->Close().IgnoreError(); });
  base::Error err;
  while (true) {
    auto c = o_.linkListener->Accept(ctx);
    if (!c.ok()) {
      // An Accept that fails because closer shut the listener at the end of ctx is a normal stop,
      // not an error.
      if (!ctx.IsDone()) err = base::Errorf("control server: %w", c.error());
      break;
    }
    bridges.Go("dns-forwarder bridge", [this, conn = std::shared_ptr<netconn::Conn>(std::move(*c))](const base::Context& bc) {
      auto inner = platform::DialUnix(bc, o_.listenerPath);
      if (!inner.ok()) {
        conn->Close().IgnoreError();
        return;
      }
      auto ic = std::move(*inner);
      socketforward::ProxyStream(bc, *conn, *ic);
    });
  }
  closer();
  bridges.Stop();
  return err;
}

base::Error Handler::Run(const base::Context& ctx) {
  base::ErrGroup group(ctx);
  const base::Context& g = group.context();
  if (o_.listener) {
    // Served from the event loop: a member of the group without a thread of its own.
    Log().Infof("starting DNS forwarder control on %s", o_.listener->Addr());
    auto member = group.Begin();
    control_->Start(g, *o_.listener, {}, [member, g](base::Error err) {
      member(err && !g.IsDone() ? base::Errorf("control server: %w", err) : base::Error());
    });
  }
  if (o_.linkListener) group.Go([this, &g] { return bridgeLink(g); });
  group.Go([this, &g] { return monitorBlockedPackets(g); });
  // Expired addresses leave on the event loop's timers, not on threads that sleep towards them.
  allowed.StartExpiring("dns allowed expiry", [this](std::vector<std::string> ips) {
    for (const auto& ip : ips) {
      if (auto err = filter_->Remove(ip)) Log().Warnf("removing %s: %v", ip, err);
    }
  });
  // The callback does nothing but has to exist: without one Schedule sets no timer and expired
  // names would pile up in blocked.
  blocked.StartExpiring("dns blocked expiry", [](std::vector<std::string>) {});
  auto err = group.Wait();
  allowed.StopExpiring();
  blocked.StopExpiring();
  // When the caller ended ctx, errors from the members are dropped as part of stopping.
  return ctx.IsDone() ? base::Error{} : err;
}

}  // namespace norvak::osmason::init::dns::leases
