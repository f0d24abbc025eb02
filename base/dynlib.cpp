/*
 * Wraps dlopen and dlsym, turning a failed load into an Error.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace norvak::base {

Result<DynamicLibrary> DynamicLibrary::Open(const std::string& name) {
  // RTLD_NOW resolves functions at once, so an unresolved one fails here instead of at its first
  // call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error::New(why != nullptr ? std::string(why) : name + " cannot be loaded");
  }
  return DynamicLibrary(handle, name);
}

void* DynamicLibrary::lookup(const char* symbol) const { return ::dlsym(handle_, symbol); }

}  // namespace norvak::base
