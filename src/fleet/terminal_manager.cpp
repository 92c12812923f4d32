#include "fleet/terminal_manager.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/data.hpp"
#include "base/files.hpp"
#include "base/regex.hpp"
#include "base/signals.hpp"
#include "base/utf8.hpp"
#include "fleet/entered_header.hpp"
#include "fleet/link/adapter.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "terminal/arbiter.hpp"
#include "terminal/interactive_session.hpp"
#include "terminal/preview.hpp"
#include "tui/application.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/text.hpp"
#include "ui/browser/resource_browser.hpp"
#include "ui/status_cache.hpp"

namespace qorvane::fleet {
namespace {

using runtime::SessionPtr;
using tui::console;

constexpr Seconds close_window = 4s;

struct ManagerRow {
  std::string name;
  std::string command;
  SessionPtr session;
  double created_at = 0;
  bool alive = false;
  bool primary = false;
};

/// The pseudo-terminal behind a session, also behind the stand-in of an adopted sub-terminal.
std::shared_ptr<terminal::InteractiveSession> pty_of(const SessionPtr& session) {
  if (const auto linked = std::dynamic_pointer_cast<link::LinkedTerminal>(session)) return pty_of(linked->underlying());
  return std::dynamic_pointer_cast<terminal::InteractiveSession>(session);
}

std::string rule() {
  std::string line;
  for (int i = 0; i < 60; ++i) line += "─";
  return line;
}

/// Rows and columns; zeros when `fd` is no terminal.
std::pair<int, int> screen_size(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return {0, 0};
  return {size.ws_row, size.ws_col};
}

void write_out(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

std::string title_of(const SessionPtr& session, const std::string& name, const std::string& command) {
  if (!name.empty()) return command.empty() ? name : fmt::format("{}: {}", name, first_chars(command, 60));
  return first_chars(or_default(session ? session->command() : "", "sub-terminal"), 80);
}

std::vector<ManagerRow> manager_rows(const SessionPtr& primary) {
  std::vector<ManagerRow> rows;
  const auto lock = runtime::lock_registry();
  const SessionPtr root = runtime::terminal_session(runtime::root_terminal);
  if (const SessionPtr shown = root ? root : primary; runtime::is_live(shown))
    rows.push_back({runtime::root_terminal, shown->command(), shown, 0, true, true});
  for (const runtime::TerminalPtr& terminal : runtime::get_all_terminals()) {
    if (terminal->name == runtime::root_terminal) continue;
    rows.push_back({terminal->name, terminal->command, terminal->session, terminal->created_at,
                    runtime::is_live(terminal->session), false});
  }
  return rows;
}

/// An adopted terminal whose instance does not answer is offline, not ended: it may answer again.
std::string state_of(const ManagerRow& row) {
  if (row.alive) return "alive";
  return row.session && !row.session->has_ended() ? "offline" : "ended";
}

Strings stationed_at(const std::string& name) {
  Strings ids;
  for (const runtime::AgentPtr& agent : runtime::get_all_agents()) {
    if (runtime::agent_deployment_terminal(agent) == name) ids.push_back(agent->id);
  }
  return ids;
}

ui::UIItem item_of(const ManagerRow& row) {
  std::string status = state_of(row);
  if (row.created_at > 0) status += "  " + age_text(unix_time() - row.created_at);
  const runtime::TerminalPtr terminal = runtime::get_terminal(row.name);
  const std::string parent = terminal ? runtime::guarded(terminal->parent_terminal) : "";
  std::string subtitle = row.command;
  std::ranges::replace(subtitle, '\n', ' ');
  return {.key = row.name,
          .title = ui::terminal_display_name(row.name) + (row.primary ? " (current)" : ""),
          .subtitle = or_default(subtitle, "No command"),
          .status = status,
          .status_style = row.alive ? "class:success" : "class:error",
          .badge = row.primary ? "PRIMARY" : "TERM",
          .payload = row,
          .search_text = fmt::format("{} {}", parent, stationed_at(row.name).size())};
}

ui::UIDetail detail_of(const ManagerRow& row, terminal::TerminalPreview& preview) {
  if (row.alive && row.session) row.session->read_output(0s);
  const std::string text = row.session ? or_default(row.session->raw_output(), row.session->full_output()) : "";
  int columns = 100, lines = 24;
  if (const auto pty = std::dynamic_pointer_cast<terminal::InteractiveSession>(row.session);
      pty && pty->master_fd() >= 0) {
    winsize size{};
    if (ioctl(pty->master_fd(), TIOCGWINSZ, &size) == 0) {
      columns = size.ws_col ? size.ws_col : 100;
      lines = size.ws_row ? size.ws_row : 24;
    }
  }
  const std::string screen = preview.render(text, columns, lines);
  const runtime::TerminalPtr terminal = runtime::get_terminal(row.name);
  std::string parent = terminal ? ui::terminal_display_name(runtime::guarded(terminal->parent_terminal)) : "";
  if (const runtime::AgentPtr own = runtime::get_agent(runtime::primary_agent_id); row.primary && own)
    parent = runtime::guarded(own->parent_terminal);
  const Strings agents = stationed_at(row.name);
  ui::UIDetail detail{.title = item_of(row).title, .subtitle = "Live output · refreshes automatically"};
  const auto add = [&](std::string text, std::string style = "class:detail") {
    detail.lines.push_back({std::move(text), std::move(style)});
  };
  add(fmt::format("{:<13}{}", "Status", state_of(row)));
  add(fmt::format("{:<13}{}", "Parent", or_default(parent, "(root)")));
  add(fmt::format("{:<13}{}", "Agents", or_default(join(agents, ", "), "(none)")));
  add(fmt::format("{:<13}{}", "Return code", row.session ? std::to_string(row.session->returncode()) : "N/A"));
  add("");
  add("Command", ui::heading_style);
  add(or_default(row.command, "(none)"));
  add("");
  add(fmt::format("Output · {} characters buffered", char_count(text)), ui::heading_style);
  if (is_blank(screen)) add("(no output yet)");
  for (const std::string& line : split_lines(screen)) add(line);
  return detail;
}

/// "new" when the user asked for a new terminal.
std::string run_manager_once(const SessionPtr& primary) {
  auto previews = std::make_shared<std::map<std::string, terminal::TerminalPreview>>();
  struct Arming {
    std::string name;
    TimePoint at;
  };
  auto armed = std::make_shared<std::optional<Arming>>();
  const auto leave = [](std::string name) {
    return [name](const ui::UIItem*) { return ui::UIActionResult{.close = true, .value = name}; };
  };
  const auto close = [armed](const ui::UIItem* item) -> ui::UIActionResult {
    const auto& row = std::any_cast<const ManagerRow&>(item->payload);
    if (row.primary)
      return {.message = "The primary terminal cannot be closed here.", .message_style = "class:warning"};
    if (!*armed || (*armed)->name != row.name || Clock::now() - (*armed)->at > close_window) {
      *armed = Arming{row.name, Clock::now()};
      return {.message = fmt::format("Press x again to close {}", row.name), .message_style = "class:warning"};
    }
    armed->reset();
    runtime::unregister_terminal(row.name);
    return {.message = fmt::format("Closed {}", row.name), .refresh = true};
  };
  ui::ResourceBrowser browser({.title = "Terminals",
                               .load_items =
                                   [primary] {
                                     std::vector<ui::UIItem> items;
                                     for (const ManagerRow& row : manager_rows(primary)) items.push_back(item_of(row));
                                     return items;
                                   },
                               .load_detail =
                                   [previews](const ui::UIItem& item) {
                                     return detail_of(std::any_cast<const ManagerRow&>(item.payload),
                                                      (*previews)[item.key]);
                                   },
                               .actions = {{"n", "new", "New terminal", leave("new"), true},
                                           {"e", "enter", "Enter", leave("enter")},
                                           {"o", "observe", "Observe", leave("observe")},
                                           {"x", "close", "Close", close}},
                               .refresh_interval = 0.5s,
                               .empty_message = "No terminals. Create one with /term <name>.",
                               .presentation = ui::Presentation::operations,
                               .pane_labels = std::pair{std::string("TERMINALS"), std::string("LIVE OUTPUT")}});
  const ui::UIOutcome outcome = browser.run();
  const std::string chosen = outcome.value.has_value() ? std::any_cast<std::string>(outcome.value) : "";
  if (chosen == "new") return "new";
  if (!outcome.item || (chosen != "enter" && chosen != "observe")) return "";
  const auto& row = std::any_cast<const ManagerRow&>(outcome.item->payload);
  if (!row.alive) {
    console().print(state_of(row) == "offline" ? "[yellow]The terminal is offline: its instance does not answer.[/]"
                                               : "[yellow]Session has already ended.[/]");
    return "";
  }
  if (chosen == "observe") {
    observe_session(row.session, row.name, row.command);
    return "";
  }
  enter_session(row.session, row.name, row.command);
  if (!row.primary) {
    row.session->read_output(0.1s);
    if (row.session->has_ended()) runtime::unregister_terminal(row.name);
  }
  return "";
}

}  // namespace

std::string age_text(double seconds) {
  if (seconds < 60) return fmt::format("{}s", static_cast<int>(std::max(0.0, seconds)));
  if (seconds < 3600) return fmt::format("{:.1f}m", seconds / 60);
  return fmt::format("{:.1f}h", seconds / 3600);
}

std::pair<std::string, bool> DetachScanner::feed(std::string_view bytes) {
  std::string data = std::exchange(held_, {}) + std::string(bytes);
  if (const size_t at = data.find(detach_marker); at != std::string::npos) return {data.substr(0, at), true};
  for (size_t keep = std::min(detach_marker.size() - 1, data.size()); keep > 0; --keep) {
    if (std::string_view(data).substr(data.size() - keep) == detach_marker.substr(0, keep)) {
      held_ = data.substr(data.size() - keep);
      data.resize(data.size() - keep);
      break;
    }
  }
  return {std::move(data), false};
}

AttachEnd attach_pty(terminal::InteractiveSession& pty, const AttachScreen& screen) {
  const Event detach;
  const Event resized;
  // Only detaches: while attached, SIGQUIT does not end the program as it otherwise does.
  const ScopeExit quit_detaches = on_signal(SIGQUIT, [detach] { detach.set(); });
  const ScopeExit resizes = watch_signal(SIGWINCH, [resized] { resized.set(); });
  terminal::TerminalSession input =
      screen.arbiter.hold("subterm", {.mode = terminal::Mode::raw, .timeout = 2s, .raw_bytes = true});
  DetachScanner scanner;
  const int fd = screen.screen_fd;
  // The header is shared by the session's reader, which writes the output, and this thread, which follows the
  // screen's size.
  Locked<std::optional<EnteredHeader>> header;
  const auto [rows, columns] = screen_size(fd);
  if (!screen.header.empty() && rows >= 3) {
    auto held = header.lock();
    held->emplace(screen.header, rows, columns);
    write_out(fd, (*held)->begin());
  }
  const int kept = header.lock()->has_value() ? 1 : 0;
  pty.copy_window_size(fd, kept);
  const ScopeExit restored([&] {
    if (const auto held = header.lock(); held->has_value()) write_out(fd, (*held)->end());
    if (kept > 0) pty.copy_window_size(fd);
  });
  // The session's own reader is the only one of the pseudo-terminal; it hands each piece over as it comes.
  const ScopeExit shown = pty.listen([&scanner, &header, detach, fd](std::string_view bytes, std::string_view) {
    auto [visible, marked] = scanner.feed(bytes);
    if (auto held = header.lock(); held->has_value()) visible = (*held)->feed(visible);
    write_out(fd, visible);
    if (marked) detach.set();
  });
  if (kept > 0) pty.write_input("\x0c", 1s);  // the program repaints into the rows it now has
  const Event stop = Event::any_of({detach, pty.ended(), resized});
  while (!detach.is_set() && !pty.ended().is_set()) {
    if (resized.is_set()) {
      resized.clear();
      pty.copy_window_size(fd, kept);
      const auto [now_rows, now_columns] = screen_size(fd);
      if (auto held = header.lock(); held->has_value()) write_out(fd, (*held)->resize(now_rows, now_columns));
    }
    const auto chunk = input.read_bytes({}, stop);
    if (!chunk) continue;
    if (chunk->empty()) break;
    const size_t key = chunk->find(force_detach_key);
    const std::string typed =
        kept > 0 ? EnteredHeader::translate_input(std::string_view(*chunk).substr(0, key)) : chunk->substr(0, key);
    if (!pty.write_input(typed, 5s)) break;
    if (key != std::string::npos) detach.set();
  }
  return pty.ended().is_set() && !detach.is_set() ? AttachEnd::exited : AttachEnd::detached;
}

void observe_session(const SessionPtr& given, const std::string& name, const std::string& command) {
  // An adopted sub-terminal's stand-in logs finished jobs; the screen is the sub-terminal's own.
  const auto linked = std::dynamic_pointer_cast<link::LinkedTerminal>(given);
  const SessionPtr session = linked && linked->underlying() ? linked->underlying() : given;
  if (!session) return console().print("[dim]No active sub-terminal session.[/]");
  if (!session->is_alive()) return console().print("[yellow]Session has already ended.[/]");
  std::string title = title_of(session, name, command);
  if (name.empty()) {
    static const Regex nested(R"(--execute\s+(.+?)\s+--depth\s+\d+)");
    if (const auto match = nested.match(session->command())) title = first_chars(trim(match->str(1), "\"'"), 80);
  }
  tui::Application app({.full_screen = true}, [&](const tui::Canvas& canvas) {
    session->read_output(0s);
    const bool alive = session->is_alive();
    std::string text = alive ? tui::markup("[bold cyan]● Observing: {}[/]", title)
                             : tui::markup("[bold red]■ Session ended: {}[/]", title);
    text += "\n[dim]Read-only  ·  q/Esc to return to terminal 0[/]\n[dim]" + rule() + "[/]\n\n";
    const std::string output = strip_ansi(session->full_output());
    Strings lines = split_lines(output);
    if (lines.size() > 200) lines.erase(lines.begin(), lines.end() - 200);
    text += output.empty() ? "(waiting for output...)" : tui::escape(join(lines, "\n"));
    if (!alive) text += "\n\n[dim]Session ended. Press q/Esc to return.[/]";
    canvas.write(0, tui::Text::from_markup(text));
  });
  app.keys().bind_each({"q", "escape", "ctrl+c"}, [&] { app.exit(); });
  app.every(0.3s, [&] { app.invalidate(); });
  app.run();
}

/// Whether the terminal's first process is an instance of this program, which leaves on /back or /q: a shell or any
/// other program reads those as its own input, and only the detach key leaves it.
bool runs_this_program(const terminal::InteractiveSession& pty) {
  const std::optional<FileState> running = file_state(fmt::format("/proc/{}/exe", pty.pid()));
  const std::optional<FileState> own = file_state(executable_path());
  return running && own && running->device == own->device && running->stamp.inode == own->stamp.inode;
}

void enter_session(const SessionPtr& session, const std::string& name, const std::string& command) {
  if (!session) return console().print("[dim]No active sub-terminal session.[/]");
  if (!session->is_alive()) return console().print("[yellow]Session has already ended.[/]");
  const auto pty = pty_of(session);
  if (!pty || pty->master_fd() < 0)
    return console().print("[yellow]Session does not support raw PTY I/O (tmux mode).[/]");
  const std::string title = title_of(session, name, command);
  AttachEnd end = AttachEnd::detached;
  try {
    const std::string_view way_out =
        runs_this_program(*pty) ? "/back or /q detach  │  Ctrl+] force-detach" : "Ctrl+] detach";
    end = attach_pty(*pty, {.header = fmt::format("● {}  │  {}", title, way_out)});
  } catch (const terminal::TerminalBusy& busy) {
    return console().print_format("\n[yellow]Cannot take over: {}[/]", busy.what());
  }
  const std::string home = ui::terminal_display_name(runtime::root_terminal);
  if (end == AttachEnd::exited) return console().print_format("\n[dim]● Sub-terminal exited. Returned to {}[/]", home);
  console().print_format("\n[green]● Detached. Returned to {}[/]", home);
}

void show_terminal_detail(const std::string& name, const std::string& command, const SessionPtr& session,
                          double created_at, bool alive) {
  const double uptime = created_at > 0 ? unix_time() - created_at : 0;
  const std::string output = session ? session->full_output() : "";
  const std::string registry_name = name == "term0 (primary)" ? runtime::root_terminal : name;
  Strings children;
  std::string parent;
  for (const runtime::TerminalPtr& terminal : runtime::get_all_terminals()) {
    const auto lock = runtime::lock_registry();
    if (terminal->parent_terminal == registry_name) children.push_back(terminal->name);
    if (terminal->name == registry_name) parent = terminal->parent_terminal;
  }
  const Strings agents = stationed_at(registry_name);
  const auto line = [](std::string_view label, const std::string& value) {
    return tui::markup("[bold]{}:[/] {}", label, value);
  };
  const Strings lines{line("Name", name),
                      line("Parent", or_default(parent, "(root)")),
                      line("Child terminals", or_default(join(children, ", "), "(none)")),
                      line("Deployed agents", or_default(join(agents, ", "), "(none)")),
                      line("Command", first_chars(command, 200)),
                      alive ? "[bold]Status:[/] [green]Alive[/]" : "[bold]Status:[/] [red]Dead[/]",
                      line("Uptime", age_text(uptime)),
                      line("Return code", session ? std::to_string(session->returncode()) : "N/A"),
                      tui::markup("[bold]Output ({} bytes):[/]", output.size()),
                      "[dim]" + tui::escape(last_chars(output, 1000)) + "[/]"};
  console().print(tui::Panel(tui::Text::from_markup(join(lines, "\n")), "Terminal: " + name, "cyan"));
}

void show_terminal_manager(const SessionPtr& primary, const std::function<void(const std::string&)>& create) {
  while (run_manager_once(primary) == "new") {
    const std::string own = ui::terminal_display_name(runtime::root_terminal);
    int index = 1;
    while (runtime::get_terminal(fmt::format("term{}", index)) || fmt::format("term{}", index) == own) ++index;
    create(fmt::format("term{}", index));
  }
}

}  // namespace qorvane::fleet
