/*
 * Turns the embedded eBPF objects into records with one typed pointer per program and map. A load
 * parses the bytes, loads the collection into the kernel, then moves members by name out of a
 * Binder into the caller's record. Ownership passes one member at a time, so after a failed bind
 * the record closes what it received and the Binder closes the rest. Closing a record runs through
 * shared helpers that fix the order and keep the first error.
 */
#include "osmason/pkg/init/ebpf/objects.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "base/format.h"

namespace norvak::osmason::init::ebpf {
namespace {

// Closes in list order and skips null members, so a partly bound record can be closed too. A
// failing Close does not stop the later ones.
template <typename Closer>
base::Error closeAll(std::initializer_list<Closer*> members) {
  base::Error first;
  for (auto* m : members) {
    if (!*m) continue;
    auto err = (*m)->Close();
    if (err && !first) first = std::move(err);
  }
  return first;
}

// Programs, then maps: the calls are sequenced here, not left to argument order.
template <typename Programs, typename Maps, typename Objects>
base::Error closeInOrder(Objects& o) {
  // The qualified names matter: a plain o.Close() would pick the record's own Close, which calls
  // this function again without end.
  base::Error programs = o.Programs::Close();
  base::Error maps = o.Maps::Close();
  return programs ? programs : maps;
}

base::Result<std::unique_ptr<pe::CollectionSpec>> parse(pe::Loader& loader, const char* name,
                                                        std::span<const uint8_t> object) {
  auto spec = loader.LoadSpec(name, object);
  if (!spec.ok()) return base::Errorf("can't load %s: %w", name, spec.error());
  return spec;
}

// Takes the named members out of the collection; what is left, and everything on a
// failure, is closed.
class Binder {
 public:
  explicit Binder(pe::Collection c) : c_(std::move(c)) {}
  // By now c_ holds only the members that no bind call claimed.
  ~Binder() { c_.Close().IgnoreError(); }
  base::Error Program(const std::string& name, std::unique_ptr<pe::Program>& into) {
    return take(c_.Programs, "program", name, into);
  }
  base::Error Map(const std::string& name, std::unique_ptr<pe::Map>& into) { return take(c_.Maps, "map", name, into); }

 private:
  template <typename T>
  static base::Error take(std::map<std::string, std::unique_ptr<T>>& from, const char* kind, const std::string& name,
                          std::unique_ptr<T>& into) {
    auto it = from.find(name);
    if (it == from.end()) return base::Errorf("%s %s not found in the object", kind, name);
    into = std::move(it->second);
    // The moved-from entry is null; erasing it keeps the destructor's Close from meeting an empty
    // pointer.
    from.erase(it);
    return {};
  }
  pe::Collection c_;
};

template <typename Objects, typename Bind>
base::Error loadObjects(pe::Loader& loader, const char* name, std::span<const uint8_t> object, Objects& obj,
                        Bind bind) {
  auto spec = parse(loader, name, object);
  if (!spec.ok()) return spec.error();
  auto c = loader.NewCollection(**spec);
  if (!c.ok()) return c.error();
  Binder b(std::move(*c));
  // If "allowed_pids" were missing, SocketConnect would already be in obj and is closed here,
  // while "events" is still in b and is closed by its destructor.
  if (auto err = bind(b)) {
    obj.Close().IgnoreError();
    return err;
  }
  return {};
}

}  // namespace

base::Error oom_tracerPrograms::Close() { return closeAll({&KprobeOomKillProcess}); }
base::Error oom_tracerMaps::Close() { return closeAll({&Events}); }
base::Error oom_tracerObjects::Close() {
  return closeInOrder<oom_tracerPrograms, oom_tracerMaps>(*this);
}

base::Error lsm_socket_connectPrograms::Close() { return closeAll({&SocketConnect}); }
// The list order is the close order: AllowedPids, then Events.
base::Error lsm_socket_connectMaps::Close() { return closeAll({&AllowedPids, &Events}); }
base::Error lsm_socket_connectObjects::Close() {
  return closeInOrder<lsm_socket_connectPrograms, lsm_socket_connectMaps>(*this);
}

base::Result<std::unique_ptr<pe::CollectionSpec>> loadOom_tracer(pe::Loader& loader) {
  return parse(loader, "oom_tracer", kOomTracerObject);
}

base::Result<std::unique_ptr<pe::CollectionSpec>> loadLsm_socket_connect(pe::Loader& loader) {
  return parse(loader, "lsm_socket_connect", kLsmSocketConnectObject);
}

base::Error loadOom_tracerObjects(pe::Loader& loader, oom_tracerObjects& obj) {
  // The names must match those in the object file exactly; a mismatch fails the whole load.
  return loadObjects(loader, "oom_tracer", kOomTracerObject, obj, [&obj](Binder& b) -> base::Error {
    if (auto err = b.Program("kprobe__oom_kill_process", obj.KprobeOomKillProcess)) return err;
    return b.Map("events", obj.Events);
  });
}

base::Error loadLsm_socket_connectObjects(pe::Loader& loader, lsm_socket_connectObjects& obj) {
  return loadObjects(loader, "lsm_socket_connect", kLsmSocketConnectObject, obj, [&obj](Binder& b) -> base::Error {
    if (auto err = b.Program("socket_connect", obj.SocketConnect)) return err;
    if (auto err = b.Map("allowed_pids", obj.AllowedPids)) return err;
    return b.Map("events", obj.Events);
  });
}

}  // namespace norvak::osmason::init::ebpf
