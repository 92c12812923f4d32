#pragma once

#include <span>
#include <string>

#include "base/json.hpp"

/// The digest that stands for the messages which a saved record has no room for.
namespace qorvane::sessions {

/// What the user asked in them; empty when nothing. The digest of an earlier restore is carried on.
std::string older_summary(std::span<const Json> dropped);

/// The message with which a restored history begins.
Json older_summary_message(const std::string& summary);
/// The digest with which `history` begins; empty when it has none.
std::string restored_summary(std::span<const Json> history);

}  // namespace qorvane::sessions
