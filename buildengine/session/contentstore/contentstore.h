// The content service over stores: the content API's server, each call handed to a store with
// the request's headers in its context, and a store's kinds of failure answered with their
// codes. NewAttachable serves several stores as one, chosen per request by the
// "craftmill-attachable-store-id" header, on a client session.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "buildengine/session/content/store.h"
#include "buildengine/session/session.h"

namespace norvak::buildengine::session::contentstore {

using content::Descriptor;
using content::Store;
using content::WalkFunc;
using content::WriterOpts;

inline constexpr const char* kStoreIDHeader = "craftmill-attachable-store-id";

// The stores by identifier, as one store: each operation goes to the store that its request
// names and fails, touching none, when it names none that is here.
class attachableContentStore final : public Store {
 public:
  explicit attachableContentStore(std::map<std::string, std::shared_ptr<Store>> stores) : stores_(std::move(stores)) {}

  base::Result<content::Info> Info(const base::Context& ctx, const std::string& dgst) override;
  base::Result<content::Info> Update(const base::Context& ctx, const content::Info& info,
                                     const std::vector<std::string>& fieldpaths) override;
  base::Error Walk(const base::Context& ctx, const WalkFunc& fn, const std::vector<std::string>& filters) override;
  base::Error Delete(const base::Context& ctx, const std::string& dgst) override;
  base::Result<std::vector<content::Status>> ListStatuses(const base::Context& ctx,
                                                          const std::vector<std::string>& filters) override;
  base::Result<content::Status> Status(const base::Context& ctx, const std::string& ref) override;
  base::Error Abort(const base::Context& ctx, const std::string& ref) override;
  base::Result<std::unique_ptr<content::Writer>> Writer(const base::Context& ctx, const WriterOpts& opts) override;
  base::Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const base::Context& ctx, const Descriptor& desc) override;

  base::Result<std::shared_ptr<Store>> choose(const base::Context& ctx) const;

 private:
  std::map<std::string, std::shared_ptr<Store>> stores_;
};

// The content API's server over one store.
class contentService;
std::shared_ptr<contentService> NewContentService(std::shared_ptr<Store> store);

class attachable final : public Attachable {
 public:
  explicit attachable(std::shared_ptr<contentService> service) : service_(std::move(service)) {}
  void Register(Server& server) override;

 private:
  std::shared_ptr<contentService> service_;
};

std::shared_ptr<Attachable> NewAttachable(std::map<std::string, std::shared_ptr<Store>> stores);

}  // namespace norvak::buildengine::session::contentstore
