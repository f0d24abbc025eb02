/*
 * Answers DNS messages carried over gRPC. Server::Query unpacks a request, asks its getter for
 * answerers built from the current settings, and createReply tries them in order until one settles
 * the question: first a cached table of fixed names, then the system's resolver or a debug
 * answerer. Service takes the calls off one completion queue, and Serving joins it to a gRPC
 * server that is fed connected descriptors. That server is built at the first connection. Stopping
 * shuts the server down before the queue, because answers under way still complete through the
 * queue.
 */
#include "common/pkg/grpcdns/grpcdns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "base/format.h"
#include "base/loop.h"
#include "base/task.h"
#include "common/pkg/grpcdns/dns.grpc.pb.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/netutil/address.h"

namespace norvak::grpcdns {

// These three steer createReply. ErrHostUnknown passes the question to the next answerer,
// ErrHostNotExist ends it with NXDOMAIN, and ErrNoRelevantRecords ends it with a successful reply
// that has no records. A table of fixed names must therefore say "unknown" for a name it lacks, or
// the resolver behind it would never be asked.
const base::Error ErrHostUnknown = base::Error::New("host is unknown");
const base::Error ErrHostNotExist = base::Error::New("host does not exist");
const base::Error ErrNoRelevantRecords = base::Error::New("name exists but no relevant records");

namespace {

// In seconds: a client may keep a fixed name's address for an hour.
constexpr uint32_t kStaticTTL = 3600;
// The limit on resolver calls made at once through lookupOne; further ones wait in
// BoundedCounter::Inc.
constexpr int64_t kMaxResolverCalls = 500;

const logger::ComponentLogger& Log() {
  // Never deleted, so threads that still log while the process exits find it alive.
  static const auto* log = new logger::ComponentLogger(logger::Component("grpcdns"));
  return *log;
}

std::string Bytes4(const netutil::IPv4& ip) { return std::string(ip.begin(), ip.end()); }

std::string Bytes16(std::string_view text) {
  in6_addr a{};
  ::inet_pton(AF_INET6, std::string(text).c_str(), &a);
  return std::string(reinterpret_cast<const char*>(a.s6_addr), 16);
}

// An IPv4 address: 4 bytes, or 16 in the IPv4-mapped form; its 4 bytes.
std::optional<std::string> AsIPv4(const std::string& ip) {
  if (ip.size() == 4) return ip;
  static const std::string mapped("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  if (ip.size() == 16 && ip.compare(0, 12, mapped) == 0) return ip.substr(12);
  return std::nullopt;
}

// Only for the log: prints a message with one question for the root name and cuts the class and
// type out of the text. From "question: . IN A, ..." the 12 characters of "question: . " are
// skipped, the rest ends at the comma, and "IN A" becomes "IN" and "A" with a tab between.
std::string TypeClassText(uint16_t qtype, uint16_t qclass) {
  dnsmsg::Msg m;
  // A single zero byte is the root name in wire form.
  m.question.push_back({std::string(1, '\0'), qtype, qclass});
  std::string s = dnsmsg::String(m);  // "... question: . IN A, ..."
  auto at = s.find("question: . ");
  if (at == std::string::npos) return "";
  auto rest = s.substr(at + 12);
  rest = rest.substr(0, rest.find(','));
  auto sp = rest.find(' ');
  return rest.substr(0, sp) + "\t" + rest.substr(sp + 1);
}

// Changes ASCII letters only and ignores the locale; other bytes of a name stay as they are.
std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

netutil::AddressParser Plan(const Settings& s) {
  return {s.NetworkType, s.TunnelryCIDR, s.OverrideProxyHTTP, s.OverrideProxyHTTPS};
}

bool AnswerType(uint16_t t) {
  switch (t) {
    case dnsmsg::TypeA:
    case dnsmsg::TypeNS:
    case dnsmsg::TypeCNAME:
    case dnsmsg::TypeSOA:
    case dnsmsg::TypeMX:
    case dnsmsg::TypeTXT:
    case dnsmsg::TypeAAAA:
    case dnsmsg::TypeSRV:
      return true;
    default:
      return false;
  }
}

// The records of one resolver answer; other sections and types are dropped.
base::Result<std::vector<dnsmsg::RR>> lookupOne(const QueryFunc& query, std::string_view name, uint16_t qtype) {
  // Blocks while all slots are taken. The destructor below gives the slot back on the error return
  // as well. doLookup follows aliases only after this function has returned, so a chain holds one
  // slot at a time and cannot wait for itself.
  ResolverSlots().Inc();
  struct Release {
    ~Release() { ResolverSlots().Dec(); }
  } release;
  std::string_view n = name;
  if (n.ends_with('.')) n.remove_suffix(1);
  auto m = query(n, qtype);
  if (!m.ok()) return m.error();
  std::vector<dnsmsg::RR> out;
  for (auto& rr : m->answer) {
    if (!AnswerType(rr.type)) {
      Log().Infof("Skipping DNS record type %d", rr.type);
      continue;
    }
    rr.cls = dnsmsg::ClassINET;
    out.push_back(std::move(rr));
  }
  return out;
}

// The TTL is left out, so the same record seen twice with different remaining lifetimes counts as
// one.
std::string RRKey(const dnsmsg::RR& rr) {
  return dnsmsg::LowerName(rr.name) + '/' + std::to_string(rr.type) + '/' + rr.rdata;
}

base::Result<std::vector<dnsmsg::RR>> doLookup(const QueryFunc& query, std::string_view name, uint16_t qtype,
                                               std::set<std::string>& visited) {
  if (!visited.insert(std::string(name) + std::to_string(qtype)).second) return std::vector<dnsmsg::RR>{};
  auto got = lookupOne(query, name, qtype);
  std::vector<dnsmsg::RR> out;
  std::set<std::string> seen;
  if (got.ok()) {
    for (auto& rr : *got) {
      if (!seen.insert(RRKey(rr)).second) continue;
      out.push_back(rr);
      // A question for the CNAME itself wants the alias, not what it points to.
      if (rr.type != dnsmsg::TypeCNAME || qtype == dnsmsg::TypeCNAME) continue;
      std::string target = dnsmsg::NameToText(rr.rdata);
      auto chased = doLookup(query, target, qtype, visited);
      if (!chased.ok()) {
        // A failed target does not fail the lookup: the alias and the other records are still
        // returned. A target that does not exist is not worth a warning.
        if (chased.error().Message().find("host does not exist") == std::string::npos) {
          Log().Warnf("failed to lookup %s: %v", target, chased.error());
        }
        continue;
      }
      for (auto& c : *chased) {
        if (seen.insert(RRKey(c)).second) out.push_back(std::move(c));
      }
    }
    return out;
  }
  return got.error();
}

base::Result<std::vector<dnsmsg::RR>> lookup(const QueryFunc& query, std::string_view name, uint16_t qtype) {
  std::set<std::string> visited;
  auto got = doLookup(query, name, qtype, visited);
  if (got.ok()) return got;
  // Whether the name exists at all decides between NXDOMAIN and NODATA.
  for (uint16_t t : {dnsmsg::TypeA, dnsmsg::TypeAAAA}) {
    auto any = query(name.ends_with('.') ? name.substr(0, name.size() - 1) : name, t);
    // Only a record of the type asked for counts; an answer holding nothing but an alias does not
    // show that the name exists.
    if (any.ok() && std::any_of(any->answer.begin(), any->answer.end(), [t](const dnsmsg::RR& rr) { return rr.type == t; })) {
      return ErrNoRelevantRecords;
    }
  }
  return ErrHostNotExist;
}

// Served through gRPC's asynchronous interface from a completion queue of the server's own, so
// one thread carries the messages (the callback interface would start eight for the process).
// A query whose answer may wait for the system's resolver is answered on a worker of the event
// loop's pool: the VM sends its queries many at once, and no thread waits between them. Answers
// from memory are made on the queue's thread.
class Service {
 public:
  // The service and the queue must be registered before the builder starts the server, so this
  // runs ahead of BuildAndStart in Serving::Add.
  Service(const Server& s, grpc::ServerBuilder& builder) : s_(s) {
    builder.RegisterService(&service_);
    cq_ = builder.AddCompletionQueue();
  }

  // Once the server has started: the calls are taken off the queue until Stop.
  void Start() {
    request();
    task_ = base::Task("dns grpc queue", [this] { drain(); });
  }

  // Once the server has shut down: waits for the answers under way, then for the queue's end.
  void Stop() {
    {
      std::unique_lock lock(m_);
      // Set under the lock that drain holds when it checks the flag and counts a new answer.
      // Either this wait sees that answer, or drain sees the flag and asks for no further call.
      stopping_ = true;
      idle_.wait(lock, [this] { return answering_ == 0; });
    }
    // Only after the last answer is done, since nothing may be put on a queue that has been shut
    // down. It also makes drain's Next return false once the queue is empty, which lets Join
    // finish.
    cq_->Shutdown();
    task_.Join();
  }

 private:
  // One call, owned through the raw pointer that serves as its tag. The tag comes off the queue
  // when a query arrives and again when the reply is out; drain deletes a call that never got a
  // query, done deletes the others.
  struct Call {
    grpc::ServerContext ctx;
    coredns::dns::DnsPacket req, resp;
    grpc::ServerAsyncResponseWriter<coredns::dns::DnsPacket> responder{&ctx};
    bool requested = true;  // until a query arrived, then answered
    base::LoopRegistration work;
  };

  // Puts one empty call up for the next query. drain calls it again for each arrival, so one is
  // waiting until the service stops.
  void request() {
    auto* c = new Call;
    service_.RequestQuery(&c->ctx, &c->req, &c->responder, cq_.get(), cq_.get(), c);
  }

  void drain() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
      auto* c = static_cast<Call*>(tag);
      // The reply's completion. Its ok flag does not matter: the call is over whether or not the
      // client got the answer.
      if (!c->requested) {
        done(c);
        continue;
      }
      if (!ok) {  // the server shuts down
        delete c;
        continue;
      }
      // Must be cleared before the answer starts, because the completion brings back the same tag
      // and would otherwise be taken for a new query.
      c->requested = false;
      {
        std::lock_guard lock(m_);
        ++answering_;
        if (stopping_) {
          // This completion comes back through done like the others, which lowers the count that
          // was just raised. No new call is requested.
          c->responder.FinishWithError(grpc::Status::CANCELLED, c);
          continue;
        }
        // Asked for before this query is answered, so that a slow answer does not hold up the next
        // arrival.
        request();
        if (s_.answering() == Answering::kMayWait) {
          // The answer may be out before the registration is stored: done waits for it.
          c->work = base::EventLoop::Process().Post("dns query", [this, c] {
            base::LongWork waits;  // an upstream resolver may take seconds
            answer(*c);
          });
          continue;
        }
      }
      // Answered here: a hand-off to a worker cost each query two wake-ups more than the
      // answer itself.
      answer(*c);
    }
  }

