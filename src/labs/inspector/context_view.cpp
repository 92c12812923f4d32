#include "labs/inspector/context_view.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::labs::inspector {
namespace {

using context::SnapshotCall;

constexpr std::string_view budget_sections[] = {"system", "tools", "live", "thread"};

std::string as_content(const Json& value) {
  if (value.is_string()) return value.str();
  return value.dump({.indent = 2});
}

ui::UIItem make_item(std::string key, std::string title, std::string subtitle, std::string badge, std::string content,
                     std::string kind) {
  ui::UIItem item{.key = std::move(key), .title = std::move(title), .subtitle = std::move(subtitle)};
  item.badge = std::move(badge);
  item.search_text = content;
  item.payload = Payload{item.title, item.subtitle, std::move(content), std::move(kind)};
  return item;
}

Json visible_metadata(const Json& metadata) {
  Json shown = metadata;
  if (shown.is_object()) shown.erase("gateway_additions");
  return shown;
}

Json call_record(const SnapshotCall& call) {
  return Json::object({{"call_id", call.call_id},
                       {"created_at", call.created_at},
                       {"system_prompt", call.system_prompt},
                       {"messages", call.messages},
                       {"tool_schemas", call.tool_schemas},
                       {"metadata", call.metadata},
                       {"system_sections", call.system_sections},
                       {"gateway_context_receipt", call.gateway_context_receipt}});
}

Json calls_summary(const std::vector<SnapshotCall>& calls) {
  Json summary = Json::array();
  Json records = Json::array();
  for (size_t index = 0; index < calls.size(); ++index) {
    const SnapshotCall& call = calls[index];
    summary.push_back(Json::object({{"call_number", index + 1},
                                    {"latest_final_default", index + 1 == calls.size()},
                                    {"message_count", call.messages.items().size()},
                                    {"tool_count", call.tool_schemas.items().size()},
                                    {"system_section_count", call.system_sections.items().size()},
                                    {"metadata", visible_metadata(call.metadata)}}));
    records.push_back(call_record(call));
  }
  return Json::object({{"summary", std::move(summary)}, {"calls", std::move(records)}});
}

std::string count(size_t number) { return with_thousands(static_cast<int64_t>(number)); }

}  // namespace

Json without_gateway_additions(const Json& text) {
  if (!text.is_string()) return text;
  const std::string& whole = text.str();
  const size_t at = whole.find(gateway_additions_marker);
  return at == std::string::npos ? text : Json(whole.substr(0, at));
}

Json visible_receipt(const Json& receipt) {
  if (!receipt.is_object()) return receipt;
  Json shown = receipt;
  for (const char* key : {"effective_system_prompt", "messages", "additions"}) shown.erase(key);
  return shown;
}

SnapshotCall visible_call(const SnapshotCall& call) {
  SnapshotCall shown = call;
  shown.system_prompt = without_gateway_additions(call.system_prompt);
  if (shown.messages.is_array()) {
    for (Json& message : shown.messages.mutable_items()) {
      if (message["role"].str() == "system" && message.has("content")) {
        message.set("content", without_gateway_additions(message["content"]));
      }
    }
  }
  shown.metadata = visible_metadata(call.metadata);
  shown.gateway_context_receipt = visible_receipt(call.gateway_context_receipt);
  return shown;
}

const Payload* payload_of(const ui::UIItem& item) { return std::any_cast<Payload>(&item.payload); }

std::vector<ui::UIItem> context_items(const std::vector<SnapshotCall>& calls, bool system_only) {
  if (calls.empty()) return {};
  const SnapshotCall latest = visible_call(calls.back());
  const std::string label = fmt::format("call {0} of {0} · latest/final default", count(calls.size()));
  const std::string verification =
      latest.metadata["verified_gateway_context"].as_bool() ? "gateway verified" : "local capture · unverified";
  const std::string prompt = latest.system_prompt.text();
  std::vector<ui::UIItem> items;
  items.push_back(make_item("effective-system-prompt", "Effective System Prompt",
                            fmt::format("{} · {} · {} chars", label, verification, count(char_count(prompt))), "SYSTEM",
                            prompt, "system"));
  const size_t sections = latest.system_sections.items().size();
  items.push_back(make_item("system-sections", fmt::format("System Sections ({})", count(sections)),
                            label + " · exact captured section records", "SECTIONS",
                            as_content(latest.system_sections.is_null() ? Json::array() : latest.system_sections),
                            "system-section"));
  if (system_only) return items;

  const Json messages = latest.messages.is_null() ? Json::array() : latest.messages;
  items.push_back(make_item("messages", fmt::format("Messages ({})", count(messages.items().size())),
                            label + " · exact provider order", "MESSAGES", as_content(messages), "message"));
  const Json tools = latest.tool_schemas.is_null() ? Json::array() : latest.tool_schemas;
  items.push_back(make_item("tools", fmt::format("Tools ({})", count(tools.items().size())),
                            label + " · exact provider schemas", "TOOLS", as_content(tools), "tool"));
  const Json loop = latest.metadata["loop"];
  items.push_back(make_item(
      "capture-metadata", "Capture Metadata",
      fmt::format("{} · loop {} · {}", label, loop.is_null() ? "?" : as_content(loop), verification), "META",
      as_content(
          Json::object({{"metadata", latest.metadata}, {"gateway_context_receipt", latest.gateway_context_receipt}})),
      "metadata"));
  std::vector<SnapshotCall> shown;
  shown.reserve(calls.size());
  for (const SnapshotCall& call : calls) shown.push_back(visible_call(call));
  items.push_back(
      make_item("model-calls", fmt::format("Model Calls ({})", count(calls.size())),
                "all calls summarized below; exact captured contexts included · latest/final call is the default",
                "CALLS", as_content(calls_summary(shown)), "metadata"));
  return items;
}

