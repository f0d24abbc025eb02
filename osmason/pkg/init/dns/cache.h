// Answers of one upstream kept for their TTLs, so that a name asked again is answered
// from memory instead of a round trip to the host.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "osmason/pkg/init/dns/server.h"

namespace norvak::osmason::init::dns {

class AnswerCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` is the steady clock unless a test moves time itself.
  explicit AnswerCache(Clock now = {});

  // The kept answer to `req`, made a reply to it: its id, flags and question, each TTL
  // lowered by the time it has been kept. Empty when nothing current is kept.
  std::optional<Msg> Lookup(const Msg& req);
  // Keeps `reply` to `req` for the smallest TTL among its records. Only positive answers
  // to a plain query of one question are kept: a negative answer carries no SOA to say how
  // long it may be kept, and a TTL of 0 asks for none.
  void Store(const Msg& req, const Msg& reply);
  // Forgets everything, for an upstream that may now answer differently.
  void Clear();

 private:
  struct Entry {
    std::shared_ptr<const Msg> reply;
    std::chrono::steady_clock::time_point stored, expires;
  };
  static std::optional<std::string> Key(const Msg& req);
  std::chrono::steady_clock::time_point Now() const;

  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace norvak::osmason::init::dns
