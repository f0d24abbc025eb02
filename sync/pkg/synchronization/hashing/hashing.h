// The content-digest algorithms a session may name, and the digests they make.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/pkg/stream/io.h"
#include "sync/pkg/synchronization/hashing/algorithm.pb.h"

namespace norvak::sync::hashing {

using Algorithm = ::hashing::Algorithm;
using ::hashing::AlgorithmDefault;
using ::hashing::AlgorithmSHA1;
using ::hashing::AlgorithmSHA256;
using ::hashing::AlgorithmXXH128;

enum AlgorithmSupportStatus : uint8_t { AlgorithmSupportStatusUnsupported = 0, AlgorithmSupportStatusSupported = 2 };

bool IsDefault(Algorithm a);
std::string MarshalText(Algorithm a);
// Only the exact lower-case names; a is unchanged on failure.
base::Error UnmarshalText(std::string_view text, Algorithm& a);
std::string Description(Algorithm a);
// The schema name ("AlgorithmSHA1"), or the number for values outside the schema.
std::string String(Algorithm a);
// What this process's side of the engine supports (XXH128 only in the agent).
AlgorithmSupportStatus SupportStatus(Algorithm a);

using Factory = std::function<std::unique_ptr<stream::Hash>()>;
// A constructor of fresh digesters; panics for algorithms the side does not support.
Factory FactoryOf(Algorithm a);

// SHA-1 and SHA-256 digesters.
std::unique_ptr<stream::Hash> NewSHA1();
std::unique_ptr<stream::Hash> NewSHA256();

}  // namespace norvak::sync::hashing
