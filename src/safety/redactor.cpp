/*
 * Finds secrets and personal data in text by patterns, replaces them by placeholders and logs
 * redacted samples. `scrub_messages` walks chat messages through `scrub_value`, which hands each
 * string to `scrub_text`; that scans it and, on request, applies the spans. A locked, process-wide
 * set of digests remembers texts with findings, so that repeated ones are not sampled again.
 * `apply_spans` and `write_sample` need findings that are sorted and do not overlap, as
 * `scan_text` returns them.
 */
#include "safety/redactor.hpp"

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/utf8.hpp"
#include "foundation/json_store.hpp"
#include "foundation/project.hpp"
#include "safety/pattern_table.hpp"

namespace qorvane::safety {
namespace {

using enum FindingType;

/// Most specific first: a key block is not also base64, nor a vendor's token hexadecimal.
constexpr FindingType scan_order[] = {private_key, email, jwt, key, card, ipv4, phone, hex, b64, home};
// Bounds the memory of the set below: once it is full, further texts are still scanned but no
// longer remembered.
constexpr size_t seen_cap = 20'000;

/// The digests of the texts that were found to hold something.
Locked<std::unordered_set<std::string>> seen;

std::string_view name_of(FindingType type) { return finding_type_names.at(static_cast<size_t>(type)); }
std::string placeholder(FindingType type) { return fmt::format("<{}>", name_of(type)); }

const std::vector<Regex>& patterns_of(FindingType type) {
  // A home of "/" would claim every separator.
  static const std::vector<Regex> home_path =
      user_home().has_relative_path() ? std::vector{Regex(Regex::escape(user_home().native()))} : std::vector<Regex>();
  return type == home ? home_path : secret_patterns().all(name_of(type));
}

/// The row holds neither a character nor a position of what was found. It counts in characters.
void write_sample(std::string_view text, const std::vector<Finding>& findings, std::string_view source) {
  Json spans = Json::array();
  size_t read = 0;
  size_t position = 0;
  for (const Finding& finding : findings) {
    const size_t start = position + char_count(text.substr(read, finding.start - read));
    position = start + placeholder(finding.type).size();
    read = finding.end;
    spans.push_back(Json::object({{"start", start},
                                  {"end", position},
                                  {"type", name_of(finding.type)},
                                  {"orig_len", char_count(text.substr(finding.start, finding.end - finding.start))}}));
  }
  foundation::append_json_line(foundation::project_file(samples_filename),
                               Json::object({{"v", 1},
                                             {"ts", round_to(unix_time(), 3)},
                                             {"source", source},
                                             {"text", apply_spans(text, findings)},
                                             {"spans", spans},
                                             {"n_spans", findings.size()}}));
}

/// `full`: the types that a text in full is scrubbed of (none: all).
size_t scrub_value(Json& value, ScrubOptions options, std::span<const FindingType> full) {
  if (value.is_string()) {
    Scrubbed scrubbed = scrub_text(value.str(), options);
    if (options.enforce) value = std::move(scrubbed.text);
    return scrubbed.findings.size();
  }
  size_t count = 0;
  // A caller's narrower choice of types holds only for a string directly under the name. Arrays
  // and objects start again with the full types, so a "content" member deeper down is still
  // scanned for all of them.
  options.types = full;
  if (value.is_array()) {
    for (Json& item : value.mutable_items()) count += scrub_value(item, options, full);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.mutable_members()) {
      ScrubOptions inner = options;
      if (name == "arguments") inner.source = "tool_args";
      // Ids and names must survive, though they may look like hexadecimal or base64.
      if (!is_one_of(name, {"content", "text", "output", "command", "input", "value", "arguments"}))
        inner.types = secret_types;
      count += scrub_value(member, inner, full);
    }
  }
  return count;
}

}  // namespace

std::vector<Finding> scan_text(std::string_view text, std::span<const FindingType> types) {
  std::vector<Finding> findings;
  // One mark for each byte of the text. A match that touches a marked byte is dropped whole, so a
  // hexadecimal run inside a key that was already found gives no second finding.
  std::string claimed(text.size(), '\0');
  for (const FindingType type : scan_order) {
    if (!types.empty() && !has_item(types, type)) continue;
    for (const Regex& pattern : patterns_of(type)) {
      for (auto match = pattern.search(text); match; match = pattern.search(text, match->end())) {
        const auto region = std::span(claimed).subspan(match->start(), match->end() - match->start());
        if (has_item(region, '\1')) continue;
        std::ranges::fill(region, '\1');
        findings.push_back({match->start(), match->end(), type});
      }
    }
  }
  // Findings were gathered type by type; the functions that apply them read the text from left to
  // right.
  std::ranges::sort(findings, {}, &Finding::start);
  return findings;
}

std::string apply_spans(std::string_view text, const std::vector<Finding>& findings) {
  std::string out;
  size_t read = 0;
  for (const Finding& finding : findings) {
    out.append(text.substr(read, finding.start - read)).append(placeholder(finding.type));
    read = finding.end;
  }
  return out.append(text.substr(read));
}

Scrubbed scrub_text(std::string_view text, const ScrubOptions& options) try {
  const std::string digest = sha1_hex(text);
  const bool known = seen.lock()->contains(digest);
  // With `enforce` a known text must be scanned again, because the caller needs it redacted.
  if (known && !options.enforce) return {.text = std::string(text)};

  std::vector<Finding> findings = scan_text(text, options.types);
  if (!findings.empty() && !known) {
    // The lock lasts for this statement only, so the sample is written without holding it. The set
    // keeps digests, not the texts with their secrets.
    if (const auto digests = seen.lock(); digests->size() < seen_cap) digests->insert(digest);
    if (options.capture) write_sample(text, findings, options.source);
  }
  // Braces evaluate from left to right, so `apply_spans` has read the findings before they are
  // moved.
  return {options.enforce ? apply_spans(text, findings) : std::string(text), std::move(findings)};
} catch (const std::exception&) {
  // A failure to write the sample ends here too, not only one of the scan. Without `enforce` the
  // text comes back unchanged and with no findings.
  return {.text = std::string(options.enforce ? "[REDACTED]" : text)};
}

size_t scrub_messages(Json& messages, bool enforce, bool capture, std::span<const FindingType> types) {
  if (!messages.is_array()) return 0;
  size_t count = 0;
  for (Json& message : messages.mutable_items()) {
    const ScrubOptions options{.enforce = enforce,
                               .capture = capture,
                               .source = message["role"] == "tool" ? "tool_args" : "message",
                               .types = types};
    // Either part may be missing. A plain string is scrubbed directly, while lists and objects are
    // walked member by member.
    for (const auto* part : {"content", "tool_calls"}) {
      if (Json* value = message.find(part)) count += scrub_value(*value, options, types);
    }
  }
  return count;
}

}  // namespace qorvane::safety
