#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

/// Asking the auxiliary model for a JSON object, and reading whatever it makes of that.
namespace qorvane::agents::supervision {

/// Sends one user message under a fixed system prompt and returns the reply.
using ModelFunction = std::function<std::string(const std::string& message)>;

/// What came of asking: a value, or the reason that there is none.
template <class T>
struct Finding {
  std::optional<T> value;
  std::string failure;

  static Finding failed(std::string reason) { return {std::nullopt, std::move(reason)}; }
};

/// The object in a reply, which may be fenced or follow some prose.
std::optional<Json> object_in_reply(std::string_view reply);

/// Asks, and makes a `T` of the reply's object with `read`. Fails with "llm_error" or "parse_error".
template <class T, class Read>
Finding<T> ask(const ModelFunction& model, const std::string& message, Read read) {
  std::string reply;
  if (!best_effort("ask the model a side question", [&] { reply = model(message); }))
    return Finding<T>::failed("llm_error");
  const auto object = object_in_reply(reply);
  return object ? Finding<T>{read(*object)} : Finding<T>::failed("parse_error");
}

/// A text of `data/prompts/supervision/`, with its `{name}` slots filled.
std::string prompt_text(std::string_view name,
                        const std::vector<std::pair<std::string_view, std::string>>& values = {});

/// Any value as one line of at most `limit` characters.
std::string one_line(const Json& value, size_t limit);
/// The first `count` items of a list, as `one_line`, that are neither empty nor repeats.
Strings line_list(const Json& list, size_t count, size_t limit);
/// A list's items; a lone text counts as a list of one.
Json::Array as_list(const Json& value);
/// False only for what reads "false", "no" or "0".
bool affirms(const Json& value);

}  // namespace qorvane::agents::supervision
