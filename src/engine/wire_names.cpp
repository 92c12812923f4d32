#include "engine/wire_names.hpp"

#include "base/regex.hpp"
#include "foundation/runtime_config.hpp"
#include "tools/catalog/wire.hpp"

namespace qorvane::engine {
namespace {

bool unified() { return foundation::config_flag("use_unified_catalog"); }

/// What a dotted name is made of: `\w`, `.` and `-`, in ASCII.
bool ascii_name_byte(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_' ||
         byte == '.' || byte == '-';
}

bool beyond_ascii(char byte) { return static_cast<unsigned char>(byte) >= 0x80; }

const Regex& word_character() {
  static const Regex word(R"(\w)");
  return word;
}

/// Whether the character at `at`, or the one that ends there, is a letter, digit or underscore as the
/// pattern's `\w` takes it (which holds for letters of every script).
bool word_starts_at(std::string_view text, size_t at) { return word_character().match(text, at).has_value(); }

bool word_ends_at(std::string_view text, size_t at) {
  // Its first byte lies at most three continuation bytes back.
  size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto found = word_character().match(text, start);
  return found && found->end() == at;
}

/// A run of name characters that is a dotted name: a first part without a dot, a dot, and more after it.
bool dotted(std::string_view run) {
  const size_t dot = run.find('.');
  return dot != 0 && dot != run.npos && dot + 1 < run.size();
}

}  // namespace

// A name is a whole run of name characters, so the scan looks at each run once; only a run that touches a
// character beyond ASCII asks how the pattern's `\w` takes that character, since the run may go on through it
// (and a name with a letter of another script in it is no tool's).
std::string rename_dotted_names(std::string_view text, const tools::NameMap& wire_of) {
  std::string renamed;
  size_t copied = 0;
  for (size_t at = 0; at < text.size();) {
    if (!ascii_name_byte(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && ascii_name_byte(text[end])) ++end;
    const std::string_view run = text.substr(at, end - at);
    const bool goes_on = (at > 0 && beyond_ascii(text[at - 1]) && word_ends_at(text, at)) ||
                         (end < text.size() && beyond_ascii(text[end]) && word_starts_at(text, end));
    if (!goes_on && dotted(run)) {
      if (const auto known = wire_of.find(std::string(run)); known != wire_of.end()) {
        renamed.append(text.substr(copied, at - copied)).append(known->second);
        copied = end;
      }
    }
    at = end;
  }
  if (copied == 0) return std::string(text);
  return renamed.append(text.substr(copied));
}

std::string canonicalize_prompt_tool_names(std::string_view text) {
  // The prompt stays the same from step to step, and so do the names while the registry does.
  struct Last {
    std::shared_ptr<const tools::NameMap> wire_of;
    std::string text, canonical;
  };
  thread_local Last last;
  const auto wire_of = tools::wire_names(unified());
  if (last.wire_of == wire_of && last.text == text) return last.canonical;
  std::string canonical = rename_dotted_names(text, *wire_of);
  last = {wire_of, std::string(text), canonical};
  return canonical;
}

runtime::Message canonicalize_message(const runtime::Message& message) {
  if (message.tool_calls().empty()) return message;
  Json record = message.json();
  for (Json& call : record.slot("tool_calls").mutable_items()) {
    const std::string name = call["function"]["name"].str();
    if (!name.empty()) call.slot("function").set("name", tools::wire_name(name, unified()));
  }
  return runtime::Message(std::move(record));
}

}  // namespace qorvane::engine
