#include "osmason/pkg/guestlink/apicalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace norvak::osmason::guestlink {
namespace {

// The backend as the idle monitor's routes see it: each notice, in arrival order, one at a
// time; it answers only once let go.
class recordingBackend final : public proxy::OnAPICall {
 public:
  base::Error ApiCallStart(const base::Context& ctx, const std::string&, const std::string&, const std::string& path,
                           const std::string&, const std::string&) override {
    return record(ctx, "start " + path);
  }
  base::Error ApiCallStop(const base::Context& ctx, const std::string&, const std::string&, const std::string& path,
                          const std::string&, const std::string&) override {
    return record(ctx, "stop " + path);
  }
  base::Error record(const base::Context& ctx, std::string what) {
    if (busy_.exchange(true)) overlapped_ = true;
    if (held_) (void)gate.Recv(ctx);
    {
      std::lock_guard l(m_);
      seen_.push_back(std::move(what));
    }
    busy_ = false;
    seen.TrySend(true);
    return {};
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(m_);
    return seen_;
  }
  std::atomic<bool> held_{false}, overlapped_{false};
  base::Channel<bool> gate{1 << 16}, seen{1 << 16};

 private:
  std::atomic<bool> busy_{false};
  std::mutex m_;
  std::vector<std::string> seen_;
};

const base::Context kBg = base::Context::Background();

// A call is not held up by a backend that has not answered yet, and the backend still hears of
// every start before its stop, in the order the calls made them, one notice at a time.
TEST(APICallReporter, CallsGoOnWhileTheBackendIsSlowAndItHearsEveryNoticeInOrder) {
  auto backend = std::make_shared<recordingBackend>();
  backend->held_ = true;
  {
    apiCallReporter reporter(backend);
    std::vector<std::string> want;
    // As the router makes them: start and stop of each call under its own lock, from many threads.
    std::mutex routerLock;
    std::vector<std::thread> calls;
    std::mutex wantLock;
    for (int t = 0; t < 8; t++) {
      calls.emplace_back([&, t] {
        for (int i = 0; i < 50; i++) {
          const std::string path = "/c" + std::to_string(t) + "-" + std::to_string(i);
          for (bool start : {true, false}) {
            std::lock_guard l(routerLock);
            ASSERT_FALSE(start ? reporter.ApiCallStart(kBg, "GET", "", path, "", "ua")
                               : reporter.ApiCallStop(kBg, "GET", "", path, "", "ua"));
            std::lock_guard w(wantLock);
            want.push_back((start ? "start " : "stop ") + path);
          }
        }
      });
    }
    // Every call returned while the backend had answered nothing: none waited for it.
    for (auto& c : calls) c.join();
    EXPECT_TRUE(backend->Seen().empty());
    for (size_t i = 0; i < want.size(); i++) ASSERT_FALSE(backend->gate.Send(true));
    for (size_t i = 0; i < want.size(); i++) ASSERT_TRUE(backend->seen.Recv(kBg)) << i;
    EXPECT_EQ(backend->Seen(), want);
    EXPECT_FALSE(backend->overlapped_);
  }
}

// Notices still waiting when the proxy stops are sent before it goes: a lost stop would keep
// its call counted as in flight for as long as the backend runs.
TEST(APICallReporter, WhatWaitsAtTheStopIsSentAndABackendThatNeverAnswersIsGivenUp) {
  auto backend = std::make_shared<recordingBackend>();
  backend->held_ = true;
  {
    apiCallReporter reporter(backend);
    ASSERT_FALSE(reporter.ApiCallStart(kBg, "GET", "", "/info", "", "ua"));
    ASSERT_FALSE(reporter.ApiCallStop(kBg, "GET", "", "/info", "", "ua"));
    for (int i = 0; i < 2; i++) ASSERT_FALSE(backend->gate.Send(true));
  }
  EXPECT_EQ(backend->Seen(), (std::vector<std::string>{"start /info", "stop /info"}));

  auto silent = std::make_shared<recordingBackend>();
  silent->held_ = true;  // never let go
  const auto begin = std::chrono::steady_clock::now();
  {
    apiCallReporter reporter(silent, 16, std::chrono::milliseconds(200));
    ASSERT_FALSE(reporter.ApiCallStart(kBg, "GET", "", "/info", "", "ua"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60)) << "the stop waited on the backend";
}

}  // namespace
}  // namespace norvak::osmason::guestlink
