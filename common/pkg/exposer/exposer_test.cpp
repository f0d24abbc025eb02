/*
 * Runs the exposer and the approver against a port manager that opens real loopback sockets, so a
 * port conflict here is a true bind failure. One manager is shared by the exposers in a test, and
 * its map shows what remains published after adds, removals, refusals and approvals. The approver
 * test hands a single port number through several owners in turn, so its steps depend on their
 * order.
 */
#include "common/pkg/exposer/exposer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace norvak::exposer {
namespace {

// A TCP listener on 127.0.0.1; port 0 picks a free one.
int Listen(int port, int* bound = nullptr) {
  // The caller owns the returned descriptor and must close it. A failed bind or listen closes the
  // socket here and gives -1, so a refused port leaks nothing.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  // With port 0 the kernel chooses the number at bind time, so it has to be read back from the
  // socket.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// Binds each exposed TCP forward on the host for real, as the port publishing does.
class BindingManager : public PortManager {
 public:
  // Closes what a test left published, so the ports are free again for the next test.
  ~BindingManager() override {
    for (auto& [k, e] : exposed) close(e.second);
  }
  base::Error Expose(const base::Context&, const Record& f) override {
    int fd = Listen(static_cast<int>(f.OutPort));
    if (fd < 0) return base::Errorf("listen tcp %s:%d: bind: address already in use", f.OutIp, f.OutPort);
    exposed[f.String()] = {f, fd};
    return {};
  }
  base::Result<std::vector<Record>> ListExposed(const base::Context&) override {
    std::vector<Record> out;
    for (const auto& [k, e] : exposed) out.push_back(e.first);
    return out;
  }
  // Withdrawing a record that is not in the map is a success, not an error.
  base::Error Unexpose(const base::Context&, const Record& f) override {
    auto it = exposed.find(f.String());
    if (it != exposed.end()) {
      close(it->second.second);
      exposed.erase(it);
    }
    return {};
  }
  // Keyed by the record's String(); the value pairs the record with the descriptor that holds its
  // port, which lives as long as the entry.
  std::map<std::string, std::pair<Record, int>> exposed;
};

TEST(Exposer, AddListRemoveByResource) {
  auto manager = std::make_shared<BindingManager>();
  auto containers = NewExposer(manager, "norvak-containers");
  auto services = NewExposer(manager, "norvak-services");
  const auto bg = base::Context::Background();
  // Host port 0 lets the kernel pick, so the test cannot collide with a port in use on the
  // machine.
  ASSERT_FALSE(containers->Add(bg, base::Now(), "c1", "web", {{true, 0, 80, "127.0.0.1", "172.17.0.2", "IPv4-only"}}));
  // A container without ports publishes nothing, so the manager holds two records after three
  // adds, yet c2 must still be listed below.
  ASSERT_FALSE(containers->Add(bg, base::Now(), "c2", "idle", {}));
  ASSERT_FALSE(services->Add(bg, base::Now(), "s1", "svc", {{true, 0, 81, "127.0.0.1", "10.0.0.5", ""}}));
  ASSERT_EQ(manager->exposed.size(), 2u);
  // 18 is the length of "norvak-containers/": 17 characters of namespace and the slash.
  EXPECT_EQ(manager->exposed.begin()->second.first.Annotation.substr(0, 18), "norvak-containers/");
  auto ids = containers->List(bg);
  ASSERT_TRUE(ids.ok());
  // Sorted first, so the check does not depend on the order List returns.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_FALSE(containers->Remove(bg, base::Now(), "c1"));
  ASSERT_EQ(manager->exposed.size(), 1u);
  // The two exposers share a manager, and removing c1 from one must leave the other's record
  // alone.
  EXPECT_EQ(manager->exposed.begin()->second.first.Annotation, "norvak-services/s1");

  struct Case {
    ports::PortForward f;
    std::string err;
  };
  // An empty or unspecified remote address gives nothing to forward to, and 70000 is above 65535,
  // the highest TCP port.
  std::vector<Case> refused = {
      {{true, 1, 80, "", "", ""}, "invalid RemoteAddress "},
      {{true, 1, 80, "", "0.0.0.0", ""}, "invalid RemoteAddress 0.0.0.0"},
      {{true, 70000, 80, "", "10.0.0.1", ""}, "invalid local port 70000"},
  };
  for (const auto& c : refused) {
    base::Error err = containers->Add(bg, base::Now(), "bad", "bad", {c.f});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
  }
}

TEST(Approver, ATakenHostPortRefusesTheStartAndNothingStaysBound) {
  auto manager = std::make_shared<BindingManager>();
  auto approver = NewApprover(manager);
  int taken = 0;
  int holder = Listen(0, &taken);
  ASSERT_GE(holder, 0);
  int free_port = 0;
  // The listener is closed at once and its number kept, which gives a port that was free a moment
  // ago.
  close(Listen(0, &free_port));

  // The free port comes first on purpose: it can be bound before the taken one fails, so the empty
  // map below shows that it was released again.
  base::Error err = approver->Approve({{true, "127.0.0.1", free_port, "IPv4-only"}, {true, "127.0.0.1", taken, "IPv4-only"}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("exposing port TCP 127.0.0.1:" + std::to_string(taken)), std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
  EXPECT_TRUE(manager->exposed.empty());

  close(holder);
  EXPECT_FALSE(approver->Approve({{true, "127.0.0.1", taken, "IPv4-only"}, {true, "0.0.0.0", 0, "Dual-stack"}}));
  EXPECT_TRUE(manager->exposed.empty());
  // A port the system already publishes is left to the VM's own check.
  auto containers = NewExposer(manager, "norvak-containers");
  // From here the manager's own socket holds the port. A second bind would fail, so approval
  // succeeds only if the existing record is recognised.
  ASSERT_FALSE(containers->Add(base::Context::Background(), base::Now(), "c1", "web",
                               {{true, taken, 80, "127.0.0.1", "172.17.0.2", "IPv4-only"}}));
  EXPECT_FALSE(approver->Approve({{true, "127.0.0.1", taken, "IPv4-only"}}));
  // Approval must not withdraw the container's record while cleaning up after itself.
  EXPECT_EQ(manager->exposed.size(), 1u);
  // So is one published on every address (no address in its record) when a start asks for it on
  // all of them: a container started again before its old forward has gone.
  ASSERT_FALSE(containers->Remove(base::Context::Background(), base::Now(), "c1"));
  ASSERT_FALSE(containers->Add(base::Context::Background(), base::Now(), "c1", "web",
                               {{true, taken, 80, "", "172.17.0.2", ""}}));
  EXPECT_FALSE(approver->Approve({{true, "0.0.0.0", taken, ""}}));
  EXPECT_EQ(manager->exposed.size(), 1u);
}

}  // namespace
}  // namespace norvak::exposer
