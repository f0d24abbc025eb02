// The install screen's choices and the installation's state.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::install {

// No member is omitempty, so all the choices are sent each time and a choice turned off arrives as
// false. When reading, a key missing from the input leaves the default, which is false or an empty
// string.
struct Settings {
  bool ConfigureShellCompletion{};
  std::string NorvakBinInstallPath{};
  bool EnableDefaultNorvakSocket{};
  bool EnableIntegrityCheck{};
  bool EnablePrivilegedPorts{};
  // Free text as far as this type goes: an unknown word is stored like a known one, and so is one
  // in WslInstallMode.
  std::string InstallType{};
  bool UpdateHostsFile{};
  std::string WslInstallMode{};
  bool operator==(const install::Settings&) const = default;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (ConfigureShellCompletion, NorvakBinInstallPath, EnableDefaultNorvakSocket, EnableIntegrityCheck, EnablePrivilegedPorts, InstallType, UpdateHostsFile, WslInstallMode))
NORVAK_TAGS(Settings, {"ConfigureShellCompletion", R"(json:"configureShellCompletion")"}, {"NorvakBinInstallPath", R"(json:"norvakBinInstallPath")"}, {"EnableDefaultNorvakSocket", R"(json:"enableDefaultNorvakSocket")"}, {"EnableIntegrityCheck", R"(json:"enableIntegrityCheck")"}, {"EnablePrivilegedPorts", R"(json:"enablePrivilegedPorts")"}, {"InstallType", R"(json:"installType")"}, {"UpdateHostsFile", R"(json:"updateHostsFile")"}, {"WslInstallMode", R"(json:"wslInstallMode")"})

struct Binary {
  // Left out when empty, as is SymlinkedTo, while the name is written in any case. A binary known
  // just by name becomes {"name":"x"}.
  std::string FullPath{};
  std::string Name{};
  std::string SymlinkedTo{};
  bool operator==(const install::Binary&) const = default;
};
BOOST_DESCRIBE_STRUCT(Binary, (), (FullPath, Name, SymlinkedTo))
NORVAK_TAGS(Binary, {"FullPath", R"(json:"fullPath,omitempty")"}, {"Name", R"(json:"name")"}, {"SymlinkedTo", R"(json:"symlinkedTo,omitempty")"})

struct State {
  std::string BinariesBasePath{};
  bool HasCliPlugins{};
  // Written even when empty, and independent of InvalidSockets: the type does not tie the text to
  // the flag.
  std::string InvalidSocketMessage{};
  bool InvalidSockets{};
  // An empty list drops its key, and the same holds for WrongBinaries, so a missing key means that
  // there is nothing to report.
  std::vector<Binary> MissingBinaries{};
  // Stored, not derived from the lists or the socket flag, so whoever fills the record must keep
  // them in agreement. The default is false, so an untouched state does not pass for a valid one.
  bool Valid{};
  std::vector<Binary> WrongBinaries{};
  bool operator==(const install::State&) const = default;
};
BOOST_DESCRIBE_STRUCT(State, (), (BinariesBasePath, HasCliPlugins, InvalidSocketMessage, InvalidSockets, MissingBinaries, Valid, WrongBinaries))
NORVAK_TAGS(State, {"BinariesBasePath", R"(json:"binariesBasePath")"}, {"HasCliPlugins", R"(json:"hasCliPlugins")"}, {"InvalidSocketMessage", R"(json:"invalidSocketMessage")"}, {"InvalidSockets", R"(json:"invalidSockets")"}, {"MissingBinaries", R"(json:"missingBinaries,omitempty")"}, {"Valid", R"(json:"valid")"}, {"WrongBinaries", R"(json:"wrongBinaries,omitempty")"})

}  // namespace norvak::backend::install

// Binary has its own line although State contains it, since the codecs are instantiated record by
// record.
NORVAK_JSON_EXTERN(norvak::backend::install::Settings);
NORVAK_JSON_EXTERN(norvak::backend::install::Binary);
NORVAK_JSON_EXTERN(norvak::backend::install::State);
