#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

/// `.config` files: runtime settings, one a line, each as it would be typed after `/config`.
/// Every refusal is a ValueError.
namespace qorvane::foundation::config_file {

inline constexpr std::string_view header =
    "# qorvane-cli settings: one `/config` line per setting; apply with /config import <file>";

struct Entry {
  std::string key;
  std::string value;
  size_t line = 0;  ///< from 1; 0 when it comes from no file
};

/// The setting that one line's words name. A budget key may be spelled with dots or blanks.
Entry resolve(const Strings& words);
/// Every setting of the file. One bad line rejects it whole.
std::vector<Entry> parse(std::string_view text);
/// Sets all of the entries or none, in whichever order satisfies the rules between settings.
void apply(const std::vector<Entry>& entries);

/// The key that the words spell, each of which may hold dots itself.
std::string dotted_key(const Strings& words);
/// A budget key with blanks for its dots; any other key as it is.
std::string display_key(std::string_view key);
/// The file for an object of settings.
std::string render(const Json& values, std::string_view note = {});

}  // namespace qorvane::foundation::config_file
