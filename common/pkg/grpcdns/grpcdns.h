// corehost's answers to the VM's DNS questions: one DNS message in, one out, over the
// DNS-over-gRPC service. The "system" server answers from a few aliases, then from this
// machine's resolver; the "internal" server answers the internal names from the address
// plan, then one debug name.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/dnsmsg/message.h"

namespace norvak::grpcdns {

// The VM's internal domain, routed here by the VM's DNS server.
inline constexpr std::string_view kInternalDomain = "norvak.internal.";
// Answered with 100 addresses: a reply far over 512 bytes for checking truncation.
inline constexpr std::string_view kDebugName = "truncation.debug.norvak.internal.";

struct Settings {
  std::string NetworkType;
  std::string TunnelryCIDR;
  std::string OverrideProxyHTTP;
  std::string OverrideProxyHTTPS;
  bool IPv6Only = false;
  bool IPv4Only = false;
  bool Sealcell = false;
  bool EnableInference = false;
  bool operator==(const Settings&) const = default;
};

// The answerer does not know the name: the next one is asked.
extern const base::Error ErrHostUnknown;
// NXDOMAIN.
extern const base::Error ErrHostNotExist;
// NOERROR without answers.
extern const base::Error ErrNoRelevantRecords;

class Answerer {
 public:
  virtual ~Answerer() = default;
  virtual base::Result<std::vector<dnsmsg::RR>> Answer(std::string_view name, uint16_t qtype, uint16_t qclass) = 0;
};
using Answerers = std::vector<std::unique_ptr<Answerer>>;
// The answerers for one query; nullopt (not an empty list) makes the reply SERVFAIL.
using AnswererGetter = std::function<base::Result<std::optional<Answerers>>()>;
using SettingsGetter = std::function<Settings()>;

// An absolute name ("a.b" becomes "a.b."); the empty name stays empty.
std::string AbsDomainName(std::string_view name);

// Names (text, absolute, lower case) to ordered addresses (4 or 16 bytes); questions match
// in any case.
struct StaticLookupTable : Answerer {
  std::map<std::string, std::vector<std::string>> Entries;
  grpcdns::Settings Settings;
  base::Result<std::vector<dnsmsg::RR>> Answer(std::string_view name, uint16_t qtype, uint16_t qclass) override;
};

struct NamesForInternalIPs {
  std::vector<std::string> HostNames;
  std::vector<std::string> GatewayNames;
  std::vector<std::string> VMNames;
  std::vector<std::string> HTTPProxyNames;
  std::vector<std::string> RegistryProxyNames;
  grpcdns::Settings Settings;
  base::Result<StaticLookupTable> Table() const;
};
// The two fixed name records (their Settings are left empty).
NamesForInternalIPs InternalNames();
NamesForInternalIPs SystemNames();

// One DNS question asked of a resolver, raw: the reply message or the resolver's verdict
// (ErrHostNotExist, ErrNoRelevantRecords, ErrHostUnknown, or another failure).
using QueryFunc = std::function<base::Result<dnsmsg::Msg>(std::string_view name, uint16_t qtype)>;
// This machine's stub resolver; `nameserver` ("ip:port", empty for the system's
// configuration) is where it asks.
QueryFunc ResolverQuery(std::string nameserver);

// The host's own name resolution.
struct SystemResolver : Answerer {
  grpcdns::Settings Settings;
  QueryFunc Query;
  base::Result<std::vector<dnsmsg::RR>> Answer(std::string_view name, uint16_t qtype, uint16_t qclass) override;
};

struct debugAnswerer : Answerer {
  base::Result<std::vector<dnsmsg::RR>> Answer(std::string_view name, uint16_t qtype, uint16_t qclass) override;
};

AnswererGetter SystemAnswerer(SettingsGetter settings, QueryFunc query);
AnswererGetter InternalAnswerer(SettingsGetter settings);

// Limits the lookups running at once: Inc waits while `max` are running.
class BoundedCounter {
 public:
  explicit BoundedCounter(int64_t max) : max_(max) {}
  void Inc();
  void Dec();

 private:
  int64_t count_ = 0;
  int64_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
};
BoundedCounter& ResolverSlots();

// The reply to `req` from the answerers (nullopt: SERVFAIL).
dnsmsg::Msg createReply(const std::optional<Answerers>& answerers, const dnsmsg::Msg& req);

class Server;

// A server's gRPC serving of the streams handed to it, which holds no thread while no stream
// was: gRPC's runtime, and with it its threads, start with the first one. Destroying it stops it.
class Serving {
 public:
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  // Serves a connected stream, which the serving then owns.
  base::Error Add(int fd);
  // Ends the calls under way and the serving, for the reason given (none: the serving's end);
  // later streams are closed.
  void Stop(const base::Error& why = {});

 private:
  friend class Server;
  explicit Serving(const Server& s);
  struct State;
  const Server& s_;
  std::mutex m_;
  std::unique_ptr<State> st_;
  bool stopped_ = false;
};

// Whether a server's answers may wait (for a resolver), or come from memory at once.
enum class Answering { kMayWait, kFromMemory };

class Server {
 public:
  Server(AnswererGetter getter, std::string name, Answering answering = Answering::kMayWait)
      : getter_(std::move(getter)), name_(std::move(name)), answering_(answering) {}
  // One DNS message in wire form to the packed reply.
  base::Result<std::string> Query(std::string_view msg) const;
  // Serves the gRPC service on a listening socket until ctx ends.
  base::Error ServeFd(const base::Context& ctx, int listen_fd) const;
  // The next connected stream to serve, which the server then owns; it returns when ctx ends.
  using AcceptFunc = std::function<base::Result<int>(const base::Context&)>;
  // Serves every stream that accept hands over until ctx ends (no error then) or accept fails.
  base::Error Serve(const base::Context& ctx, const AcceptFunc& accept) const;
  // Serves the streams handed over to the result, for a caller that accepts them itself.
  std::unique_ptr<Serving> Start() const;
  const std::string& name() const { return name_; }
  Answering answering() const { return answering_; }

 private:
  AnswererGetter getter_;
  std::string name_;
  Answering answering_;
};

}  // namespace norvak::grpcdns
