// The route-method case table shared by the backend client's tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json_any.h"
#include "base/result.h"
#include "common/pkg/backend/client.h"

namespace norvak::backend {

using JSON = base::json::Any;

inline void NoError(const base::Error& err) { EXPECT_FALSE(err) << err.Message(); }

template <typename T>
T Value(base::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(*r) : T{};
}

// What the server saw of one request.
struct Recorded {
  std::string method;
  std::string uri;
  std::string body;
  std::string session_id;
  std::string component;
  std::string binary;
  std::string name;
};

// One route method: the route it must reach, the request it must send, the answer the
// server gives, and the call that checks the decoded result.
struct Case {
  std::string name;
  std::string verb;
  std::string route;  // served as a literal path
  std::string uri;    // request target as sent
  std::string body;   // JSON text sent, "" for none
  std::string answer;  // JSON answer, "" for an empty 200
  std::function<void(Client&, const base::Context&)> call;
  // The call takes no context of the caller, so it is not numbered below the caller's session.
  bool own_context = false;
  // The answer is plain text copied to a sink.
  bool raw = false;
};

// A call that sends `record` as its body and reads nothing back.
template <typename R>
Case Send(std::string name, std::string verb, std::string path, std::string body,
          base::Error (Client::*method)(const base::Context&, const R&), R record) {
  return Case{name, verb, path, path, body, "", [method, record](Client& c, const base::Context& ctx) {
                NoError((c.*method)(ctx, record));
              }};
}

// A call without a body whose answer must decode to `want`.
template <typename T>
Case Get(std::string name, std::string verb, std::string path, std::string answer,
         base::Result<T> (Client::*method)(const base::Context&), T want) {
  return Case{name, verb, path, path, "", answer, [method, want](Client& c, const base::Context& ctx) {
                EXPECT_EQ(Value((c.*method)(ctx)), want);
              }};
}

// The groups of route cases of the methods that send or read a record, and all of them.
std::vector<Case> AppRouteCases();
std::vector<Case> SharingRouteCases();
std::vector<Case> CloudRouteCases();
std::vector<Case> RecordRouteCases();

}  // namespace norvak::backend
