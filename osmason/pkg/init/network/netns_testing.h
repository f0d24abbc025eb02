// Tests that change network settings run them in a network namespace of their own.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/process.h"
#include "base/task.h"

namespace norvak::osmason::init::network::testing {

// Runs fn on a thread of its own whose network namespace is a fresh one, so that nothing of the
// machine's network changes; with loopbackUp, fixed ports on 127.0.0.1 are free there, and the
// processes fn starts share them.
inline void InPrivateNetwork(const std::function<void()>& fn, bool loopbackUp = false) {
  base::Task t("private network", [&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    if (loopbackUp) {
      ASSERT_FALSE(base::Command("ip", {"link", "set", "lo", "up"}).Run());
    }
    fn();
  });
}

}  // namespace norvak::osmason::init::network::testing
