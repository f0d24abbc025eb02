/*
 * Runs the real client against a small HTTP peer on a Unix socket, so that both the bytes sent and
 * the errors returned are checked. A test scripts one response, makes its call, then reads the
 * recorded requests. The peer serves on a task of its own, and a mutex guards the requests that
 * the task and the test share.
 */
#include "common/pkg/windows/crossdistro/crossdistro.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/task.h"

namespace norvak::windows::crossdistro {
namespace {

const base::Context kBg = base::Context::Background();

// A one-answer-per-connection HTTP peer on a Unix socket: records each request and answers
// with the scripted response, or closes the connection unanswered when it is empty.
class ScriptedService {
 public:
  explicit ScriptedService(std::string response) : response_(std::move(response)) {
    // The path depends on the process alone, so two services in one process would collide: each
    // must be destroyed, and its folder removed, before the next binds. The loop body and the
    // braces in the tests see to that.
    dir_ = "/tmp/crossdistro-test-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    path = dir_ + "/service.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    // Started last: the socket already listens, so a client can connect as soon as the constructor
    // returns.
    task_ = base::Task("scripted service", [this] { serve(); });
  }
  ~ScriptedService() {
    stop_ = true;
    // Wakes a blocked accept4, which then fails and ends serve. The descriptor is closed only
    // after the join, so the task cannot use a number that has been given to another file.
    shutdown(fd_, SHUT_RDWR);
    task_.Join();
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  std::string path;

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The full length of the request, unknown until the blank line after the headers has
      // arrived.
      size_t want = std::string::npos;
      while (true) {
        ssize_t n = read(c, buf, sizeof buf);
        // A peer that closes early ends the read too; what came until then is still recorded.
        if (n <= 0) break;
        req.append(buf, n);
        size_t end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (want == std::string::npos) {
          size_t cl = base::ToLower(req).find("content-length: ");
          // Headers, the four bytes of the blank line, then the body; 16 is the length of
          // "content-length: ". With the blank line found at 120 and a length of 25, want is 149.
          // Without that header the request ends at the blank line.
          want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
        }
        if (req.size() >= want) break;
      }
      {
        std::lock_guard l(mu_);
        // Recorded before the answer goes out, so a test whose call has returned finds its request
        // here.
        requests_.push_back(req);
      }
      if (!response_.empty()) (void)!write(c, response_.data(), response_.size());
      close(c);
    }
  }

  std::string response_, dir_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  base::Task task_;
};

std::string Answer(int status, const std::string& body) {
  return base::Sprintf("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s", status,
                       static_cast<int>(body.size()), body);
}

TEST(CheckDistroTest, MapsTheServicesAnswersToThePackageErrors) {
  struct Case {
    std::string name, response;
    // Empty when the check is to succeed.
    base::Error want;  // identity
    std::string wantText;
  };
  std::vector<Case> cases = {
      {"ready", Answer(200, ""), {}, ""},
      {"no socket for the distribution", Answer(400, R"({"message":"dial unix /x: no such file or directory"})"),
       ErrFileNotFound, "file not found"},
      {"engine endpoint silent", Answer(500, R"({"message":"failed to ping api proxy router: timeout"})"),
       ErrPingAPIProxyRouter, "failed to ping api proxy router"},
      {"no command-line tool", Answer(500, R"({"message":"norvak not found in path: exec: no"})"), ErrNorvakNotFound,
       "norvak not found in PATH"},
      // The service's own text, which holds the lookup's "file not found" too.
      {"no command-line tool, as the service words it",
       Answer(500, R"({"message":"norvak not found in path: exec: \"norvak\": executable file not found in $PATH"})"),
       ErrNorvakNotFound, "norvak not found in PATH"},
      {"anything else", Answer(500, R"({"message":"disk 100% full"})"), ErrUnexpected,
       "disk 100% full: unexpected error"},
      {"closed without answer", "", ErrEOF, "EOF"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedService svc(tc.response);
    auto client = NewClient("test", svc.path);
    // Unescaped, the '&' would begin a second parameter and the '#' a fragment, and the service
    // would see a shorter name.
    base::Error err = client->CheckDistro(kBg, "Ubuntu 22.04&x=1#y");
    if (!tc.want) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, tc.want)) << err.Message();
      EXPECT_EQ(err.Message(), tc.wantText);
    }
    ASSERT_FALSE(svc.requests().empty());
    // The name reaches the service whole, as one query value.
    EXPECT_TRUE(base::HasPrefix(svc.requests()[0], "GET /check?distro=Ubuntu+22.04%26x%3D1%23y HTTP/1.1\r\n"))
        << svc.requests()[0];
  }
}

TEST(CheckDistroTest, AMissingServiceIsFileNotFoundItself) {
  auto client = NewClient("test", "/tmp/crossdistro-test-missing-" + std::to_string(getpid()) + ".sock");
  // The earlier deadline wins: 30 seconds here instead of the client's own 300.
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::seconds(30));
  base::Error err = client->CheckDistro(ctx, "Ubuntu");
  cancel();
  // Compared directly rather than through Is: the constant itself has to come back, with nothing
  // wrapped around it.
  EXPECT_EQ(err, ErrFileNotFound) << err.Message();
}

TEST(ClientTest, WriteFileAndAddMountSpeakTheServicesRecords) {
  {
    ScriptedService svc(Answer(200, ""));
    EXPECT_FALSE(NewClient("test", svc.path)->WriteFile(kBg, {.Distro = "", .Path = "", .Contents = ""}));
    std::string req = svc.requests().at(0);
    EXPECT_TRUE(base::HasPrefix(req, "POST /write HTTP/1.1\r\n")) << req;
    // The empty distro is left out, as its tag says omitempty; path and contents are sent even
    // when empty.
    EXPECT_TRUE(base::HasSuffix(req, "\r\n\r\n{\"path\":\"\",\"contents\":\"\"}")) << req;
  }
  {
    ScriptedService svc(Answer(200, R"({"original_source":"/home/a","rewritten_source":"/mnt/x/home/a"})"));
    auto resp = NewClient("test", svc.path)->AddMount(kBg, {.Distro = "Ubuntu", .Source = "/home/a"});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->OriginalSource, "/home/a");
    EXPECT_EQ(resp->RewrittenSource, "/mnt/x/home/a");
    // The answer has no source_kind, which leaves the field empty and is no error.
    EXPECT_EQ(resp->SourceKind, "");
    EXPECT_TRUE(base::HasSuffix(svc.requests().at(0), "{\"distro\":\"Ubuntu\",\"source\":\"/home/a\"}"));
  }
}

}  // namespace
}  // namespace norvak::windows::crossdistro
