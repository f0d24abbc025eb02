// Serving DNS on a UDP socket and a TCP listener, with queries dispatched by zone.
#pragma once

#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/dnsmsg/message.h"

namespace norvak::osmason::init::dns {

// The wire format is shared with corehost.
using namespace ::norvak::dnsmsg;  // NOLINT

// Where a handler writes its reply.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual base::Error WriteMsg(const Msg& m) = 0;
};

// Answers queries; the handler writes the reply itself, or writes nothing.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void TCP(const base::Context& ctx, ResponseWriter& w, const Msg& req) = 0;
  virtual void UDP(const base::Context& ctx, ResponseWriter& w, const Msg& req) = 0;
};

// Picks the handler of the longest registered zone that ends the first question's name,
// ignoring case; a DS query is matched from its parent, whose zone holds the record.
class ServeMux {
 public:
  // `zone` is a domain name ("." for every name); the handler must outlive the mux.
  base::Error Handle(std::string_view zone, Handler* h);
  // The handler for `req`, or null when no zone matches or there is no question.
  Handler* Match(const Msg& req) const;
  // Dispatches with a fresh 10 s context of its own (a reply outlives no server); REFUSED
  // when nothing matches.
  void Serve(ResponseWriter& w, const Msg& req, bool tcp) const;

 private:
  std::map<std::string, Handler*> zones_;  // lower-case wire name
};

// A socket served from the process's event loop: an idle server holds no thread. A ready
// query (UDP) or connection (TCP) is served on a worker of the loop's pool; while one is being
// served the socket is watched again, so a slow upstream answer holds one worker and the others
// go on serving, a few at once; a busy worker reads the next query before it waits again.
class [[nodiscard]] Serving {
 public:
  Serving() = default;
  Serving(Serving&&) noexcept = default;
  Serving& operator=(Serving&& other) noexcept;
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() { Stop(); }

  // Stops serving: once it has returned nothing is served any more (what was under way has
  // been answered). The socket stays open (its owner closes it).
  void Stop();

  struct State;

 private:
  friend base::Result<Serving> StartUDP(const base::Context& ctx, int fd, const ServeMux& mux);
  friend base::Result<Serving> StartTCP(const base::Context& ctx, int fd, const ServeMux& mux);
  std::shared_ptr<State> st_;
};

// Serves queries arriving on the bound UDP socket `fd` until ctx ends or Stop; the mux must
// outlive the serving.
base::Result<Serving> StartUDP(const base::Context& ctx, int fd, const ServeMux& mux);
// Serves length-prefixed queries on connections accepted from the listening socket `fd` until
// ctx ends or Stop; each connection may carry several queries.
base::Result<Serving> StartTCP(const base::Context& ctx, int fd, const ServeMux& mux);

// The same on the caller's thread, which waits for ctx to end.
base::Error ServeUDP(const base::Context& ctx, int fd, const ServeMux& mux);
base::Error ServeTCP(const base::Context& ctx, int fd, const ServeMux& mux);

}  // namespace norvak::osmason::init::dns
