// /messages: the inbox, with or without a terminal.

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/seams.hpp"
#include "tui/console.hpp"
#include "ui/inbox_reader.hpp"

namespace qorvane::commands {
namespace {

using tui::console;
using ui::inbox;

/// The message at the position, or with the key, that the second argument gives. Prints when there is none.
std::optional<ui::MailItem> named_message(const Invocation& call) {
  // A missing reference is a usage error and throws, while one that matches nothing is printed
  // below and gives nullopt, so callers just return.
  if (call.arg(1).empty()) throw SlashCommandUsageError(fmt::format("Usage: /messages {} <n|key>", call.subcommand()));
  const std::string reference = trim(call.arg(1));
  const auto items = inbox().items();
  // Digits alone are read as a position counted from 1, anything else as a key. With three items,
  // "2" gives items[1], while "0" and "4" fall through to the line that reports no message. A
  // number that does not parse becomes 0 and ends there too.
  if (!is_digits(reference)) {
    if (auto item = inbox().get(reference)) return item;
  } else if (const int64_t position = parse_int(reference).value_or(0);
             position >= 1 && position <= std::ssize(items)) {
    return items[static_cast<size_t>(position - 1)];
  }
  console().print_format("[red]No message {}.[/]", call.arg(1));
  return std::nullopt;
}

void read_message(const Invocation& call) {
  auto item = named_message(call);
  if (!item) return;
  // The inbox is changed by key. The item here is a copy taken before that, so its own flag is set
  // as well, or it would print as unread.
  inbox().mark_read(item->key);
  item->read = true;
  console().print();
  // The position is looked up again because the message may have been named by key.
  ui::print_message(*item, inbox().index_of(item->key).value_or(0) + 1);
  console().print();
}

void dismiss_message(const Invocation& call) {
  const auto item = named_message(call);
  if (!item) return;
  inbox().remove(item->key);
  console().print_format("[green]Dismissed {}.[/]", item->title);
}

void mark_all_seen() {
  const size_t changed = inbox().mark_all_read();
  if (changed == 0) return console().print("[dim]Nothing was unread.[/]");
  console().print_format("[green]Marked {} message(s) read.[/]", changed);
}

void clear_messages() {
  // Counted before clearing, since the number is still needed for the reply.
  const size_t count = inbox().count();
  if (count == 0) return console().print("[dim]No messages.[/]");
  inbox().clear(true);
  console().print_format("[green]Cleared {} message(s).[/]", count);
}

void cmd_messages(Invocation& call) {
  const std::string action = trim(call.subcommand());
  // The full-screen mailbox opens for a bare /messages alone; "list" prints even in a terminal.
  if (action.empty() && seams().full_screen && console().is_terminal()) return ui::show_mailbox();
  if (action.empty() || action == "list") return ui::print_messages();
  if (action == "read") return read_message(call);
  if (action == "seen") return mark_all_seen();
  if (action == "dismiss") return dismiss_message(call);
  if (action == "clear") return clear_messages();
  throw SlashCommandUsageError("Usage: /messages [list|read <n>|seen|dismiss <n>|clear]");
}

Candidates message_positions() {
  Candidates rows;
  // Rows are numbered from 1 in inbox order, which is how named_message reads a position.
  for (const ui::MailItem& item : inbox().items()) rows.push_back({std::to_string(rows.size() + 1), item.title});
  return rows;
}

}  // namespace

void register_messages_command() {
  register_command("/messages", {cmd_messages, {{"read|dismiss", cached_candidates(message_positions)}}});
}

}  // namespace qorvane::commands
