// A system library opened where it is first needed instead of by the loader at every start of
// the program: a library only some paths use costs the others nothing. Opened libraries stay
// loaded for the life of the process.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace norvak::base {

class DynamicLibrary {
 public:
  // Fails with the loader's reason.
  static Result<DynamicLibrary> Open(const std::string& name);

  // Sets fn to the library's symbol; fails naming the library and the symbol.
  template <typename T>
  Error Find(T*& fn, const char* symbol) const {
    void* address = lookup(symbol);
    if (address == nullptr) return Error::New(name_ + " has no " + symbol);
    fn = reinterpret_cast<T*>(address);
    return {};
  }

 private:
  DynamicLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* lookup(const char* symbol) const;

  void* handle_;
  std::string name_;
};

}  // namespace norvak::base
