#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/git.hpp"
#include "bridge/handoff/envelope.hpp"
#include "bridge/handoff/exchange.hpp"
#include "commands/account/task_handover.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/restart.hpp"
#include "commands/sessions/conversation.hpp"
#include "commands/sharing/sharing.hpp"
#include "foundation/accounts.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "sessions/resume_store.hpp"
#include "sessions/task_handoff.hpp"
#include "tui/table.hpp"
#include "ui/blocking.hpp"

namespace qorvane::commands {
namespace {

namespace handoff = bridge::handoff;
using bridge::storage::SharedStorageError;
using tui::console;
using tui::escape;

constexpr const char* usage =
    "/handoff [list|new <title>|accept <id>|show <id>|claim <id>|release <id>|note <id> <text>|close <id>|reopen "
    "<id>|sync [id]|export <id> [file]|import <token|file>|remote|fetch <remote-path>]";

Path workspace() { return foundation::live_cwd(); }

std::string short_time(double ts) { return format_local("%m-%d %H:%M", ts); }

std::string state_label(const handoff::Projection& seen) {
  const char* colour = seen.status == "open" ? "yellow" : seen.status == "claimed" ? "cyan" : "green";
  std::string label = fmt::format("[{}]{}[/]", colour, seen.status);
  if (!seen.holder.empty()) label += fmt::format("[dim] ({})[/]", escape(seen.holder));
  if (!seen.contested.empty()) label += "[red] · contested[/]";
  return label;
}

void print_one(const Json& envelope) {
  const Path cwd = workspace();
  const handoff::Projection seen = handoff::project(envelope);
  console().print("");
  console().print_format("[bold]{}[/]  [dim]{}[/]", envelope["title"].str(), envelope["id"].str());
  std::string line = state_label(seen);
  if (!envelope["to"].str().empty()) line += fmt::format("[dim] · for {}[/]", escape(envelope["to"].str()));
  console().print(line);
  const Json& repo = envelope["repo"];
  if (repo["git"].truthy()) {
    console().print_format("[dim]baseline:[/] {} @ {}", or_default(repo["branch"].str(), "?"),
                           repo["commit"].str().substr(0, 12));
    if (repo["dirty"].truthy())
      console().print(
          "[yellow]  the tree was dirty when this was written — the work is not in that commit, only on the author's "
          "disk[/]");
  }
  if (const std::optional<bool> drifted = handoff::contract_drifted(envelope, cwd))
    console().print(*drifted ? "[yellow]the API contract changed since this handoff was written — re-read "
                               ".qorvane/contract/[/]"
                             : "[dim]API contract unchanged since it was written[/]");
  for (const std::string& note : envelope["avoid"].strings()) console().print_format("  [red]·[/] don't: {}", note);
  const handoff::Remaining left = handoff::remaining(envelope, cwd);
  if (left.checked) {
    if (left.ok) {
      console().print("[green]all declared acceptance checks pass against the current workspace[/]");
    } else {
      console().print_format("[bold]outstanding ({}):[/]", left.gaps.size());
      for (const std::string& gap : left.gaps) console().print_format("  [yellow]·[/] {}", gap);
    }
  }
  if (!seen.contested.empty()) {
    Strings actors;
    for (const handoff::Claim& claim : seen.contested) actors.push_back(claim.actor);
    console().print_format(
        "[red]also claimed by {} — {} holds it (earliest claim wins); agree before both of you work[/]",
        join(actors, ", "), seen.holder);
  }
  const Json::Array& events = envelope["events"].items();
  if (events.empty()) return;
  console().print("[dim]log:[/]");
  const size_t first = events.size() > 8 ? events.size() - 8 : 0;
  if (first > 0) console().print_format("[dim]  … {} earlier[/]", first);
  for (size_t i = first; i < events.size(); ++i) {
    const Json& event = events[i];
    std::string text = tui::markup("  {} {} [bold]{}[/]", short_time(event["ts"].as_double()), event["actor"].str(),
                                   event["kind"].str());
    if (!event["note"].str().empty()) text += tui::markup(" — {}", event["note"].str());
    console().print(text);
  }
}

void print_list() {
  const std::vector<Json> envelopes = handoff::list_all(workspace());
  if (envelopes.empty())
    return console().print("[dim]No handoffs here yet. Use /handoff new <title> before you stop for the day.[/]");
  tui::Table table({{.header = "Id", .style = "cyan"},
                    {.header = "Title"},
                    {.header = "State"},
                    {.header = "Left", .style = "dim", .justify = tui::Justify::right},
                    {.header = "Updated", .style = "dim"}},
                   {.title = fmt::format("Handoffs ({})", envelopes.size())});
  for (const Json& envelope : envelopes) {
    const handoff::Projection seen = handoff::project(envelope);
    const handoff::Remaining left = handoff::remaining(envelope, workspace());
    const std::string shown_left = !left.checked ? "—"
                                   : left.ok     ? "[green]0[/]"
                                                 : fmt::format("[yellow]{}[/]", left.gaps.size());
    table.add_row({escape(envelope["id"].str()), escape(envelope["title"].str()), state_label(seen), shown_left,
                   seen.last_at > 0 ? short_time(seen.last_at) : ""});
  }
  console().print(table);
}

/// The checkpoint of the running conversation, or null when there is none to hand on.
Json capture_checkpoint(Invocation& call) {
  const sessions::Conversation conversation = conversation_of(call.repl);
  const std::string user = foundation::account_user_id();
  if (user.empty() || !conversation.has_user_message()) return Json();
  const std::optional<Json> payload =
      sessions::build_resume_payload(conversation, place_of(call.repl), sessions::ResumeKind::checkpoint);
  if (!payload) return Json();
  return sessions::task_handoff::capture((*payload)["state"], (*payload)["chat_history"], (*payload)["tasks"], user,
                                         (*payload)["older_summary"].text(), (*payload)["durable_rules"]);
}

void cmd_new(Invocation& call) {
  handoff::NewHandoff fields{.actor = sharing::handoff_actor(call.repl.sign_in)};
  std::string to_user;
  Strings title;
  for (size_t i = 1; i < call.args.size(); ++i) {
    const std::string& word = call.args[i];
    if (!is_one_of(word, {"--to", "--to-user-id", "--avoid"})) {
      title.push_back(word);
      continue;
    }
    if (i + 1 >= call.args.size()) return console().print_format("[red]{} needs a value[/]", word);
    const std::string value = call.args[++i];
    if (word == "--to") fields.to = value;
    if (word == "--to-user-id") to_user = value;
    if (word == "--avoid") fields.avoid.push_back(value);
  }
  fields.title = trim(join(title, " "));
  if (fields.title.empty()) return console().print("[yellow]Give it a title: /handoff new <what this is>[/]");
  if (!fields.to.empty() && !to_user.empty())
    return console().print("[red]Use either --to <saved-account> or --to-user-id <userId>[/]");
  const sessions::Conversation conversation = conversation_of(call.repl);
  if (!foundation::account_user_id().empty() && conversation.has_user_message()) {
    if (!account_idle()) return;
    fields.target_user_id =
        !fields.to.empty() ? foundation::accounts::resolve(foundation::root_home(), fields.to).user_id : to_user;
    fields.checkpoint = capture_checkpoint(call);
  }
  if (fields.to.empty()) fields.to = to_user;
  const Json envelope = handoff::create(fields, workspace());
  console().print_format("[green]Created {}.[/]", envelope["id"].str());
  print_one(envelope);
  if (fields.checkpoint.is_null())
    return console().print(
        "[dim]This handoff contains notes only. Create one during a task to capture a resumable checkpoint.[/]");
  console().print("");
  console().print(
      "[dim]Commit .qorvane/handoff/ so it reaches them through the repo, or use export/import across accounts. sync "
      "uses this account's storage. Sync project files separately; the receiver runs /handoff accept <id>.[/]");
}

void cmd_event(Invocation& call, const std::string& kind) {
  const std::string id = call.arg(1);
  std::string note;
  if (kind == "note") {
    note = trim(join(Strings(call.args.begin() + 2, call.args.end()), " "));
    if (note.empty()) return console().print("[yellow]Nothing to record: /handoff note <id> <text>[/]");
  }
  const std::string actor = sharing::handoff_actor(call.repl.sign_in);
  const Json envelope = handoff::append(id, kind, actor, note, Json::object(), workspace());
  const handoff::Projection seen = handoff::project(envelope);
  if (kind == "claim" && !seen.holder.empty() && seen.holder != actor)
    console().print_format(
        "[red]{} claimed this first — your claim is recorded but does not hold it. Talk to them before working.[/]",
        seen.holder);
  else
    console().print_format("[green]{} recorded on {}.[/]", kind, envelope["id"].str());
  print_one(envelope);
}

void cmd_sync(Invocation& call) {
  const auto client = sharing::storage_client(call.repl.sign_in);
  Strings ids;
  if (!call.arg(1).empty())
    ids.push_back(handoff::valid_id(call.arg(1)));
  else
    for (const Json& envelope : handoff::list_all(workspace())) ids.push_back(envelope["id"].str());
  if (ids.empty()) return console().print("[dim]Nothing here to sync.[/]");
  for (const std::string& id : ids) {
    handoff::SyncResult result;
    {
      const auto status = ui::safe_status(fmt::format("Syncing {}…", id));
      result = handoff::sync(id, client, workspace());
    }
    console().print(tui::markup("{} · ", id) +
                    (result.gained > 0 ? fmt::format("[green]+{} new event(s) from the shared copy[/]", result.gained)
                                       : "[dim]already in step[/]"));
  }
}

void cmd_export(Invocation& call) {
  const std::string token = handoff::export_token(handoff::load(call.arg(1), workspace()));
  if (!call.arg(2).empty()) {
    const Path file = absolute_path(expand_user(call.arg(2)));
    write_bytes(file, token + "\n", 0600);
    console().print_format("[green]Wrote {} ({} chars).[/]", file.string(), token.size());
    return console().print("[dim]Attach it to mail or chat. The other side runs /handoff import <file>.[/]");
  }
  console().print_format("[dim]Send this to them — any channel. {} chars, no account or link needed:[/]", token.size());
  // Unwrapped, so that a copy from the terminal is the whole token; its alphabet holds nothing a terminal acts on.
  console().write(token + "\n");
  console().print("[dim]They run: /handoff import <paste>[/]");
}

void cmd_import(Invocation& call) {
  std::string source = join(Strings(call.args.begin() + 1, call.args.end()), " ");
  if (!handoff::looks_like_token(source)) {
    const Path file = absolute_path(expand_user(call.arg(1)));
    const std::optional<std::string> bytes = is_file(file) ? try_read_bytes(file) : std::nullopt;
    if (!bytes) return console().print("[yellow]Paste the token, or give a file: /handoff import <token|file>[/]");
    source = decode_lossy(*bytes);
  }
  const Json envelope = handoff::decode_token(source);
  if (handoff::foreign_repo(envelope, workspace()))
    console().print(
        "[yellow]This handoff was written against a different repository — its outstanding checks are paths, and they "
        "will fail here for reasons that are not about the work.[/]");
  const bool held = entry_exists(handoff::handoff_path(envelope["id"].str(), workspace()));
  const Json imported = handoff::import_envelope(envelope, workspace());
  console().print_format(held ? "[green]Merged into {}.[/]" : "[green]Imported {}.[/]", imported["id"].str());
  print_one(imported);
}

void cmd_remote(Invocation& call) {
  const auto client = sharing::storage_client(call.repl.sign_in);
  Strings paths;
  {
    const auto status = ui::safe_status("Listing shared handoffs…");
    paths = handoff::list_remote(client, "", workspace());
  }
  if (paths.empty()) return console().print("[dim]No handoffs in storage for this repository.[/]");
  for (const std::string& path : paths) console().print_text("  " + path);
  console().print("[dim]/handoff fetch <path> to take one.[/]");
}

void cmd_fetch(Invocation& call) {
  const auto client = sharing::storage_client(call.repl.sign_in);
  Json envelope;
  {
    const auto status = ui::safe_status("Fetching…");
    envelope = handoff::fetch(call.arg(1), client, workspace());
  }
  console().print_format("[green]Fetched {}.[/]", envelope["id"].str());
  print_one(envelope);
}

void print_help() {
  console().print(tui::markup("Usage: [bold]/handoff[/] ") + escape(std::string(usage).substr(9)));
  console().print(
      "[dim]An envelope in .qorvane/handoff/ — committable, mergeable, and re-verified against the workspace instead "
      "of believed.[/]");
  console().print(
      "[dim]new: add \"don't do X\" notes with --avoid \"…\" (repeatable), and name the successor with --to <who>.[/]");
}

void dispatch(Invocation& call) {
  const std::string word = trim(call.subcommand());
  const bool needs_id = is_one_of(word, {"show", "claim", "release", "note", "close", "reopen", "fetch", "export"});
  if (needs_id && call.arg(1).empty())
    return console().print_format("[yellow]Which handoff? /handoff {} <id>[/]", word);
  if (word == "import" && call.arg(1).empty())
    return console().print("[yellow]Paste the token, or give a file: /handoff import <token|file>[/]");
  if (word.empty() || word == "list" || word == "ls") return print_list();
  if (is_one_of(word, {"help", "-h", "--help"})) return print_help();
  if (word == "new") return cmd_new(call);
  if (word == "show") return print_one(handoff::load(call.arg(1), workspace()));
  if (is_one_of(word, {"claim", "release", "note", "close", "reopen"})) return cmd_event(call, word);
  if (word == "sync") return cmd_sync(call);
  if (word == "export") return cmd_export(call);
  if (word == "import") return cmd_import(call);
  if (word == "remote") return cmd_remote(call);
  if (word == "fetch") return cmd_fetch(call);
  if (word == "accept") {
    if (call.args.size() != 2) return console().print("[red]Usage: /handoff accept <id>[/]");
    accept_handoff(call.repl, call.arg(1), workspace());
    return;
  }
  console().print_format("[yellow]Unknown subcommand: {} — run /handoff help[/]", word);
}

void cmd_handoff(Invocation& call) {
  try {
    unless_cancelled("Cancelled.", [&] { dispatch(call); });
  } catch (const handoff::HandoffError& error) {
    console().print_text(error.what(), "red");
  } catch (const SharedStorageError& error) {
    console().print_text(error.what(), "red");
  } catch (const ValueError& error) {
    console().print_text(error.what(), "red");
  }
}

Candidates envelope_ids() {
  Candidates rows;
  for (const Json& envelope : handoff::list_all(workspace()))
    rows.push_back({envelope["id"].str(), envelope["title"].str()});
  return rows;
}

}  // namespace

void register_handoff_command() {
  Command command{cmd_handoff};
  for (const char* word : {"show", "claim", "release", "note", "close", "reopen", "sync", "export", "accept"})
    command.completions.push_back({word, cached_candidates(envelope_ids)});
  command.completions.push_back({"import", path_candidates()});
  command.completions.push_back({"export *", path_candidates()});
  register_command("/handoff", std::move(command));
}

}  // namespace qorvane::commands
