#include "platform/services.h"

#include "platform/registry.h"

namespace norvak::platform {

base::Result<std::vector<std::string>> ListWin32Services() {
  auto names = ReadSubKeyNames(RegistryRoot::LocalMachine, kServicesKey);
  if (!names.ok()) {
    if (base::Is(names.error(), ErrRegistryNotExist)) return std::vector<std::string>{};
    return names.error();
  }
  std::vector<std::string> services;
  for (const auto& name : *names) {
    auto key = OpenKey(RegistryRoot::LocalMachine, std::string(kServicesKey) + "\\" + name);
    if (!key.ok()) continue;  // removed while listing
    auto type = key->GetIntegerValue("Type");
    if (type.ok() && (*type & 0x30) != 0) services.push_back(name);
  }
  return services;
}

}  // namespace norvak::platform
