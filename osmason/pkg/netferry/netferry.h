// netferry: hands the byte stream that corehost connects to its standard input and output over
// to init's socket forwarder in the VM, which reads and writes those descriptors itself; then it
// only waits for a signal. Its standard output is the stream, so it never prints there.
//
//   netferry [--pid-file FILE] [-d] guest [--addr-fd FD]
//   netferry --pid-file FILE kill
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::osmason::netferry {

// Where init takes the stream's descriptors.
inline constexpr const char* kGuestServices = "/run/guest-services";
inline constexpr const char* kReceiveFDsSocket = "socketforwarder-receive-fds.sock";
// The hand-over message: its data, then the descriptors read from and written to.
inline constexpr std::string_view kHandOverMessage = "socketforward";

// Sends data with the descriptors (as SCM_RIGHTS) over the connected Unix socket in one
// message.
base::Error SendFileDescriptors(const netconn::FdConn& conn, std::string_view data, const std::vector<int>& fds);

// Connects to the Unix socket at path, waiting while it is missing or refuses: the socket's
// folder is made and watched, and each change there is a new attempt. A listener that binds
// first must change its socket's mode once it listens (platform::ListenUnix does), or a dial
// refused in between waits for the folder's next change. Any other failure ends the wait; so
// does ctx.
base::Result<std::unique_ptr<netconn::FdConn>> waitAndDialUnix(const base::Context& ctx, const std::string& path);

// The program: runs the command line (without the program's name) and gives the exit status.
// Fatal failures end the process.
int Main(const std::vector<std::string>& args);

}  // namespace norvak::osmason::netferry