  // Both paths finish the call exactly once, and that completion is what leads to done. Nothing
  // here may touch the call after finishing it. A message that cannot be unpacked, or settings
  // that fail, end as a gRPC error and not as a DNS reply.
  void answer(Call& c) {
    auto reply = s_.Query(c.req.msg());
    if (!reply.ok()) {
      c.responder.FinishWithError(grpc::Status(grpc::StatusCode::UNKNOWN, reply.error().Message()), &c);
      return;
    }
    c.resp.set_msg(std::move(*reply));
    c.responder.Finish(c.resp, grpc::Status::OK, &c);
  }

  // Once the answer is out (or the call failed): the query's work has returned by then.
  void done(Call* c) {
    base::LoopRegistration work;
    {
      std::lock_guard lock(m_);
      // Taken under the lock because drain stores the registration while holding it: a reply that
      // completes early waits here until the registration is in place.
      work = std::move(c->work);
    }
    work.Reset();
    delete c;
    // The count drops last, after the call and its server context are gone, so Stop goes on only
    // when nothing of the call is left.
    std::lock_guard lock(m_);
    if (--answering_ == 0) idle_.notify_all();
  }

  // Held by reference: the Server must outlive the service.
  const Server& s_;
  coredns::dns::DnsService::AsyncService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  base::Task task_;
  std::mutex m_;
  std::condition_variable idle_;
  size_t answering_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::string AbsDomainName(std::string_view name) {
  if (name.empty() || name.ends_with('.')) return std::string(name);
  return std::string(name) + ".";
}

// A name missing from the table gives ErrHostUnknown, so the next answerer is asked. A name that
// is present but has no address of the wanted type gives ErrNoRelevantRecords, which settles the
// question: a TXT query for a fixed name never reaches the system's resolver.
base::Result<std::vector<dnsmsg::RR>> StaticLookupTable::Answer(std::string_view name, uint16_t qtype,
                                                                uint16_t qclass) {
  // Names are matched without regard to case, as DNS defines them: resolvers that vary the
  // case of their questions must still find the internal names.
  auto it = Entries.find(LowerText(name));
  if (it == Entries.end() || it->second.empty()) return ErrHostUnknown;
  // Made from the name as asked, not from the lower-case key, so the reply repeats the question's
  // spelling.
  auto wire = dnsmsg::NameFromText(name);
  if (!wire.ok()) return wire.error();
  std::vector<dnsmsg::RR> out;
  for (const auto& ip : it->second) {
    auto v4 = AsIPv4(ip);
    if (qtype == dnsmsg::TypeA && v4) out.push_back({*wire, dnsmsg::TypeA, qclass, kStaticTTL, *v4});
    if (qtype == dnsmsg::TypeAAAA && !Settings.IPv4Only && !v4) {
      out.push_back({*wire, dnsmsg::TypeAAAA, qclass, kStaticTTL, ip});
    }
  }
  if (out.empty()) return ErrNoRelevantRecords;
  return out;
}

// Resolves the name lists to addresses under the current settings. Keys are lower-case and end in
// a dot, as Answer looks them up, and a name put twice keeps the later addresses. An address that
// cannot be worked out fails the whole table, except for the registry names, which are then left
// out.
base::Result<StaticLookupTable> NamesForInternalIPs::Table() const {
  StaticLookupTable t;
  t.Settings = Settings;
  auto plan = Plan(Settings);
  auto put = [&](const std::vector<std::string>& names, std::vector<std::string> ips) {
    for (const auto& n : names) t.Entries[LowerText(AbsDomainName(n))] = ips;
  };
  auto host = plan.HostIP();
  if (!host.ok()) return host.error();
  put(HostNames, {Bytes4(*host), Bytes16(netutil::IPv6Host)});
  auto gw = plan.GatewayIP();
  if (!gw.ok()) return gw.error();
  put(GatewayNames, {Bytes4(*gw), Bytes16(netutil::IPv6Gateway)});
  auto vm = plan.VMExternalIP();
  if (!vm.ok()) return vm.error();
  put(VMNames, {Bytes4(*vm), Bytes16(netutil::IPv6Services)});
  auto services = plan.ServicesIP();
  if (!services.ok()) return services.error();
  bool usernet = Settings.NetworkType == "usernet";
  if (usernet) {
    put(HTTPProxyNames, {Bytes4(*gw), Bytes16(netutil::IPv6Gateway)});
  } else {
    // No IPv6 address here, so an AAAA question for these names is answered without records.
    put(HTTPProxyNames, {Bytes4(*services)});
  }
  for (const auto& n : RegistryProxyNames) {
    auto ip = usernet ? plan.GatewayIP() : plan.ServicesIP();
    if (!ip.ok()) continue;
    t.Entries[LowerText(AbsDomainName(n))] = usernet ? std::vector<std::string>{Bytes4(*ip), Bytes16(netutil::IPv6Gateway)}
                                          : std::vector<std::string>{Bytes4(*ip)};
  }
  return t;
}

// The initialisers are positional and must follow the order of the struct's fields. tableCache
// fills in the settings before it builds a table.
NamesForInternalIPs InternalNames() {
  return {{"host.norvak.internal"},
          {"gateway.norvak.internal"},
          {"vm.norvak.internal", "kubernetes.norvak.internal"},
          {"http.proxy.norvak.internal"},
          {"registry.norvak.internal"},
          {}};
}

// The proxy lists are empty, so this table leaves such names to the resolver behind it.
NamesForInternalIPs SystemNames() {
  return {{"host.norvak.localhost", "host.norvak.home"}, {"gateway.norvak.localhost"}, {"norvak-vm", "norvak-vm.local"},
          {},
          {},
          {}};
}

QueryFunc ResolverQuery(std::string nameserver) {
  return [nameserver](std::string_view name, uint16_t qtype) -> base::Result<dnsmsg::Msg> {
    struct __res_state st {};
    if (::res_ninit(&st) != 0) return base::Error::New("DnsQuery: resolver initialisation failed");
    struct Close {
      struct __res_state* s;
      ~Close() { ::res_nclose(s); }
    } close{&st};
    if (!nameserver.empty()) {
      auto colon = nameserver.rfind(':');
      sockaddr_in a{};
      a.sin_family = AF_INET;
      uint16_t port = 0;
      std::string_view ptext = colon == std::string::npos ? "" : std::string_view(nameserver).substr(colon + 1);
      auto [end, ec] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), port);
      a.sin_port = htons(port);
      // The whole port text must be a number from 1 to 65535: "53x" leaves a rest, 65536 does not
      // fit the type, and a missing port gives an empty text that fails to parse.
      if (ec != std::errc() || end != ptext.data() + ptext.size() || port == 0 ||
          ::inet_pton(AF_INET, nameserver.substr(0, colon).c_str(), &a.sin_addr) != 1) {
        return base::Errorf("DnsQuery: bad name server %q", nameserver);
      }
      st.nsaddr_list[0] = a;
      // With a count of one, the servers from the system's configuration are not asked.
      st.nscount = 1;
    }
    std::vector<uint8_t> buf(dnsmsg::MaxMsgSize);
    // Asks for exactly this name; the resolver's search domains are not tried.
    int n = ::res_nquery(&st, std::string(name).c_str(), ns_c_in, qtype, buf.data(), static_cast<int>(buf.size()));
    if (n < 0) {
      // The call also returns -1 when the server answered that the name or the record is missing,
      // so the reason has to be read from the state.
      switch (st.res_h_errno) {
        case HOST_NOT_FOUND: return ErrHostNotExist;
        case NO_DATA: return ErrNoRelevantRecords;
        default: return base::Errorf("DnsQuery: %s", ::hstrerror(st.res_h_errno));
      }
    }
    return dnsmsg::Unpack({buf.data(), static_cast<size_t>(n)});
  };
}

