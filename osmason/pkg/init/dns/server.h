// Serving DNS on a UDP socket and a TCP listener, with queries dispatched by zone.
#pragma once

#include <sys/socket.h>

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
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

// Serves queries arriving on the bound UDP socket `fd` until ctx ends, on a few tasks of
// its own. The socket stays open (its owner closes it).
base::Error ServeUDP(const base::Context& ctx, int fd, const ServeMux& mux);
// Serves length-prefixed queries on connections accepted from the listening socket `fd`
// until ctx ends; each connection may carry several queries.
base::Error ServeTCP(const base::Context& ctx, int fd, const ServeMux& mux);

}  // namespace norvak::osmason::init::dns
