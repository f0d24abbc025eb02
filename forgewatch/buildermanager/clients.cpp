// Shared engine connections of running nodes and the look-ups that hand them out.
#include "forgewatch/buildermanager/records.h"
#include "forgewatch/logger/logger.h"

namespace norvak::forgewatch::buildermanager {

// released_ makes this handle give back its reference at most once; a second call would otherwise
// lower the count on behalf of another holder and close the connection under it.
base::Error Client::Close() {
  std::lock_guard l(mu_);
  if (released_) {
    logger::Log().Info("closing already released client");
    return {};
  }
  released_ = true;
  return sc_->Close();
}

base::Result<std::shared_ptr<Client>> SharedClient::Client() {
  std::lock_guard l(mu_);
  if (closed_) return base::Error::New("client is closed");
  refs_++;
  return std::make_shared<buildermanager::Client>(client_, shared_from_this());
}

// Closes the connection when the last reference goes. closed_ then stays set, so Client() fails
// from there on instead of wrapping the dropped client_.
base::Error SharedClient::Close() {
  std::lock_guard l(mu_);
  if (refs_ > 0) refs_--;
  if (refs_ == 0 && !closed_) {
    closed_ = true;
    base::Error err = client_->Close();
    client_.reset();
    return err;
  }
  return {};
}

std::string statusText(int status) {
  static const char* names[] = {"inactive", "starting", "running", "stopping", "stopped"};
  if (status >= 0 && status < 5) return names[status];
  return "unknown";
}

}  // namespace norvak::forgewatch::buildermanager
