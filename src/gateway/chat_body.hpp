#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "gateway/chat.hpp"

namespace qorvane::gateway {

/// A request body that shares its two large members with the caller instead of holding copies.
struct ChatBody {
  /// Every key in wire order. "messages" and "tools", where present, are null and stand for the members below.
  Json fields = Json::object();
  std::vector<SharedJson> messages;
  SharedJson tools;

  /// Compact JSON, without a blank after a separator: the body is sent, and paid for, with every request.
  std::string serialize() const;
  /// The length of `serialize()`'s text in code points, counted without writing it.
  size_t serialized_chars() const;
  /// The whole body as one value: a deep copy.
  Json to_json() const;
};

/// A request as the gateway is sent it, with what its reply will be read against.
struct PreparedChat {
  ChatBody body;
  std::string selected_model;
  std::map<std::string, std::string> name_map;  ///< wire name to registry name
};
PreparedChat prepare_chat(const ChatRequest& request);

/// The credential mask's generation, where no key or string of `schemas` holds what it masks: an offer so judged
/// goes out as it stands while the generation is the same.
std::optional<uint64_t> free_of_credentials_under(const Json& schemas);
/// The same judgement of each value that it is given, all under one look at the credential stores.
std::function<std::optional<uint64_t>(const Json&)> credential_judge();

}  // namespace qorvane::gateway
