#pragma once

#include <string>

#include "base/json.hpp"
#include "bridge/storage/shared_storage.hpp"

/// What `/handoff` and `/shared` share.
namespace qorvane::commands::sharing {

/// A client for the active backend profile and the sign-in. Throws SharedStorageError when nobody is signed in.
bridge::storage::SharedStorage storage_client(const Json& sign_in);
/// Who events are written as: the bound account, the sign-in's names, git's user name, $USER, or "unknown".
std::string handoff_actor(const Json& sign_in);

}  // namespace qorvane::commands::sharing
