#include "tools/catalog/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <unordered_map>

#include "base/locked.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/tool_registry.hpp"
#include "tools/catalog/catalog.hpp"

namespace qorvane::tools {
namespace {

constexpr size_t max_description_chars = 1024;
/// Providers refuse a whole request for one longer name, and an MCP server's tools easily have one.
constexpr size_t max_wire_name_chars = 64;

using AllowedNames = std::optional<std::set<std::string>>;

/// Providers take letters, digits, "_" and "-" alone, and refuse a whole thread for a call named otherwise
/// even when it is only a name that the model made up.
std::string preferred_wire_name(std::string_view tool, bool unified) {
  std::string name = unified ? display_name(tool) : std::string(tool);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (!is_alnum(byte) && c != '-')) c = '_';
  }
  return name.substr(0, max_wire_name_chars);
}

NameMap assign_wire_names(const std::vector<runtime::ToolPtr>& tools, bool unified) {
  NameMap wire_of;
  std::set<std::string> taken;
  for (const auto& tool : tools) {
    const std::string preferred = preferred_wire_name(tool->name, unified);
    std::string name = preferred;
    for (int number = 2; !taken.insert(name).second; ++number) {
      const std::string suffix = fmt::format("_{}", number);
      name = preferred.substr(0, max_wire_name_chars - suffix.size()) + suffix;
    }
    wire_of.emplace(tool->name, std::move(name));
  }
  return wire_of;
}

bool is_ascii_word_char(unsigned char c) {
  return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
bool is_word_char(char32_t c) { return c < 0x80 ? is_ascii_word_char(static_cast<unsigned char>(c)) : is_alnum(c); }
/// The character at `at`, moving past it; ASCII without decoding.
char32_t take_char(std::string_view text, size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    ++at;
    return byte;
  }
  return next_char(text, at);
}
bool word_char_at(std::string_view text, size_t at) { return at < text.size() && is_word_char(take_char(text, at)); }

/// The names that the rewriting changes, looked up by view.
struct Renames {
  std::unordered_map<std::string_view, std::string_view> wire_of;
  size_t longest = 0;
  /// Whether a name without a dot changes. Otherwise only a word with a dot needs looking up.
  bool plain_words = false;
  /// The bytes that a changed name begins with: a word that begins otherwise needs no looking up.
  std::bitset<256> first_bytes;

  /// The views point into the names, which `owner` keeps when it is given.
  explicit Renames(const NameMap& names, std::shared_ptr<const NameMap> owner = nullptr) : owner_(std::move(owner)) {
    for (const auto& [internal, wire] : names) {
      if (internal == wire) continue;
      wire_of.emplace(internal, wire);
      longest = std::max(longest, internal.size());
      if (!internal.empty()) first_bytes.set(static_cast<unsigned char>(internal.front()));
      plain_words = plain_words || internal.find('.') == std::string::npos;
    }
  }

  /// The longest changed name that `text` begins with and that is not the start of a longer word or name.
  const std::pair<const std::string_view, std::string_view>* leading_mention(std::string_view text) const {
    if (text.empty() || !first_bytes.test(static_cast<unsigned char>(text.front()))) return nullptr;
    const auto in_name = [](unsigned char c) { return c < 0x80 && (is_word_char(c) || c == '.' || c == '-'); };
    const auto run = static_cast<size_t>(std::ranges::find_if_not(text, in_name) - text.begin());
    if (!plain_words && text.substr(0, run).find('.') == text.npos) return nullptr;
    for (auto end = std::min(run, longest); end > 0; --end) {
      if (word_char_at(text, text.substr(end).starts_with('.') ? end + 1 : end)) continue;
      const auto entry = wire_of.find(text.substr(0, end));
      if (entry != wire_of.end()) return &*entry;
    }
    return nullptr;
  }

