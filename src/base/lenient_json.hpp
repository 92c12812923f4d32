#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"

/// Reading JSON that a model, a server or a damaged file has put its own way.
namespace qorvane {

/// The value between a reply's first `open` and last `close`, which gets past prose and code fences
/// around it. Null when there is none.
Json json_between(std::string_view reply, char open, char close);
/// The object in a reply's first fenced block that holds one, or else in the whole reply. Null when there is none.
Json fenced_object(std::string_view reply);

/// The text of the first of `keys` whose value is not empty, or `fallback`.
std::string first_text(const Json& object, std::initializer_list<std::string_view> keys,
                       std::string_view fallback = {});
/// The texts of the items, trimmed, without the blank ones.
Strings present_texts(const Json::Array& items);

}  // namespace qorvane
