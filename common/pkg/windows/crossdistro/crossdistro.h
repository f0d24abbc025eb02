// The client of the cross-distribution service: asks a user's distribution, through the
// service that its helper serves, whether the integration is ready, writes a file there as
// root and prepares a bind-mount source.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::windows::crossdistro {

struct AddMountRequest {
  std::string Distro;
  std::string Source;
};
BOOST_DESCRIBE_STRUCT(AddMountRequest, (), (Distro, Source))
NORVAK_TAGS(AddMountRequest, {"Distro", R"(json:"distro,omitempty")"}, {"Source", R"(json:"source,omitempty")"})

struct AddMountResponse {
  std::string OriginalSource;
  std::string RewrittenSource;
  std::string SourceKind;
};
BOOST_DESCRIBE_STRUCT(AddMountResponse, (), (OriginalSource, RewrittenSource, SourceKind))
NORVAK_TAGS(AddMountResponse, {"OriginalSource", R"(json:"original_source,omitempty")"},
            {"RewrittenSource", R"(json:"rewritten_source,omitempty")"},
            {"SourceKind", R"(json:"source_kind,omitempty")"})

struct WriteFileRequest {
  std::string Distro;
  std::string Path;
  std::string Contents;
};
BOOST_DESCRIBE_STRUCT(WriteFileRequest, (), (Distro, Path, Contents))
NORVAK_TAGS(WriteFileRequest, {"Distro", R"(json:"distro,omitempty")"}, {"Path", R"(json:"path")"},
            {"Contents", R"(json:"contents")"})

namespace detail {
const errordef::Helper& errs();
}

// Matched by identity, also inside wrapping errors. Inline, so that they are made before
// any constant of a file that includes this header.
inline const base::Error ErrCrossDistroMountDisabled = detail::errs().New("cross-distro mount disabled");
inline const base::Error ErrFileNotFound = detail::errs().New("file not found");
inline const base::Error ErrEOF = detail::errs().New("EOF");
inline const base::Error ErrPingAPIProxyRouter = detail::errs().New("failed to ping api proxy router");
inline const base::Error ErrNorvakNotFound = detail::errs().New("norvak not found in PATH");
inline const base::Error ErrUnexpected = detail::errs().New("unexpected error");

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<AddMountResponse> AddMount(const base::Context& ctx, const AddMountRequest& req) = 0;
  virtual base::Error CheckDistro(const base::Context& ctx, const std::string& distro) = 0;
  virtual base::Error WriteFile(const base::Context& ctx, const WriteFileRequest& req) = 0;
};

// A client of the service at serverPath (an "npipe:" pipe path or a Unix socket path).
std::shared_ptr<Client> NewClient(const std::string& component, const std::string& serverPath);

// The error of a failed check mapped to the package's errors.
base::Error mapCheckError(const base::Error& err);

}  // namespace norvak::windows::crossdistro
