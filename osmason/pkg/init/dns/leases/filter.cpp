// The packet filter over the allow maps and tries that the egress filter reads, and the
// monitor of the packets it drops.
#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/dns/leases/leases.h"
#include "osmason/pkg/init/dns/leases/records.h"

namespace norvak::osmason::init::dns::leases {
namespace {

namespace pe = platform::ebpf;

const logger::ComponentLogger& Log() {
  static const auto* l = new logger::ComponentLogger(logger::Component("dns"));
  return *l;
}

// Tries IPv4 first, then IPv6, and returns the address bytes in network order: 4 for IPv4, 16 for
// IPv6. The callers pick the map by that length; nullopt means the text is neither.
std::optional<std::vector<uint8_t>> parseIP(const std::string& text) {
  std::vector<uint8_t> b(16);
  if (::inet_pton(AF_INET, text.c_str(), b.data()) == 1) return std::vector<uint8_t>(b.begin(), b.begin() + 4);
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return b;
  return std::nullopt;
}

std::string bytesText(const std::vector<uint8_t>& b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? " " : "") + std::to_string(b[i]);
  return s + "]";
}

uint32_t machineOrder(const std::vector<uint8_t>& b) {
  uint32_t v = 0;
  std::memcpy(&v, b.data(), std::min<size_t>(4, b.size()));
  return v;
}

// The trie's key: the prefix length (little-endian), then the network's address bytes.
std::vector<uint8_t> marshalIPNet(const Net& n) {
  std::vector<uint8_t> key(4 + n.ip.size());
  uint32_t bits = static_cast<uint32_t>(n.prefix);
  for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(bits >> (8 * i));
  std::memcpy(key.data() + 4, n.ip.data(), n.ip.size());
  return key;
}

// Writes single addresses to two maps and networks to two tries, one of each per IP family. It
// keeps no copy of the entries, so listing and clearing read the keys back from the maps.
class ebpfFilter : public ipFilter {
 public:
  ebpfFilter(std::unique_ptr<pe::Map> m, std::unique_ptr<pe::Map> m6, std::unique_ptr<pe::Map> t,
             std::unique_ptr<pe::Map> t6)
      : m_(std::move(m)), m6_(std::move(m6)), t_(std::move(t)), t6_(std::move(t6)) {}

  base::Error Add(const std::string& ip, const std::string& name) override {
    Log().Infof("Add       %s for %s", ip, name);
    auto b = parseIP(ip);
    if (!b) return base::Errorf("adding %s: not an IP address", ip);
    // Answers give A records only; an IPv6 address takes the IPv6 map's 16-byte key.
    pe::Map& into = b->size() == 4 ? *m_ : *m6_;
    if (auto err = into.Update(*b, *b)) {
      return base::Errorf("putting map key %v = %v: %w", machineOrder(*b), machineOrder(*b), err);
    }
    return {};
  }

  base::Error AddNet(const Net& n) override {
    Log().Infof("AddNet    %s", n.String());
    auto key = marshalIPNet(n);
    // The value is eight zero bytes for either family; the network is told by the key alone.
    std::vector<uint8_t> zero(8);
    if (auto err = trie(n).Update(key, zero)) return base::Errorf("putting trie key %v = %v: %w", bytesText(key), 0, err);
    return {};
  }

  // Lists IPv4 before IPv6. A map whose keys cannot be read is skipped without an error, so the
  // list may be incomplete; networks in the tries are not part of it.
  std::vector<std::string> ListIPs() override {
    std::vector<std::string> out;
    for (auto* m : {m_.get(), m6_.get()}) {
      size_t want = m == m_.get() ? 4 : 16;
      auto keys = m->Keys();
      if (!keys.ok()) continue;
      for (const auto& k : *keys) {
        if (k.size() != want) {
          Log().Warnf("unexpected key length: %v", k.size());
          continue;
        }
        out.push_back(IPText(k));
      }
    }
    return out;
  }

  // An expired address stops being allowed: a learned address lasts its TTL and the grace.
  base::Error Remove(const std::string& ip) override {
    auto b = parseIP(ip);
    if (!b) return base::Errorf("removing %s: not an IP address", ip);
    auto err = (b->size() == 4 ? *m_ : *m6_).Delete(*b);
    // A missing key counts as removed: UpdatePolicy empties the maps while the allowed cache keeps
    // its deadlines, so an expiry can come for an address that is already gone.
    if (err && !base::Is(err, pe::ErrKeyNotExist)) return err;
    return {};
  }

