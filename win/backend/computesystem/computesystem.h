// The compute-system wrapper: one compute system of the Host Compute Service, created from a
// JSON document, started, terminated, queried, waited for and closed. The service answers many
// operations "pending" and reports completion later through a notification callback on its own
// threads; the wrapper turns those into blocking calls bounded by time-outs and turns result
// codes and result documents into errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "win/backend/computesystem/service.h"
#include "win/backend/hcsschema/hcsschema.h"

namespace norvak::win::backend::computesystem {

// Result codes the wrapper tests.
inline constexpr HRESULT kOperationPending = static_cast<HRESULT>(0xC0370103);
inline constexpr HRESULT kSystemAlreadyStopped = static_cast<HRESULT>(0xC0370110);
inline constexpr HRESULT kSystemNotFound = static_cast<HRESULT>(0xC037010E);
inline constexpr HRESULT kUnexpectedExit = static_cast<HRESULT>(0xC0370106);

// Fixed error values, compared by identity.
extern const base::Error ErrTimeout;                 // no notification within the time-out
extern const base::Error ErrAlreadyClosed;           // the handle was closed
extern const base::Error ErrNotificationSourceClosed;
extern const base::Error ErrInvalidNotificationType;
extern const base::Error ErrServiceLost;             // "lost communication with compute service"
extern const base::Error ErrUnexpectedExit;          // "unexpected container exit"
extern const base::Error ErrUnexpectedValue;         // "unexpected value returned from hcs"

enum class hcsNotification : uint32_t {
  Invalid = 0,
  SystemExited = 1,
  SystemCreateCompleted = 2,
  SystemStartCompleted = 3,
  SystemPauseCompleted = 4,
  SystemResumeCompleted = 5,
  SystemCrashReport = 6,
  SystemSiloJobCreated = 7,
  SystemSaveCompleted = 8,
  SystemRdpEnhancedModeStateChanged = 9,
  SystemShutdownFailed = 10,
  SystemGetPropertiesCompleted = 11,
  SystemModifyCompleted = 12,
  SystemCrashInitiated = 13,
  SystemGuestConnectionClosed = 14,
  ProcessExited = 0x10000,
  ServiceDisconnect = 0x1000000,
};
std::string String(hcsNotification n);

// A failed result code as an error carrying its number: with the Win32 facility (7) the low 16
// bits, else the whole code.
base::Error NumberedError(HRESULT code, bool keepWhole = false);
// The number of such an error, or 0.
uint32_t ErrorNumber(const base::Error& err);

struct ErrorEvent {
  std::string Message;
  std::string StackTrace;
  std::string Provider;
  uint16_t EventID = 0;
  uint32_t Flags = 0;
  std::string Source;
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(ErrorEvent, (), (Message, StackTrace, Provider, EventID, Flags, Source))
NORVAK_TAGS(ErrorEvent, {"EventID", R"(json:"EventId")"})

struct hcsResult {
  int32_t Error = 0;
  std::string ErrorMessage;
  std::vector<ErrorEvent> ErrorEvents;
};
BOOST_DESCRIBE_STRUCT(hcsResult, (), (Error, ErrorMessage, ErrorEvents))

// The service's error events in a result document; none for an empty or unreadable one.
std::vector<ErrorEvent> ResultEvents(const std::string& result);

class HcsError : public base::ErrorImpl {
 public:
  HcsError(std::string op, base::Error err, std::vector<ErrorEvent> events)
      : Op(std::move(op)), Err(std::move(err)), Events(std::move(events)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }
  bool Temporary() const;
  bool Timeout() const;

  std::string Op;
  base::Error Err;
  std::vector<ErrorEvent> Events;
};

class SystemError : public HcsError {
 public:
  SystemError(std::string id, std::string op, base::Error err, std::vector<ErrorEvent> events)
      : HcsError(std::move(op), std::move(err), std::move(events)), ID(std::move(id)) {}
  std::string Message() const override;
  std::string ID;
};

// Time-outs, read once: the environment's NORVAK_HCS_CREATE_TIMEOUT, NORVAK_HCS_START_TIMEOUT
// and NORVAK_HCS_CALL_TIMEOUT in whole seconds override the 240 s defaults.
struct Timeouts {
  base::Duration create, start, call;
};
const Timeouts& CurrentTimeouts();
// A positive whole number of seconds, else the default.
base::Duration TimeoutFromText(const std::string& text, base::Duration def);

class System {
 public:
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  const std::string& ID() const { return id_; }
  base::Error Start(const base::Context& ctx);
  // Asks for termination and returns without waiting for the exit.
  base::Error Terminate(const base::Context& ctx);
  // The exit, or ctx's end.
  base::Error WaitCtx(const base::Context& ctx);
  base::Result<hcsschema::Properties> Properties(const base::Context& ctx, const std::vector<std::string>& types);
  // Removes the notification registration and closes the handle.
  base::Error CloseCtx(const base::Context& ctx);

 private:
  friend base::Result<std::shared_ptr<System>> CreateComputeSystem(const base::Context&, const std::string&,
                                                                    const hcsschema::ComputeSystem&);
  explicit System(std::string id) : id_(std::move(id)) {}
  base::Error makeError(const std::string& op, const base::Error& cause, std::vector<ErrorEvent> events) const;
  base::Error registerCallback(const base::Context& ctx);
  base::Error unregisterCallback(const base::Context& ctx);
  base::Error closeLocked(const base::Context& ctx);
  void waitBackground();
  void signalExit(const base::Error& err);

  std::shared_mutex handleLock_;
  HcsSystem handle_ = 0;
  std::string id_;
  uintptr_t callbackNumber_ = 0;
  bool registered_ = false;
  base::Once closedWaitOnce_;
  base::Channel<int> waitBlock_;  // closed once: the exit signal
  base::Error waitError_;
  base::Task waiter_;
};

base::Result<std::shared_ptr<System>> CreateComputeSystem(const base::Context& ctx, const std::string& id,
                                                          const hcsschema::ComputeSystem& document);

// Grants the VM access to the file; no time-out.
base::Error hcsGrantVmAccess(const std::string& vmID, const std::string& path);

}  // namespace norvak::win::backend::computesystem
