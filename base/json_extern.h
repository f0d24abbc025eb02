// Compiling a record's JSON codec once: the record's header declares it extern with
// NORVAK_JSON_EXTERN(ns::Record); and one .cpp of its package compiles it with
// NORVAK_JSON_INSTANTIATE(ns::Record); so that every file that encodes or decodes the record (a
// list of them, a record holding one) calls that copy instead of compiling its own. Both are
// written at file scope, outside any namespace.
#pragma once

#include "base/json.h"

#define NORVAK_JSON_EXTERN(T)                                                                                   \
  extern template ::norvak::base::Error norvak::base::json::detail::Encode<T>(const T&,                         \
                                                                              ::norvak::base::json::Writer&);  \
  extern template ::norvak::base::Error norvak::base::json::detail::Decode<T>(                                  \
      ::norvak::base::json::detail::Reader&, T&)

#define NORVAK_JSON_INSTANTIATE(T)                                                                                     \
  template ::norvak::base::Error norvak::base::json::detail::Encode<T>(const T&, ::norvak::base::json::Writer&);       \
  template ::norvak::base::Error norvak::base::json::detail::Decode<T>(::norvak::base::json::detail::Reader&, T&)