base::Result<std::vector<dnsmsg::RR>> SystemResolver::Answer(std::string_view name, uint16_t qtype,
                                                             uint16_t qclass) {
  if (qclass != dnsmsg::ClassINET) {
    Log().Infof("ignoring DNS Qclass %d != ClassINET", qclass);
    return base::Error::New("unknown DNS query class");
  }
  if ((Settings.IPv6Only && qtype == dnsmsg::TypeA) || (Settings.IPv4Only && qtype == dnsmsg::TypeAAAA)) {
    // An empty success and not an error: the reply then says there are no records of this type.
    // NXDOMAIN would deny the name for the other address family too.
    return std::vector<dnsmsg::RR>{};
  }
  return lookup(Query, name, qtype);
}

base::Result<std::vector<dnsmsg::RR>> debugAnswerer::Answer(std::string_view name, uint16_t qtype, uint16_t) {
  std::vector<dnsmsg::RR> out;
  if (LowerText(name) != kDebugName || qtype != dnsmsg::TypeA) return out;
  auto wire = dnsmsg::NameFromText(name);
  for (int i = 0; i < 100; ++i) {
    out.push_back({*wire, dnsmsg::TypeA, dnsmsg::ClassINET, 0, std::string{127, 0, 0, static_cast<char>(i)}});
  }
  return out;
}

