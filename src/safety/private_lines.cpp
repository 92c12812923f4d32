/*
 * Recognises typed commands that may carry secrets by comparing their first few words, in lower
 * case, with fixed command forms.
 */
#include "safety/private_lines.hpp"

#include "base/text.hpp"
#include "foundation/runtime_config.hpp"

namespace qorvane::safety {
namespace {

/// The line's words in lower case, followed by empty ones.
Strings leading_words(std::string_view line) {
  // The furthest word read is the key at index 5 of "/model route add custom NAME KEY". Padding to
  // this size lets the callers index short lines without checking.
  constexpr size_t enough = 6;
  Strings words = split_words(to_lower(line), enough);
  words.resize(enough);
  return words;
}

bool sets_secret(const Strings& words) {
  if (words[0] != "/config" || words[2].empty()) return false;
  const auto setting = foundation::describe_setting(trim(words[1], "'\""));
  return setting && setting->secret;
}

}  // namespace

bool is_password_command(std::string_view line) { return leading_words(line)[0] == "/password"; }

bool carries_model_key(std::string_view line) {
  const Strings words = leading_words(line);
  const size_t add = words[1] == "route" ? 2 : 1;
  if (words[0] != "/model" || words[add] != "add") return false;
  // "custom" takes one more word before the key: it is word 3 in "/model add NAME KEY" and word 4
  // in "/model add custom NAME KEY".
  const std::string& key = words[add + (words[add + 1] == "custom" ? 3 : 2)];
  return !key.empty() && !key.starts_with('$');
}

bool is_private_command(std::string_view line) {
  const Strings words = leading_words(line);
  return words[0] == "/password" || words[0] == "/private" || sets_secret(words) || carries_model_key(line);
}

}  // namespace qorvane::safety
