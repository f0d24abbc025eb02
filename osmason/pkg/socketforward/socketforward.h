// The VM's end of the host-VM link: the stream that carries the multiplexer, and the Unix
// sockets through which the VM's programs reach the host's services over it.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"

namespace norvak::osmason::socketforward {

// Opens a fresh stream by the URL's scheme: "rwc" returns `rwc`, "listener" accepts one
// connection from `listener`, "connect" dials the host's vsock port (the path's last part;
// the URL's host is ignored), "tcp+connect" and "unix+connect" dial the URL's host or path.
base::Result<std::shared_ptr<netconn::Conn>> connect(const base::Context& ctx, const base::URL& u,
                                                     netconn::Listener* listener,
                                                     std::shared_ptr<netconn::Conn> rwc);

// Opens the Unix socket at `path` of the service `name` (mode 0660, its folders made 0755):
// the VM's publisher of the host's services.
base::Result<std::shared_ptr<netconn::Listener>> ListenProxy(::norvak::socketforward::libproxy::PeerType peer,
                                                             const std::string& name, const std::string& path);

// Publishes the service `name` on the socket ListenProxy opens and turns every connection to it
// into a channel to the unix destination `name`. Returns when ctx ends (nothing) or when
// accepting fails (that error).
base::Error setupOneProxy(const base::Context& ctx, ::norvak::socketforward::libproxy::PeerType peer,
                          const std::shared_ptr<::norvak::socketforward::libproxy::Multiplexer>& mux, const std::string& name,
                          const std::string& path);

}  // namespace norvak::osmason::socketforward
