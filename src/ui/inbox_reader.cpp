#include "ui/inbox_reader.hpp"

#include "tui/console.hpp"
#include "tui/fit.hpp"
#include "ui/browser/details.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::ui {
namespace {

using tui::console;

constexpr const char* warning_style = "class:warning";

/// Makes an action that destroys something wait for a second press of its key.
class SecondPress {
 public:
  /// True when the press before this one was for the same subject, a moment ago.
  bool confirms(const std::string& subject) {
    const bool again = subject == subject_ && !until_.expired();
    subject_ = subject;
    until_ = Deadline(again ? 0s : 4s);
    return again;
  }

 private:
  std::string subject_;
  Deadline until_{0s};
};

void print_wrapped(const std::string& text, std::string_view style) {
  if (text.empty()) return;
  for (const std::string& line : tui::wrap_text(text, std::max(24, console().width() - 8))) {
    console().print(tui::Text("     ").add(line, style));
  }
}

std::vector<UIItem> load_rows() {
  std::vector<UIItem> rows;
  for (const MailItem& item : inbox().items()) {
    rows.push_back({.key = item.key,
                    .title = item.title,
                    .subtitle = or_default(item.action, or_default(item.body, "No detail")),
                    .status = item.read ? "read" : "new",
                    .status_style = item.read ? "class:muted" : "class:accent",
                    .badge = std::string(item.level == MailLevel::info ? "" : to_string(item.level)),
                    .search_text = item.body,
                    .ordinal = fmt::format("{}  ", rows.size() + 1)});
  }
  return rows;
}

UIDetail open_message(const UIItem& row) {
  const auto item = inbox().get(row.key);
  if (!item) return UIDetail::text(row.title, "This message is no longer there.", "", "class:error");
  inbox().mark_read(row.key);
  std::string content = or_default(item->body, "(no detail)");
  if (!item->action.empty()) content += "\n\n# What to do\n" + item->action;
  return text_detail(item->title, content, "", TextKind::markdown);
}

UIActionResult dismiss(const UIItem& row, SecondPress& press) {
  if (!press.confirms(row.key)) return {"Press x again to dismiss " + row.title, warning_style};
  if (!inbox().remove(row.key)) return {"Already gone.", warning_style};
  return {.message = "Dismissed " + row.title, .refresh = true};
}

UIActionResult mark_all(const UIItem* /*row*/) {
  const size_t changed = inbox().mark_all_read();
  return {.message = changed > 0 ? fmt::format("Marked {} read", changed) : "Nothing was unread", .refresh = true};
}

UIActionResult clear_all(SecondPress& press) {
  if (!press.confirms("*all*")) return {"Press c again to clear every message", warning_style};
  inbox().clear(true);
  return {.message = "Cleared", .refresh = true};
}

void print_instead(const std::string& failure) {
  console().print_format("[yellow]Message browser unavailable: {}[/]", failure);
  print_messages();
}

}  // namespace

void print_message(const MailItem& item, size_t position) {
  console().print(tui::Text(fmt::format("  {}.", position), "accent.dim")
                      .add(" ")
                      .add(item.read ? "" : "• ", "accent")
                      .add(item.title, level_style(item.level)));
  print_wrapped(item.body, "muted");
  print_wrapped(item.action, "accent");
}

void print_messages() {
  const auto items = inbox().items();
  if (items.empty()) return console().print(fmt::format("\n  {}  [muted]No messages.[/]\n", LOGO_MARK));
  const size_t unread = inbox().unread_count();
  console().print(fmt::format("\n  {}  [accent]{}{}[/]\n", LOGO_MARK, count_noun(std::ssize(items), "message"),
                              unread > 0 ? fmt::format(" · {} new", unread) : ""));
  for (size_t at = 0; at < items.size(); ++at) print_message(items[at], at + 1);
  console().print(
      "\n  [muted]Read one with [accent]/messages read <n>[/] · mark them all seen with "
      "[accent]/messages seen[/][/]");
}

BrowserOptions inbox_reader(const std::string& first_key) {
  const auto press = std::make_shared<SecondPress>();
  return {.title = "Messages",
          .load_items = load_rows,
          .load_detail = open_message,
          .actions = {{"x", "dismiss", "Dismiss", [press](const UIItem* row) { return dismiss(*row, *press); }},
                      {"a", "mark-all", "Mark all read", mark_all, true},
                      {"c", "clear", "Clear all", [press](const UIItem*) { return clear_all(*press); }, true}},
          .empty_message = "No messages.",
          .initial_key = first_key,
          .presentation = Presentation::document,
          .pane_labels = {{"MESSAGES", "CONTENT"}}};
}

void show_mailbox(const std::string& first_key) {
  try {
    ResourceBrowser(inbox_reader(first_key)).run();
  } catch (const Interrupted&) {  // NOLINT(bugprone-empty-catch)
    // Ctrl+C is just another way to close it.
  } catch (const ExitRequest& request) {
    print_instead(fmt::format("ExitRequest: {}", request.status));
  } catch (const std::exception& error) {
    print_instead(describe(error));
  }
}

}  // namespace qorvane::ui