namespace {

// The fixed names' table of the settings last asked with. Every query asks for it and the
// settings seldom change: building the table (the address plan, a map of names) for each one
// had cost more than answering from it. A failed build is not kept.
class tableCache {
 public:
  explicit tableCache(NamesForInternalIPs names) : names_(std::move(names)) {}
  base::Result<std::shared_ptr<StaticLookupTable>> Get(const Settings& s) {
    // Held while the table is built, so queries that arrive together after a change build it once.
    std::lock_guard lock(mu_);
    if (table_ && table_->Settings == s) return table_;
    // Queries still answering from the old table keep it alive through their own pointer.
    table_.reset();
    names_.Settings = s;
    auto table = names_.Table();
    if (!table.ok()) return table.error();
    table_ = std::make_shared<StaticLookupTable>(std::move(*table));
    return table_;
  }

 private:
  std::mutex mu_;
  NamesForInternalIPs names_;
  std::shared_ptr<StaticLookupTable> table_;  // never changed once made: queries share it
};

// A query's view of the shared table.
struct sharedTable : Answerer {
  std::shared_ptr<StaticLookupTable> table;
  explicit sharedTable(std::shared_ptr<StaticLookupTable> t) : table(std::move(t)) {}
  base::Result<std::vector<dnsmsg::RR>> Answer(std::string_view name, uint16_t qtype, uint16_t qclass) override {
    return table->Answer(name, qtype, qclass);
  }
};

// The fixed names' table under the settings, first of the answerers.
base::Result<std::optional<Answerers>> WithTable(tableCache& tables, const Settings& settings) {
  auto table = tables.Get(settings);
  if (!table.ok()) return table.error();
  Answerers a;
  a.push_back(std::make_unique<sharedTable>(std::move(*table)));
  return std::optional<Answerers>(std::move(a));
}

// Without a settings function every query is answered with SERVFAIL.
bool settingsMissing(const SettingsGetter& settings) {
  if (settings) return false;
  Log().Errorf("settingsGet must be set");
  return true;
}

}  // namespace

