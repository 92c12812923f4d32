/*
 * Builds a self-contained HTML page on how the context budget was spent. The settings, the
 * recorded rows and the hidden tree nodes are first gathered into one JSON object, which is then
 * embedded in a template and written to disk. The two steps are separate functions, and the data
 * object is all that passes between them.
 */
#include "context/budget_page.hpp"

#include "base/clock.hpp"
#include "base/data.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/budget_tree.hpp"
#include "foundation/config_file.hpp"

namespace qorvane::context {
namespace {

namespace budget = foundation::budget;

constexpr std::string_view sections[] = {"system", "tools", "live", "thread"};

// Works character by character, so the "&" of an inserted entity is not escaped again. The bytes
// of multi-byte UTF-8 characters pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void add_setting(Json& nodes, Json& scalars, const foundation::SettingDescription& setting) {
  const std::string rest = remove_prefix(setting.key, budget::prefix);
  // The last dot separates node and field: with the prefix removed, "a.b.share" sets "share" under
  // node "a.b". A key without a dot, such as "total", becomes a scalar, and only scalars carry
  // their description.
  const size_t last_dot = rest.rfind('.');
  if (last_dot == std::string::npos) {
    scalars.set(rest, Json::object({{"value", setting.value},
                                    {"default", setting.default_value},
                                    {"description", setting.description}}));
    return;
  }
  nodes.slot(rest.substr(0, last_dot))
      .set(rest.substr(last_dot + 1), Json::object({{"value", setting.value}, {"default", setting.default_value}}));
}

// Missing depth counts as 1. Both texts are cut to the page's limit, and the item list is filled
// only for the tools section; other sections get an empty array.
Json block_of(std::string_view section, const Json& row) {
  Json block = Json::object({{"depth", row.has("depth") ? row["depth"].as_int() : 1},
                             {"natural", row["natural"].as_int()},
                             {"allotted", row["allotted"].as_int()},
                             {"delivered", row["delivered"].as_int()},
                             {"triggered", row["triggered"].truthy()},
                             {"original", first_chars(row["original"].text(), budget_page_text_limit)},
                             {"compressed", first_chars(row["compressed"].text(), budget_page_text_limit)},
                             {"items", section == "tools" && row["items"].is_array() ? row["items"] : Json::array()}});
  // Set only when the row has it, so that an absent count stays distinct from a count of zero.
  if (row.has("counted")) block.set("counted", row["counted"].as_int());
  return block;
}

/// The blocks that have no settings, such as the gateway's: the arithmetic needs their shares.
Json hidden_nodes() {
  Json hidden = Json::object();
  // Walks the current budget tree rather than the described settings, because hidden nodes do not
  // appear among those.
  for (const budget::Node* node : budget::budget_trees()->top.walk()) {
    if (node->hidden) hidden.set(node->path, Json::object({{"share", node->share}, {"min", node->min_tokens}}));
  }
  return hidden;
}

}  // namespace

Json budget_page_data(const Json& rows, const Json& window,
                      const std::vector<foundation::SettingDescription>& described, int64_t newest_index) {
  Json nodes = Json::object();
  Json scalars = Json::object();
  for (const foundation::SettingDescription& setting : described) {
    if (setting.key.starts_with(budget::prefix)) add_setting(nodes, scalars, setting);
  }
  Json blocks = Json::object();
  for (const std::string_view section : sections) {
    for (const Json& row : rows[section].items()) {
      const std::string path = row["path"].text();
      // Rows without a path have no key to be stored under, and gateway rows are left out of the
      // visible blocks.
      if (path.empty() || contains(path, ".gateway")) continue;
      // When a path occurs more than once, the last row replaces the earlier ones.
      if (blocks.has(path)) blocks.erase(path);
      blocks.set(path, block_of(section, row));
    }
  }
  return Json::object({{"version", 2},
                       {"mode", "cli"},
                       {"lang", "auto"},
                       {"origin", ""},
                       {"request", newest_index},
                       {"generated", format_local("%Y-%m-%d %H:%M:%S")},
                       {"model", window["model"].text()},
                       {"window", window["window"].as_int()},
                       {"maxOutput", window["max_output"].as_int()},
                       {"maxTokens", window["max_tokens"].as_int()},
                       {"nodes", std::move(nodes)},
                       {"scalars", std::move(scalars)},
                       {"blocks", std::move(blocks)},
                       {"hidden", hidden_nodes()},
                       {"activeTrees", Json::array({"output", "system", "tools", "live", "thread"})},
                       {"exportHeader", foundation::config_file::header}});
}

Path write_budget_page(const Json& data, const Path& target) {
  const std::string serialised = replace_all(data.dump(), "<", "\\u003c");
  // Affects only the title: an index of 0 or less is shown as #1, while the embedded data keeps
  // its value.
  const int64_t request = data["request"].as_int() > 0 ? data["request"].as_int() : 1;
  const std::string title = fmt::format("Context budget · #{}", request);
  std::string page = data_text("context_policy/budget_page.html");
  page = replace_all(page, "__LANG__", "en");
  page = replace_all(page, "__TITLE__", html_escape(title));
  // Inserted last and in one place, so recorded text that happens to contain "__TITLE__" or
  // "__DATA__" is not substituted. The 8 is the length of the placeholder.
  if (const size_t at = page.find("__DATA__"); at != std::string::npos) page.replace(at, 8, serialised);
  make_dirs(target.parent_path());
  // Mode 0600 limits the file to its owner, as the page holds text from the agent's context. The
  // directory has to exist before this write.
  write_atomic(target, page, {.mode = 0600, .sync = false});
  return target;
}

}  // namespace qorvane::context
