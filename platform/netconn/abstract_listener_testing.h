// A listener on an abstract Unix address (no file to leave behind), and its clients, for the
// tests of what accepts from listeners.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/netconn/socket_listener.h"

namespace norvak::netconn {

struct abstractListener {
  std::string name;
  std::unique_ptr<netconn::SocketListener> l;
  explicit abstractListener(const std::string& tag = "") : name("norvak-accept-each-" + std::to_string(::getpid()) + tag) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    l = std::make_unique<SocketListener>(fd, "@" + name, nullptr, "");
  }
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return addr;
  }
  int dial() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
};

}  // namespace norvak::netconn
