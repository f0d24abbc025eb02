// Sessions in the backend's JSON form: enumerations as their texts, the creation time as
// text, only the endpoint-specific settings under each endpoint, entries without their
// internal encoding. The backend's file-share record embeds this form.
#pragma once

#include <vector>

#include "common/pkg/backend/syncwright/syncwright.h"
#include "sync/pkg/synchronization/configuration/configuration.h"
#include "sync/pkg/synchronization/session.h"

namespace norvak::syncwright::models {

using Session = backend::syncwright::FileShare;

// One model per state, in order. Each state holds its session and both endpoint states, as
// the manager's listings do.
std::vector<Session> ExportSessions(const std::vector<sync::synchronization::State>& states);

backend::syncwright::Configuration loadFromInternal(const sync::synchronization::Configuration& c);
// The reverse; the model's ignore paths become the ignores (default ignores stay empty).
sync::synchronization::Configuration ToInternal(const backend::syncwright::Configuration& m);

}  // namespace norvak::syncwright::models