  std::string rewrite(std::string_view text) const {
    if (wire_of.empty() || (!plain_words && text.find('.') == text.npos)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    bool at_boundary = true;
    for (size_t at = 0; at < text.size();) {
      if (const auto* mention = at_boundary ? leading_mention(text.substr(at)) : nullptr) {
        out.append(text.substr(copied, at - copied)).append(mention->second);
        at += mention->first.size();
        copied = at;
        at_boundary = false;
        continue;
      }
      const char32_t c = take_char(text, at);
      at_boundary = !is_word_char(c) && c != '.';
    }
    return out.append(text.substr(copied));
  }

 private:
  std::shared_ptr<const NameMap> owner_;
};

std::string wire_description(const runtime::Tool& tool, const Renames& renames) {
  return ellipsize(renames.rewrite(trim_view(tool.description)), max_description_chars, "...");
}

const Json& no_parameters() {
  static const Json none = Json::object({{"type", "object"}, {"properties", Json::object()}});
  return none;
}

const Json& wire_parameters(const runtime::Tool& tool) {
  return tool.schema.is_object() && !tool.schema.empty() ? tool.schema : no_parameters();
}

Json function_entry(const runtime::Tool& tool, const NameMap& wire_of, const std::string& description) {
  // Set one by one: a member given in a list is copied twice more, and the parameters are most of an entry.
  Json function = Json::object();
  function.set("name", wire_of.at(tool.name)).set("description", description).set("parameters", wire_parameters(tool));
  Json entry = Json::object({{"type", "function"}});
  entry.set("function", std::move(function));
  return entry;
}

int64_t dumped_chars(const Json& value) { return static_cast<int64_t>(char_count(value.dump())); }

/// The code points that a function entry adds around its name, description and parameters, and that an
/// array adds between two entries.
struct Framing {
  int64_t entry = 0;
  int64_t separator = 0;
};

const Framing& framing() {
  static const Framing framing = [] {
    const Json blank =
        Json::object({{"type", "function"},
                      {"function", Json::object({{"name", ""}, {"description", ""}, {"parameters", Json::object()}})}});
    const int64_t pair = dumped_chars(Json::array({Json::object(), Json::object()}));
    return Framing{.entry = dumped_chars(blank) - 6, .separator = pair - 2 * 2 - 2};
  }();
  return framing;
}

/// What has been worked out for one state of the registry, in one naming style.
struct Rendering {
  uint64_t version = 0;
  std::vector<runtime::ToolPtr> tools;
  std::shared_ptr<const NameMap> wire_of;
  std::shared_ptr<const Renames> renames;
  std::map<AllowedNames, std::shared_ptr<const WireTools>> offers;
  std::optional<int64_t> offered_chars;
  /// The mask's generation under which every entry of this rendering was judged to hold no credential.
  std::optional<uint64_t> free_of_credentials_under;
  /// Each tool's description as sent, by tool name: the count of the whole offer and each request share them.
  std::unordered_map<std::string, std::string> descriptions;

  const std::string& description_of(const runtime::Tool& tool) {
    auto [entry, added] = descriptions.try_emplace(tool.name);
    if (added) entry->second = wire_description(tool, *renames);
    return entry->second;
  }
};

Locked<Rendering>::Access<Rendering> current_rendering(bool unified) {
  static Locked<Rendering> renderings[2];
  auto rendering = renderings[unified ? 1 : 0].lock();
  const uint64_t version = runtime::get_registry().version();
  if (!rendering->wire_of || rendering->version != version) {
    *rendering = {.version = version, .tools = runtime::get_registry().list()};
    rendering->wire_of = std::make_shared<const NameMap>(assign_wire_names(rendering->tools, unified));
    rendering->renames = std::make_shared<const Renames>(*rendering->wire_of, rendering->wire_of);
  }
  return rendering;
}

}  // namespace

std::shared_ptr<const WireTools> to_openai_tools(bool unified, const AllowedNames& allowed_names) {
  const auto rendering = current_rendering(unified);
  auto& offer = rendering->offers[allowed_names];
  if (offer) return offer;

  WireTools wire{.edition = rendering->version};
  for (const auto& tool : rendering->tools) {
    if (allowed_names && !allowed_names->contains(tool->name)) continue;
    wire.schemas.push_back(function_entry(*tool, *rendering->wire_of, rendering->description_of(*tool)));
    wire.internal_of.emplace(rendering->wire_of->at(tool->name), tool->name);
  }
  // A call of a tool that this request does not show, such as one that a search has just named, is judged as
  // that tool, so that the model reads the true reason when it may not call it.
  for (const auto& [internal, wire_name] : *rendering->wire_of) wire.internal_of.emplace(wire_name, internal);
  offer = std::make_shared<const WireTools>(std::move(wire));
  return offer;
}

