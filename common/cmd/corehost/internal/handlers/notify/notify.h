// Questions to the user through the desktop user interface: message boxes the interface shows
// and answers, dialogs built from an error's recovery, and the proxy sign-in prompt.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/alert/alert.h"
#include "common/pkg/backend/notify/notify.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::handlers::notify {

using backend::notify::MessageBoxButton;

// Which message boxes the user asked not to see again.
class Alerter {
 public:
  virtual ~Alerter() = default;
  virtual bool IsOptedOut(const std::string& id) = 0;
  virtual void OptOutMessageBox(const std::string& id) = 0;
};

// The backend's alerter, whose opt-outs live in the settings.
std::shared_ptr<Alerter> SettingsAlerter(std::shared_ptr<alert::Alert> alert);

// The answer of a proxy sign-in prompt.
struct ProxyLogin {
  std::string Username;
  std::string Password;
  bool Cancelled = false;
};

// Starts the desktop user interface at a destination with its arguments.
using UIOpener = std::function<base::Error(const std::string& page, const std::vector<std::string>& args)>;

// Opens the proxy sign-in window and waits for its answer or the end of ctx.
base::Result<ProxyLogin> PromptUserForProxyLogin(const base::Context& ctx, const UIOpener& electron,
                                                 const std::string& proxy);

class Handler : public ipc::Handler {
 public:
  // A box still waiting for its answer when backendCtx ends gives up then, so the backend can stop.
  explicit Handler(std::shared_ptr<Alerter> alert, base::Context backendCtx = base::Context::Background());
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;

  struct Clicked {
    std::string label;
    std::string id;
  };
  // Waits for the user's answer without a time limit; an opted-out box answers at once, empty.
  base::Result<Clicked> DisplayMessageBox(const base::Context& ctx, const std::vector<MessageBoxButton>& buttons,
                                          const std::string& description, const std::string& kind,
                                          const std::string& optoutID, const std::string& title);
  base::Error HandleMessageBoxResponse(const base::Context& ctx, const std::string& buttonClicked,
                                       const std::string& id, bool optout);
  // The recovery action the user chose for the error, "Quit", or "Unknown".
  base::Result<std::string> DisplayQuestion(const base::Context& ctx, const base::Error& err);
  base::Result<std::string> DisplayError(const base::Context& ctx, const base::Error& err, bool flag);
  base::Error SubmitProxyLogin(const base::Context& ctx, const backend::notify::Credentials& credentials);
  base::Error AbortProxyLogin(const base::Context& ctx, const std::string& id);

 private:
  // Waits for the answer until waitCtx ends.
  base::Result<Clicked> display(const base::Context& waitCtx, const backend::notify::MessageBox& box);
  base::Result<std::string> showDialog(const base::Context& ctx, const base::Error& err, const std::string& kind);

  std::shared_ptr<Alerter> alert;
  std::shared_ptr<ipc::Events> events;
  base::Context backendCtx;
};

}  // namespace norvak::corehost::handlers::notify
