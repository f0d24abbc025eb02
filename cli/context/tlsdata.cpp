/*
 * Converts an endpoint's TLS material between three forms: files named on disk by the user, the
 * TLSData struct, and the store's map of file names to bytes. TLSDataFromFiles fills the struct,
 * ToStoreTLSData turns it into the map, and LoadTLSData rebuilds it from a store. An empty
 * optional stands for no TLS material throughout, separate from an error.
 */
#include "cli/context/tlsdata.h"

#include <cerrno>
#include <fstream>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"

namespace norvak::cli::context {

namespace {

// The logger is never destroyed, so it stays usable while other static objects are torn down.
const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("cli-context"));
  return *l;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErrno("open", path, errno);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::PathErrno("read", path, EIO);
  return data;
}

}  // namespace

// A part that is unset gets no entry, while one set to an empty string gets an empty file. A
// struct with no parts gives an empty map, not nullopt.
std::optional<store::EndpointTLSData> ToStoreTLSData(const std::optional<TLSData>& data) {
  if (!data) return std::nullopt;
  store::EndpointTLSData result;
  if (data->CA) result.Files[std::string(caKey)] = *data->CA;
  if (data->Cert) result.Files[std::string(certKey)] = *data->Cert;
  if (data->Key) result.Files[std::string(keyKey)] = *data->Key;
  return result;
}

base::Result<std::optional<TLSData>> LoadTLSData(store::Reader& s, std::string_view contextName,
                                                 std::string_view endpointName) {
  auto tlsFiles = s.ListTLSFiles(contextName);
  if (!tlsFiles.ok()) {
    return base::Wrap(tlsFiles.error(), base::Sprintf("failed to retrieve TLS files for context %q", contextName));
  }
  auto it = tlsFiles->find(std::string(endpointName));
  // An endpoint without files is a normal answer, not a failure.
  if (it == tlsFiles->end()) return std::optional<TLSData>();
  TLSData tlsData;
  for (auto& f : it->second) {
    // One unreadable file fails the load, so a caller doesn't get a partial bundle.
    auto data = s.GetTLSData(contextName, endpointName, f);
    if (!data.ok()) {
      return base::Wrap(data.error(),
                        base::Sprintf("failed to retrieve TLS data (%s) for context %q", f, contextName));
    }
    if (f == caKey) {
      tlsData.CA = std::move(*data);
    } else if (f == certKey) {
      tlsData.Cert = std::move(*data);
    } else if (f == keyKey) {
      tlsData.Key = std::move(*data);
    } else {
      // An unknown file is skipped with its name logged, never its contents.
      log().Warnf("unknown file in context %s TLS bundle: %s", contextName, f);
    }
  }
  return std::optional<TLSData>(std::move(tlsData));
}

base::Result<std::optional<TLSData>> TLSDataFromFiles(const std::string& caPath, const std::string& certPath,
                                                      const std::string& keyPath) {
  TLSData d;
  // The slots point into d, so d may be moved only after the loop.
  const std::pair<const std::string*, std::optional<std::string>*> files[] = {
      {&caPath, &d.CA}, {&certPath, &d.Cert}, {&keyPath, &d.Key}};
  for (auto& [path, slot] : files) {
    // An empty path means the part was not asked for: with just caPath given, CA is set and the
    // others stay unset.
    if (path->empty()) continue;
    auto data = readFile(*path);
    if (!data.ok()) return data.error();
    *slot = std::move(*data);
  }
  if (caPath.empty() && certPath.empty() && keyPath.empty()) return std::optional<TLSData>();
  return std::optional<TLSData>(std::move(d));
}

}  // namespace norvak::cli::context