AnswererGetter SystemAnswerer(SettingsGetter settings, QueryFunc query) {
  auto tables = std::make_shared<tableCache>(SystemNames());
  return [settings, query, tables]() -> base::Result<std::optional<Answerers>> {
    if (settingsMissing(settings)) return std::optional<Answerers>{};
    // One copy serves both the table and the resolver, so a change of settings in between cannot
    // mix two states in one query.
    const Settings current = settings();
    auto a = WithTable(*tables, current);
    if (!a.ok()) return a;
    auto r = std::make_unique<SystemResolver>();
    r->Settings = current;
    r->Query = query;
    (*a)->push_back(std::move(r));
    return a;
  };
}

AnswererGetter InternalAnswerer(SettingsGetter settings) {
  auto tables = std::make_shared<tableCache>(InternalNames());
  return [settings, tables]() -> base::Result<std::optional<Answerers>> {
    if (settingsMissing(settings)) return std::optional<Answerers>{};
    auto a = WithTable(*tables, settings());
    if (a.ok()) (*a)->push_back(std::make_unique<debugAnswerer>());
    return a;
  };
}

// Waits until the count is below the limit. Each Inc needs one Dec, or a slot is lost for good.
void BoundedCounter::Inc() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ < max_; });
  ++count_;
}

void BoundedCounter::Dec() {
  {
    std::lock_guard lock(mu_);
    --count_;
  }
  // One slot was freed, so one waiter is enough; it is woken after the lock is released and need
  // not wait for it.
  cv_.notify_one();
}

