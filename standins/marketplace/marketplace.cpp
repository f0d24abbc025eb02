/*
 * Runs an HTTPS test server whose requests all go to answer: it first applies the status and delay
 * Set for the path, then reads the file below root_. Files are read anew per request, so edits
 * show at once. mu_ guards answers_ between Set and answer.
 */
#include "standins/marketplace/marketplace.h"

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/format.h"

namespace norvak::standins::marketplace {

base::Result<std::unique_ptr<Marketplace>> Marketplace::Start(std::string root) {
  std::unique_ptr<Marketplace> m(new Marketplace(std::move(root)));
  // The handler keeps the raw pointer: returning m moves only the unique_ptr, while the object
  // stays where it is.
  Marketplace* self = m.get();
  auto tls = httpclient::httptest::StartWithTestCA(
      "marketplace stand-in CA", [self](const httpclient::httptest::RecordedRequest& r) { return self->answer(r); });
  if (!tls.ok()) return tls.error();
  m->ca_ = tls->CAPEM;
  m->server_ = std::move(tls->server);
  return m;
}

Marketplace::~Marketplace() {
  // Closed before the members go: mu_ and answers_, which the handler uses, are declared after
  // server_ and so destroyed first. server_ is null when Start failed.
  if (server_) server_->Close();
}

std::string Marketplace::Origin() const { return server_->URL(); }

void Marketplace::Set(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  answers_[path] = a;
}

std::vector<std::string> Marketplace::Requests() const {
  std::vector<std::string> out;
  for (const auto& r : server_->Requests()) out.push_back(r.Target);
  return out;
}

httpclient::httptest::Reply Marketplace::answer(const httpclient::httptest::RecordedRequest& r) {
  httpclient::httptest::Reply reply;
  const std::string path = r.Target.substr(0, r.Target.find('?'));
  Answer a;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the sleep below runs without the lock and a late path does not hold up
    // Set or other requests.
    if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
  }
  if (a.Delay.count() > 0) std::this_thread::sleep_for(a.Delay);
  if (a.Status != 200) {
    reply.Status = a.Status;
    return reply;
  }
  // Only plain names below the root: the stand-in serves its folder and nothing else.
  if (!path.starts_with("/") || path.find("/../") != std::string::npos || path.ends_with("/..") ||
      (r.Method != "GET" && r.Method != "HEAD")) {
    // The method decides first: a POST gets 405 even for a refused path.
    reply.Status = r.Method == "GET" || r.Method == "HEAD" ? 404 : 405;
    return reply;
  }
  auto body = base::ReadFile(root_ + path);
  if (!body.ok() || std::filesystem::is_directory(root_ + path)) {
    reply.Status = 404;
    return reply;
  }
  // HEAD keeps status 200 with an empty body.
  if (r.Method == "GET") reply.Body = *body;
  return reply;
}

}  // namespace norvak::standins::marketplace