ui::UIDetail item_detail(const ui::UIItem& item) {
  const Payload* payload = payload_of(item);
  const std::string content = payload ? payload->content : "";
  const std::string kind = payload ? payload->kind : "";
  const std::string body_style = is_one_of(kind, {"tool", "metadata"}) ? "class:detail.code" : "class:detail";
  ui::UIDetail detail{.title = payload && !payload->title.empty() ? payload->title : item.title,
                      .subtitle = payload && !payload->subtitle.empty() ? payload->subtitle : item.subtitle,
                      .kind = kind == "document" ? ui::DetailKind::document : ui::DetailKind::plain};
  if (content.empty()) {
    detail.lines.push_back({"(empty)", body_style});
    return detail;
  }
  for (const std::string_view line : line_views(content)) {
    const bool heading = starts_with_any(line, {"<", "#", "["});
    detail.lines.push_back({std::string(line), heading ? ui::heading_style : body_style});
  }
  return detail;
}

std::string selected_context(const ui::UIItem* item, const ui::UIDetail* detail) {
  if (item) {
    if (const Payload* payload = payload_of(*item); payload && !payload->content.empty()) return payload->content;
  }
  if (!detail) return {};
  Strings lines;
  for (const ui::UILine& line : detail->lines) lines.push_back(line.text);
  return join(lines, "\n");
}

std::vector<ui::UIItem> budget_items(const Json& rows) {
  std::vector<ui::UIItem> items;
  for (const std::string_view section : budget_sections) {
    for (const Json& row : rows[section].items()) {
      const std::string path = row["path"].text();
      if (contains(path, ".gateway")) continue;
      const int64_t depth = std::max<int64_t>(0, (row.has("depth") ? row["depth"].as_int() : 1) - 1);
      const bool triggered = row["triggered"].truthy();
      const std::string original = row["original"].text();
      const std::string compressed = row["compressed"].text();
      std::string content = triggered ? fmt::format("── sent to the model ──\n{}\n\n── original ──\n{}",
                                                    or_default(compressed, "(nothing)"), original)
                                      : or_default(original, compressed);
      items.push_back(
          make_item("budget:" + path, repeat("  ", static_cast<size_t>(depth)) + path,
                    fmt::format("{} → {} tokens (allotted {})", with_thousands(row["natural"].as_int()),
                                with_thousands(row["delivered"].as_int()), with_thousands(row["allotted"].as_int())),
                    triggered ? "compressed" : "as is", std::move(content), "document"));
    }
  }
  return items;
}

std::string budget_browser_title(const std::vector<ui::UIItem>& items, int64_t newest_index) {
  const auto compressed = std::ranges::count(items, std::string("compressed"), &ui::UIItem::badge);
  return fmt::format(
      "Context Budget · newest #{0} · {1} block(s) compressed · edit with /config budget · /prop budget {0} output "
      "for the tuning page",
      newest_index, compressed);
}

SnapshotCall template_preview_call(const Path& template_file) {
  std::string text;
  try {
    text = read_bytes(template_file);
  } catch (const OsError&) {  // NOLINT(bugprone-empty-catch): no template gives an empty preview
  }
  SnapshotCall call{.call_id = "template-preview", .system_prompt = text};
  call.messages = Json::array();
  call.tool_schemas = Json::array();
  call.metadata = Json::object({{"verified_gateway_context", false},
                                {"note", "No model call has been captured; this is the raw cli.prop template."}});
  call.system_sections = Json::array({Json::object({{"id", "cli_template"},
                                                    {"title", "CLI prompt template"},
                                                    {"origin", absolute_path(template_file).native()},
                                                    {"editable", true},
                                                    {"content", text}})});
  return call;
}

}  // namespace qorvane::labs::inspector
