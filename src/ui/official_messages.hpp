#pragma once

#include <string_view>

#include "base/json.hpp"

namespace qorvane::ui {

/// Posts the account's announcements to the inbox: those that the service at `origin` gives now or, when it gives
/// no answer, those of its last one. Returns how many were posted. No failure of the network or a file is reported.
size_t sync_official_messages(const Json& sign_in, std::string_view origin);

}  // namespace qorvane::ui