  void RemoveAllIP() override {
    removeAll(*m_, 4, "IPv4");
    Log().Info("Removing IPv4s complete");
    removeAll(*m6_, 16, "IPv6");
  }

  base::Error RemoveNet(const Net& n) override {
    Log().Infof("RemoveNet %s", n.String());
    auto key = marshalIPNet(n);
    auto err = trie(n).Delete(key);
    if (err && !base::Is(err, pe::ErrKeyNotExist)) return base::Errorf("removing trie key %v: %w", bytesText(key), err);
    return {};
  }

 private:
  pe::Map& trie(const Net& n) { return n.ip.size() == 4 ? *t_ : *t6_; }

  // Reads the keys first and then deletes them, so the map is not changed while it is being
  // listed. If the keys cannot be read the list is empty and nothing is removed; a failed delete
  // is logged and the rest still go.
  void removeAll(pe::Map& m, size_t want, const char* family) {
    auto keys = m.Keys();
    std::vector<std::vector<uint8_t>> all = keys.ok() ? *keys : std::vector<std::vector<uint8_t>>{};
    Log().Infof("Removing all %d %ss", all.size(), family);
    for (const auto& k : all) {
      if (k.size() != want) {
        Log().Warnf("unexpected key length: %v", k.size());
        continue;
      }
      Log().Infof("Remove    %s", IPText(k));
      auto err = m.Delete(k);
      if (err && !base::Is(err, pe::ErrKeyNotExist)) Log().Warnf("removing %s: %v", IPText(k), err);
    }
  }

  std::unique_ptr<pe::Map> m_, m6_, t_, t6_;
};

}  // namespace

std::string flow::String() const { return base::Sprintf("dropped packet src = %s, dst = %s", IPText(Src), IPText(Dst)); }

namespace {
std::optional<flow> decode(std::span<const uint8_t> raw, size_t n) {
  if (raw.size() < 2 * n) return std::nullopt;
  flow f;
  f.Dst.assign(raw.begin(), raw.begin() + n);
  f.Src.assign(raw.begin() + n, raw.begin() + 2 * n);
  return f;
}
}  // namespace

std::optional<flow> decodeBlockedPacket(std::span<const uint8_t> raw) { return decode(raw, 4); }
std::optional<flow> decodeBlockedPacket6(std::span<const uint8_t> raw) { return decode(raw, 16); }

// Waits for the pin to appear, trying again about every 100 ms. An error other than a missing path
// is returned at once. The wait has no time limit of its own: it ends early only when ctx does,
// with ctx's error.
base::Result<std::unique_ptr<pe::Map>> loadPinnedMap(const base::Context& ctx, pe::Loader& loader,
                                                     const std::string& path) {
  base::Time first = base::Now(), said = first;
  while (true) {
    auto m = loader.LoadPinnedMap(path);
    if (m.ok() || !base::IsNotExist(m.error())) return m;
    if (base::Now() - said > std::chrono::seconds(10)) {
      Log().Infof("still waiting for %s after %s", path, base::Now() - first);
      said = base::Now();
    }
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return ctx.Err();
  }
}

// All four maps or none: the first failure gives a noopFilter instead, and the maps loaded until
// then are released. Since loadPinnedMap waits for a missing pin, this blocks until the maps exist
// or ctx ends.
std::unique_ptr<ipFilter> newIPFilter(const base::Context& ctx, const Options& o) {
  if (!o.ebpfUnavailable.empty()) {
    Log().Warnf("unable to load map. Kernel too old? %s", o.ebpfUnavailable);
    return std::make_unique<noopFilter>();
  }
  pe::Loader& loader = o.loader ? *o.loader : pe::Libbpf();
  std::unique_ptr<pe::Map> maps[4];
  const char* names[4] = {"allowed_map", "allowed_map6", "allowed_trie", "allowed_trie6"};
  for (int i = 0; i < 4; ++i) {
    auto m = loadPinnedMap(ctx, loader, o.bpffs + "/" + names[i]);
    if (!m.ok()) {
      Log().Warnf(i < 2 ? "unable to load map. Kernel too old? %s" : "unable to load trie. Kernel too old? %s", m.error());
      return std::make_unique<noopFilter>();
    }
    maps[i] = std::move(*m);
  }
  return std::make_unique<ebpfFilter>(std::move(maps[0]), std::move(maps[1]), std::move(maps[2]), std::move(maps[3]));
}

