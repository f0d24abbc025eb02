#include "osmason/pkg/init/dns/cache.h"

#include <algorithm>
#include <limits>

namespace norvak::osmason::init::dns {

namespace {

// The upstream answers a handful of names; a client asking for ever new ones must not grow
// the cache without end.
constexpr size_t kMaxEntries = 4096;

}  // namespace

AnswerCache::AnswerCache(Clock now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point AnswerCache::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

// The question's exact bytes: an upstream that tells names apart by case gets the same
// answers through the cache as without it.
std::optional<std::string> AnswerCache::Key(const Msg& req) {
  if (req.opcode != OpcodeQuery || req.response || req.question.size() != 1) return std::nullopt;
  const Question& q = req.question[0];
  std::string key = q.name;
  key.push_back(static_cast<char>(q.type >> 8));
  key.push_back(static_cast<char>(q.type));
  key.push_back(static_cast<char>(q.cls >> 8));
  key.push_back(static_cast<char>(q.cls));
  return key;
}

std::optional<Msg> AnswerCache::Lookup(const Msg& req) {
  auto key = Key(req);
  if (!key) return std::nullopt;
  auto now = Now();
  Entry e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(*key);
    if (it == entries_.end()) return std::nullopt;
    if (now >= it->second.expires) {
      entries_.erase(it);
      return std::nullopt;
    }
    e = it->second;
  }
  Msg r = *e.reply;
  r.id = req.id;
  r.recursion_desired = req.recursion_desired;
  r.checking_disabled = req.checking_disabled;
  r.question = req.question;
  auto kept = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - e.stored).count());
  for (auto* section : {&r.answer, &r.ns}) {
    for (RR& rr : *section) rr.ttl = rr.ttl > kept ? rr.ttl - kept : 0;
  }
  return r;
}

void AnswerCache::Store(const Msg& req, const Msg& reply) {
  auto key = Key(req);
  if (!key || reply.rcode != RcodeSuccess || reply.truncated || reply.answer.empty()) return;
  uint32_t ttl = std::numeric_limits<uint32_t>::max();
  for (const auto* section : {&reply.answer, &reply.ns}) {
    for (const RR& rr : *section) ttl = std::min(ttl, rr.ttl);
  }
  if (ttl == 0) return;
  auto now = Now();
  Entry e{std::make_shared<const Msg>(reply), now, now + std::chrono::seconds(ttl)};
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxEntries && !entries_.contains(*key)) entries_.clear();
  entries_[*key] = std::move(e);
}

void AnswerCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace norvak::osmason::init::dns