// Shared by the whole process and never deleted, so a lookup still running at exit can return its
// slot.
BoundedCounter& ResolverSlots() {
  static auto* c = new BoundedCounter(kMaxResolverCalls);
  return *c;
}

// Builds the reply from the answerers in their order. Without answerers it is SERVFAIL. The first
// one that returns records, or an empty success, ends the search.
dnsmsg::Msg createReply(const std::optional<Answerers>& answerers, const dnsmsg::Msg& req) {
  dnsmsg::Msg r = dnsmsg::ErrorReply(req, dnsmsg::RcodeSuccess);
  // Only the first question is answered and repeated in the reply.
  if (r.question.size() > 1) r.question.resize(1);
  r.recursion_available = true;
  r.compress = true;
  if (!answerers) {
    r.rcode = dnsmsg::RcodeServerFailure;
    return r;
  }
  for (const auto& q : r.question) {
    std::string name = dnsmsg::NameToText(q.name);
    for (const auto& a : *answerers) {
      auto got = a->Answer(name, q.type, q.cls);
      if (!got.ok()) {
        const auto& err = got.error();
        if (err == ErrHostUnknown) continue;
        if (err == ErrHostNotExist) {
          r.rcode = dnsmsg::RcodeNameError;
          return r;
        }
        if (!(err == ErrNoRelevantRecords)) {
          Log().Warnf("DNS: failure: %s: %v", name + "\t" + TypeClassText(q.type, q.cls), err);
          continue;
        }
        // The name exists, so the reply stays successful and empty, and later answerers are not
        // asked.
        break;
      }
      for (auto& rr : *got) {
        // An SOA record nobody asked for belongs in the authority section, not among the answers.
        if (rr.type == dnsmsg::TypeSOA && q.type != dnsmsg::TypeSOA) {
          r.ns.push_back(std::move(rr));
        } else {
          r.answer.push_back(std::move(rr));
        }
      }
      break;
    }
  }
  return r;
}

