#include "platform/tcpowner.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/conn.h"

namespace norvak::platform {
namespace {

// A connection this process made is its own; the same from a child process is not, and an
// address that holds no connection is nobody's.
TEST(TCPOwner, TellsThisProcesssConnectionsFromAnotherProcesss) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const std::string port = (*l)->Address().substr((*l)->Address().rfind(':') + 1);

  auto own = DialTCP(base::Context::Background(), (*l)->Address());
  ASSERT_TRUE(own.ok());
  auto accepted = (*l)->AcceptSocket();
  ASSERT_TRUE(accepted.ok());
  auto mine = TCPPeerIsThisProcess((*accepted)->RemoteAddr().String(), (*l)->Address());
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  EXPECT_TRUE(*mine) << (*accepted)->RemoteAddr().String();

  base::Command child("bash", {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + port + "; exec sleep 20"});
  ASSERT_FALSE(child.Start());
  auto theirs = (*l)->AcceptSocket();
  ASSERT_TRUE(theirs.ok());
  auto other = TCPPeerIsThisProcess((*theirs)->RemoteAddr().String(), (*l)->Address());
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_FALSE(*other) << (*theirs)->RemoteAddr().String();
  ::kill(child.Pid(), SIGKILL);
  child.Wait().IgnoreError();

  EXPECT_FALSE(TCPPeerIsThisProcess("127.0.0.1:1", (*l)->Address()).value());
  EXPECT_FALSE(TCPPeerIsThisProcess("not an address", (*l)->Address()).ok());
}

}  // namespace
}  // namespace norvak::platform