namespace {

// The name is empty when the destination is not in blocked, for example because its deadline has
// passed.
void report(endpointCache& blocked, const flow& f) { Log().Infof("%s, name = %s", f.String(), blocked.LookupName(IPText(f.Dst))); }

struct family {
  const char* name;
  std::optional<flow> (*decode)(std::span<const uint8_t>);
};

base::Error watchRing(const base::Context& ctx, pe::Loader& loader, pe::Map& events, const family& fam,
                      endpointCache& blocked) {
  Log().Infof("logging %s flow decisions to stderr", fam.name);
  auto r = loader.NewRingReader(events);
  if (!r.ok()) return base::Errorf("opening %s ringbuf reader: %w", fam.name, r.error());
  std::unique_ptr<pe::RingReader> reader = std::move(*r);
  {
    // Read is not given ctx, so the end of ctx closes the reader; Read then fails with ErrClosed,
    // the one error that leaves the loop.
    auto closer = base::AfterFuncScoped(ctx, [&] { reader->Close().IgnoreError(); });
    while (true) {
      auto rec = reader->Read();
      if (!rec.ok()) {
        if (base::Is(rec.error(), pe::ErrClosed)) break;
        Log().Warnf("reading from %s reader: %s", fam.name, rec.error());
        continue;
      }
      auto f = fam.decode(*rec);
      if (!f) {
        Log().Warnf("parsing %s ringbuf event: %s", fam.name, base::Errorf("record of %d bytes is too short", rec->size()));
        continue;
      }
      report(blocked, *f);
    }
  }
  Log().Infof("%s flows ringbuf closed", fam.name);
  return {};
}

// The queue is polled: it is emptied every ten seconds, so a drop may be logged that much later.
// Any Pop error, an empty queue included, ends the round; records too short to decode are skipped
// silently.
base::Error watchQueue(const base::Context& ctx, pe::Map& events, const family& fam, endpointCache& blocked) {
  const auto every = std::chrono::seconds(10);
  Log().Infof("logging %s flow decisions to stderr every %s", fam.name, base::Duration(every));
  while (!ctx.WaitFor(every)) {
    while (true) {
      auto rec = events.Pop();
      if (!rec.ok()) break;
      if (auto f = fam.decode(*rec)) report(blocked, *f);
    }
  }
  return {};
}

}  // namespace

// Returns no error when the maps cannot be loaded, so Run's group does not fail for lack of drop
// reports.
base::Error Handler::monitorBlockedPackets(const base::Context& ctx) {
  if (!o_.ebpfUnavailable.empty()) {
    Log().Warnf("unable to load map. Kernel too old? %s", o_.ebpfUnavailable);
    return {};
  }
  pe::Loader& loader = o_.loader ? *o_.loader : pe::Libbpf();
  auto m4 = loadPinnedMap(ctx, loader, o_.bpffs + "/blocked_packets");
  if (!m4.ok()) {
    Log().Warnf("unable to load map. Kernel too old? %s", m4.error());
    return {};
  }
  auto m6 = loadPinnedMap(ctx, loader, o_.bpffs + "/blocked_packets6");
  if (!m6.ok()) {
    Log().Warnf("unable to load map. Kernel too old? %s", m6.error());
    return {};
  }
  const family v4{"IPv4", decodeBlockedPacket}, v6{"IPv6", decodeBlockedPacket6};
  constexpr uint32_t kQueue = 22;  // BPF_MAP_TYPE_QUEUE
  // The IPv4 map's type decides for both families.
  bool queues = (*m4)->Type() == kQueue;
  base::ErrGroup group(ctx);
  const base::Context& g = group.context();
  pe::Map& e4 = **m4;
  pe::Map& e6 = **m6;
  if (queues) {
    group.Go([&] { return watchQueue(g, e4, v4, blocked); });
    group.Go([&] { return watchQueue(g, e6, v6, blocked); });
  } else {
    group.Go([&] { return watchRing(g, loader, e4, v4, blocked); });
    group.Go([&] { return watchRing(g, loader, e6, v6, blocked); });
  }
  // The tasks hold references to the maps, families and g in this stack frame, so Wait must come
  // before they go.
  return group.Wait();
}

}  // namespace norvak::osmason::init::dns::leases