uint64_t render_each_ahead(bool unified, const EntryVisit& visit) {
  std::vector<runtime::ToolPtr> tools;
  std::shared_ptr<const NameMap> wire_of;
  std::shared_ptr<const Renames> renames;
  uint64_t edition = 0;
  {
    auto rendering = current_rendering(unified);
    tools = rendering->tools;
    wire_of = rendering->wire_of;
    renames = rendering->renames;
    edition = rendering->version;
  }
  // Rendered as `to_openai_tools` renders them, one at a time and outside the lock, so that a request rendered
  // meanwhile waits for none and no offer of every tool is held.
  std::vector<std::pair<std::string, std::string>> descriptions;
  std::optional<uint64_t> free_under;
  bool judged = true;
  for (const auto& tool : tools) {
    const std::string& description = descriptions.emplace_back(tool->name, wire_description(*tool, *renames)).second;
    const std::optional<uint64_t> verdict = visit(function_entry(*tool, *wire_of, description), tool->name);
    judged = judged && verdict && (!free_under || *free_under == *verdict);
    free_under = verdict;
  }
  auto rendering = current_rendering(unified);
  if (rendering->version != edition || rendering->wire_of != wire_of) return edition;
  for (auto& [name, description] : descriptions) rendering->descriptions.try_emplace(name, std::move(description));
  rendering->free_of_credentials_under = judged ? free_under : std::nullopt;
  return edition;
}

std::optional<uint64_t> judged_free_of_credentials(bool unified, const WireTools& wire) {
  const auto rendering = current_rendering(unified);
  if (rendering->version != wire.edition) return std::nullopt;
  return rendering->free_of_credentials_under;
}

int64_t offered_chars(bool unified) {
  auto rendering = current_rendering(unified);
  if (rendering->offered_chars) return *rendering->offered_chars;
  if (const auto whole = rendering->offers.find(std::nullopt); whole != rendering->offers.end()) {
    rendering->offered_chars = dumped_chars(whole->second->schemas);
    return *rendering->offered_chars;
  }
  const NameMap& wire_of = *rendering->wire_of;
  // Rewriting a mention swaps one name for another that needs no escape, so while every name keeps its length
  // the descriptions keep theirs, and the cut falls at the same place.
  const bool same_lengths = std::ranges::all_of(
      wire_of, [](const auto& names) { return char_count(names.first) == char_count(names.second); });
  const size_t count = rendering->tools.size();
  int64_t chars = 2 + (count > 0 ? static_cast<int64_t>(count - 1) * framing().separator : 0);
  for (const auto& tool : rendering->tools) {
    const std::string description = same_lengths ? ellipsize(trim_view(tool->description), max_description_chars, "...")
                                                 : rendering->description_of(*tool);
    chars += framing().entry + dumped_chars(Json(wire_of.at(tool->name))) + dumped_chars(Json(description)) +
             dumped_chars(wire_parameters(*tool));
  }
  rendering->offered_chars = chars;
  return chars;
}

std::shared_ptr<const NameMap> wire_names(bool unified) { return current_rendering(unified)->wire_of; }

std::string wire_name(std::string_view tool, bool unified) {
  const auto wire_of = wire_names(unified);
  const auto entry = wire_of->find(std::string(tool));
  return entry != wire_of->end() ? entry->second : preferred_wire_name(tool, unified);
}

std::string rewrite_tool_refs(std::string_view text, const NameMap& wire_of) { return Renames(wire_of).rewrite(text); }

std::string rewrite_tool_refs(std::string_view text) {
  const auto renames = current_rendering(foundation::config_flag("use_unified_catalog"))->renames;
  return renames->rewrite(text);
}

}  // namespace qorvane::tools