base::Result<std::string> Server::Query(std::string_view msg) const {
  auto req = dnsmsg::Unpack({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  if (!req.ok()) return req.error();
  auto answerers = getter_();
  if (!answerers.ok()) return answerers.error();
  return dnsmsg::Pack(createReply(*answerers, *req));
}

// Accepts connections until the context ends. The listening descriptor stays the caller's and is
// not closed here.
base::Error Server::ServeFd(const base::Context& ctx, int listen_fd) const {
  return Serve(ctx, [listen_fd](const base::Context& actx) -> base::Result<int> {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {actx.DoneFd(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errno(errno);
      // Checked before accepting, so a connection that is waiting when the context ends is not
      // taken.
      if (fds[1].revents) return actx.Err();
      // Non-blocking, as gRPC requires of a descriptor handed to it.
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return c;
      // The client may be gone between poll and accept; that is no reason to stop serving.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return base::Errno(errno);
    }
  });
}

// Members are destroyed in reverse order, so the server goes before the service and the completion
// queue it uses.
struct Serving::State {
  grpc::ServerBuilder builder;
  std::optional<Service> service;
  std::unique_ptr<grpc::Server> server;
};

Serving::Serving(const Server& s) : s_(s) {}
Serving::~Serving() { Stop(); }

// Takes over the descriptor in each case: it is closed here on failure, otherwise it belongs to
// the gRPC server. The first call builds the server, and a failed start is not stored, so the next
// call tries again.
base::Error Serving::Add(int fd) {
  std::lock_guard lock(m_);
  if (stopped_) {
    ::close(fd);
    return base::Error::New("the gRPC server has stopped");
  }
  if (!st_) {
    auto st = std::make_unique<State>();
    st->service.emplace(s_, st->builder);
    st->server = st->builder.BuildAndStart();
    if (!st->server) {
      ::close(fd);
      return base::Error::New("starting the gRPC server");
    }
    // Calls can be requested only from a server that has started.
    st->service->Start();
    st_ = std::move(st);
  }
  grpc::AddInsecureChannelFromFd(st_->server.get(), fd);
  return {};
}

// The first call does the work and later ones return at once, the destructor's included. The state
// is moved out under the lock, so the slow shutdown does not block Add, which already sees
// stopped_ and refuses.
void Serving::Stop(const base::Error& why) {
  std::unique_ptr<State> st;
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
    stopped_ = true;
    st = std::move(st_);
  }
  if (st) {
    // A deadline of now cancels calls still open instead of waiting for them.
    st->server->Shutdown(std::chrono::system_clock::now());
    st->service->Stop();
  }
  if (why) {
    Log().Infof("%s: stopping with err = %s", s_.name(), why);
  } else {
    Log().Infof("%s: stopping", s_.name());
  }
}

std::unique_ptr<Serving> Server::Start() const {
  Log().Infof("%s: starting", name_);
  return std::unique_ptr<Serving>(new Serving(*this));
}

base::Error Server::Serve(const base::Context& ctx, const AcceptFunc& accept) const {
  auto serving = Start();
  base::Error err;
  for (;;) {
    auto c = accept(ctx);
    if (!c.ok()) {
      // The end of the context is the ordinary way to stop and is returned as no error.
      if (!ctx.IsDone()) err = c.error();
      break;
    }
    if (err = serving->Add(*c); err) break;
  }
  serving->Stop(err);
  return err;
}

}  // namespace norvak::grpcdns
