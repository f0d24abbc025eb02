// Telling a listener whose readiness descriptor is a listening socket from one whose is not.
#pragma once

namespace norvak::netconn {

// Whether fd is a listening socket. Its shutdown, when its listener closes, turns it readable
// for good, so that an event loop's watch learns of the close as well as of connections; a
// listener that watches another descriptor is accepted from on a thread, where Close wakes it.
bool IsListeningSocket(int fd);

}  // namespace norvak::netconn
