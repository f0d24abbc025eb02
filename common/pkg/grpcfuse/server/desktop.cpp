/*
 * Adapts a desktop path controller to the file server's PathController interface: each call is
 * forwarded to the one shared object, and no other state is kept.
 */
#include "common/pkg/grpcfuse/server/desktop.h"

namespace norvak::grpcfuse::server {

namespace {

class Desktop final : public PathController {
 public:
  explicit Desktop(std::shared_ptr<pathcontroller::DesktopPathController> pc) : pc_(std::move(pc)) {}
  base::Error Approve(const std::string& path) override { return pc_->Approve(path); }
  bool HidesEntry(const std::string& path) override { return pc_->IsProtected(path); }
  base::Error ApproveFinal(const std::string& path) override { return pc_->ApproveFinal(path); }
  bool HidesFinal(const std::string& path) override { return pc_->IsProtectedFinal(path); }
  // The sense flips: when ProtectsAny returns true, this returns false.
  bool HidesNothing() override { return !pc_->ProtectsAny(); }
  base::Result<std::string> GetServerPath(const std::string& root, const std::string& name) override {
    return pc_->GetServerPath(root, name);
  }

 private:
  std::shared_ptr<pathcontroller::DesktopPathController> pc_;
};

}  // namespace

// pc must not be null, since every forwarded call dereferences it. The adapter shares ownership,
// so the controller lives at least as long as it.
std::shared_ptr<PathController> FromDesktop(std::shared_ptr<pathcontroller::DesktopPathController> pc) {
  return std::make_shared<Desktop>(std::move(pc));
}

}  // namespace norvak::grpcfuse::server
