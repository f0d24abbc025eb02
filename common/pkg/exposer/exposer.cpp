#include "common/pkg/exposer/exposer.h"


#include "base/format.h"
#include "base/no_destructor.h"
#include "base/rand.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/ports/ports.h"

namespace norvak::exposer {

namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("ports"));
  return *log;
}

std::pair<std::string, std::string> AnnotationToID(const std::string& a) {
  auto slash = a.find('/');
  if (slash == std::string::npos) return {"", a};
  return {a.substr(0, slash), a.substr(slash + 1)};
}

// An address in the record's text form; empty when absent or not an address.
std::string RecordIP(const std::string& text) {
  auto ip = ports::ParseIP(text);
  return ip ? ip->text : "";
}

std::string Joined(const std::vector<ports::PortForward>& fs) {
  std::vector<std::string> parts;
  for (const auto& f : fs) parts.push_back(f.String());
  return "[" + base::Join(parts, " ") + "]";
}

}  // namespace

Record ToRecord(const ports::PortForward& f, const std::string& annotation) {
  Record r;
  r.Proto = f.TCP ? "tcp" : "udp";
  r.Mode = f.ForwardMode;
  r.OutIp = RecordIP(f.LocalAddress);
  r.OutPort = f.LocalPort;
  r.InIp = RecordIP(f.RemoteAddress);
  r.InPort = f.RemotePort;
  r.Annotation = annotation;
  return r;
}

base::Error Exposer::Add(const base::Context& ctx, base::Time, const std::string& id, const std::string& name,
                         const std::vector<ports::PortForward>& forwards) {
  Log().Infof("exposer.Add(%s, %s, %s)", id, name, Joined(forwards));
  if (forwards.empty()) {
    std::lock_guard l(m_);
    id_with_no_ports_.insert(id);
  }
  for (const auto& f : forwards) {
    if (f.RemoteAddress.empty() || f.RemoteAddress == "0.0.0.0")
      return base::Errorf("invalid RemoteAddress %s", f.RemoteAddress);
    if (f.LocalPort < 0 || f.LocalPort > 65535) return base::Errorf("invalid local port %d", f.LocalPort);
    if (auto err = manager_->Expose(ctx, ToRecord(f, ns_ + "/" + id)))
      return base::Errorf("exposing port %s: %w", f.String(), err);
  }
  return {};
}

base::Error Exposer::Remove(const base::Context& ctx, base::Time, const std::string& id) {
  Log().Infof("exposer.Remove(%s)", id);
  {
    std::lock_guard l(m_);
    id_with_no_ports_.erase(id);
  }
  auto all = manager_->ListExposed(ctx);
  if (!all.ok()) return base::Errorf("unable to list exposed ports: %w", all.error());
  for (const auto& r : *all) {
    auto [ns, rid] = AnnotationToID(r.Annotation);
    if (ns != ns_ || rid != id) continue;
    if (auto err = manager_->Unexpose(ctx, r)) return base::Errorf("unexposing port %s: %w", r.String(), err);
  }
  return {};
}

base::Result<std::vector<std::string>> Exposer::List(const base::Context& ctx) {
  auto all = manager_->ListExposed(ctx);
  if (!all.ok()) return base::Errorf("unable to list exposed ports: %w", all.error());
  std::vector<std::string> out;
  {
    std::lock_guard l(m_);
    out.assign(id_with_no_ports_.begin(), id_with_no_ports_.end());
  }
  for (const auto& r : *all) {
    auto [ns, rid] = AnnotationToID(r.Annotation);
    if (ns == ns_) out.push_back(rid);
  }
  return out;
}

base::Error Exposer::Approve(const std::vector<ports::Address>& addresses) {
  std::vector<std::string> shown;
  for (const auto& a : addresses) shown.push_back(a.String());
  Log().Infof("exposer.Approve([%s])", base::Join(shown, " "));
  const auto bg = base::Context::Background();
  auto all = manager_->ListExposed(bg);
  if (!all.ok()) return base::Errorf("unable to list exposed ports: %w", all.error());
  std::set<std::string> published;
  // A forward published without an address holds the port on every address, as a start's
  // "0.0.0.0" asks for it.
  for (const auto& r : *all) {
    published.insert(ports::JoinHostPort(r.OutIp.empty() ? "0.0.0.0" : r.OutIp, std::to_string(r.OutPort)));
  }
  std::vector<ports::PortForward> trial;
  for (const auto& a : addresses) {
    std::string endpoint = ports::JoinHostPort(RecordIP(a.IP), std::to_string(a.Port));
    if (published.contains(endpoint)) {
      Log().Infof("port %s is bound in tunnelry: deferring to VM for approval check", endpoint);
      continue;
    }
    // Port 0 takes any free port: nothing to check.
    if (a.Port != 0) trial.push_back({a.TCP, a.Port, 0, a.IP, "127.0.0.1", a.ForwardMode});
  }
  const std::string id = base::Sprintf("approver-%d", base::RandomInt63());
  base::Error err = Add(bg, base::Now(), id, id, trial);
  if (auto rm = Remove(bg, base::Now(), id)) Log().Warnf("unable to remove ports in tunnelry Approver: %v", rm);
  return err;
}

std::shared_ptr<Exposer> NewExposer(std::shared_ptr<PortManager> manager, std::string ns) {
  return std::make_shared<Exposer>(std::move(manager), std::move(ns));
}

std::shared_ptr<Exposer> NewApprover(std::shared_ptr<PortManager> manager) {
  return NewExposer(std::move(manager), std::string(kApproverNamespace));
}

}  // namespace norvak::exposer
