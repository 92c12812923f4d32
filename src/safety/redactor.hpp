#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

/// Finds secrets and personal data in text and replaces them by placeholders such as "<KEY>".
namespace qorvane::safety {

enum class FindingType { email, key, jwt, private_key, card, ipv4, phone, hex, b64, home };
/// The types' names, in their order.
inline constexpr std::array<std::string_view, 10> finding_type_names{"EMAIL", "KEY",   "JWT", "PRIVATE_KEY", "CARD",
                                                                     "IPV4",  "PHONE", "HEX", "B64",         "HOME"};
inline constexpr std::array secret_types{FindingType::jwt, FindingType::key, FindingType::private_key};
/// In the project directory.
inline constexpr std::string_view samples_filename = "redact_samples.jsonl";

/// Positions are bytes.
struct Finding {
  size_t start = 0;
  size_t end = 0;
  FindingType type = FindingType::key;
};

/// The findings of those types (none: all), left to right. Of two that overlap, the more specific
/// pattern owns the region. Throws RegexError.
std::vector<Finding> scan_text(std::string_view text, std::span<const FindingType> types = {});
std::string apply_spans(std::string_view text, const std::vector<Finding>& findings);

struct ScrubOptions {
  bool enforce = false;  ///< whether findings are replaced in what is returned
  bool capture = true;   ///< whether a redacted sample is logged, once for each distinct text
  std::string_view source = "message";
  std::span<const FindingType> types;
};

struct Scrubbed {
  std::string text;
  std::vector<Finding> findings;
};
/// Never throws: with `enforce`, a text that cannot be scanned is replaced whole. Without `enforce`, a text that had
/// findings before is not scanned again and has none.
Scrubbed scrub_text(std::string_view text, const ScrubOptions& options = {});
/// Scrubs `content` and `tool_calls` of an array of chat messages, in place with `enforce`, of those types (none:
/// all). Returns the number of findings. Never throws.
size_t scrub_messages(Json& messages, bool enforce, bool capture, std::span<const FindingType> types = {});

}  // namespace qorvane::safety
