// Type traits shared by the record codecs, the formatter and the settings views.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

namespace norvak::base {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T, typename D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

// An owning pointer: shared_ptr or unique_ptr (raw pointers are not).
template <typename T>
struct IsSmartPtr : std::bool_constant<IsSharedPtr<T>::value || IsUniquePtr<T>::value> {};

}  // namespace norvak::base
