/*
 * Carries out /shared by turning the words of one command line into calls on a SharedStorage
 * client and printing the outcome. cmd_shared wraps dispatch, which answers help, then builds the
 * client from the sign-in and passes it with the invocation to the handler for the first word. The
 * handlers keep no state between commands, and each receives the client as const. A
 * SharedStorageError from the client or from the sign-in check travels up through them to
 * cmd_shared, which prints it in red, so the handlers do not catch it themselves.
 */
#include "bridge/storage/shared_storage.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/sharing/sharing.hpp"
#include "tui/table.hpp"
#include "ui/blocking.hpp"
#include "ui/line_input.hpp"

namespace qorvane::commands {
namespace {

using bridge::storage::clean_remote_path;
using bridge::storage::human_bytes;
using bridge::storage::SharedStorage;
using bridge::storage::SharedStorageError;
using tui::console;
using tui::escape;

// dispatch cuts the first eight characters, "/shared ", because it prints the command name itself
// in bold. The text has to keep that exact start.
constexpr const char* usage =
    "/shared [list [path]|push <local> [remote]|pull <remote> [local]|rm <path>|mkdir <path>|mv <from> <to>|cp <from> "
    "<to>|usage]";

void print_usage(const SharedStorage& client) {
  bridge::storage::Usage usage;
  {
    // The inner block ends the status before anything is printed, and the result is declared
    // outside it so that it survives. print_listing, pull and remove are built the same way.
    const auto status = ui::safe_status("Reading storage…");
    usage = client.usage();
  }
  std::string line = fmt::format("{} used · {} free · {} limit", human_bytes(usage.used_bytes),
                                 human_bytes(usage.free_bytes), human_bytes(usage.max_bytes));
  // substr(1) throws on an empty string, so the tier is formatted only when there is one. "PRO"
  // becomes "Pro".
  if (!usage.tier.empty()) {
    const std::string tier = to_upper(usage.tier.substr(0, 1)) + to_lower(usage.tier.substr(1));
    line = tui::markup("[bold]{}[/] · ", tier) + line;
  }
  console().print(line);
  // The cast comes before the division to keep the cents: 250 gives $2.50, where integer division
  // would give 2.
  if (usage.est_cost_cents > 0)
    console().print_format("[yellow]{} over the free allowance · about ${:.2f}/month, billed at month end.[/]",
                           human_bytes(usage.overage_bytes), static_cast<double>(usage.est_cost_cents) / 100);
}

void print_listing(const SharedStorage& client, const std::string& prefix) {
  std::vector<bridge::storage::Entry> entries;
  {
    const auto status = ui::safe_status("Listing…");
    entries = client.list(prefix);
  }
  // An empty result returns here, so no bare table header is drawn. The message names the prefix
  // when one was given.
  if (entries.empty())
    return console().print_format("[dim]Nothing stored yet{}. Use /shared push <file> to put something here.[/]",
                                  prefix.empty() ? "" : " under " + prefix);
  tui::Table table(
      {{.header = ""},
       {.header = "Path", .style = "cyan"},
       {.header = "Size", .style = "dim", .justify = tui::Justify::right},
       {.header = "Modified", .style = "dim"}},
      {.title = prefix.empty() ? fmt::format("Qorvane Storage ({})", entries.size())
                               : escape(fmt::format("Qorvane Storage · {} ({})", prefix, entries.size()))});
  // Cells are read as markup, so stored text is escaped while the folder mark is not. Nineteen
  // characters cover YYYY-MM-DDTHH:MM:SS, which drops fractions and the zone; substr also accepts
  // a shorter or empty value.
  for (const auto& entry : entries)
    table.add_row({entry.is_dir() ? "[blue]/[/]" : "", escape(entry.path),
                   entry.is_dir() ? "" : human_bytes(entry.size),
                   escape(replace_all(entry.modified.substr(0, 19), "T", " "))});
  console().print(table);
}

// Sends one file or a whole folder. The local path must exist, and without a second argument the
// remote name is the last part of the local path.
void push(const SharedStorage& client, const Invocation& call) {
  if (call.arg(1).empty()) return console().print("[yellow]Usage: /shared push <local-path> [remote-path][/]");
  const Path local = absolute_path(expand_user(call.arg(1)));
  if (!path_exists(local)) return console().print_format("[red]No such file or directory: {}[/]", local.string());
  if (is_dir(local)) {
    // A folder is pushed under this base. With base "docs" and a walked file whose second part is
    // "a/b.txt", the remote path is "docs/a/b.txt".
    const std::string base = clean_remote_path(or_default(call.arg(2), local.filename().string()));
    const auto files = bridge::storage::walk_local(local);
    if (files.empty()) return console().print("[dim]Nothing to push — the folder has no files.[/]");
    int64_t total = 0;
    // Files go up one at a time with no undo: if one throws, those pushed before it stay in
    // storage and the summary is not printed.
    for (size_t i = 0; i < files.size(); ++i) {
      const auto status = ui::safe_status(fmt::format("Pushing {}/{} · {}", i + 1, files.size(), files[i].second));
      total += client.push_file(files[i].first, base + "/" + files[i].second);
    }
    console().print_format("[green]Pushed {} files ({}) to {}/[/]", files.size(), human_bytes(total), base);
  } else {
    const std::string remote = clean_remote_path(or_default(call.arg(2), local.filename().string()));
    int64_t size = 0;
    {
      const auto status = ui::safe_status(fmt::format("Pushing {}…", local.filename().string()));
      size = client.push_file(local, remote);
    }
    console().print_format("[green]Pushed {} ({}).[/]", remote, human_bytes(size));
  }
  console().print("[dim]Open it in Ombrel under Qorvane Storage.[/]");
}

// Fetches one remote path. The target is the second argument, or the remote file's own name in the
// working directory.
void pull(const SharedStorage& client, const Invocation& call) {
  if (call.arg(1).empty()) return console().print("[yellow]Usage: /shared pull <remote-path> [local-path][/]");
  const std::string remote = clean_remote_path(call.arg(1));
  // For "docs/a.txt" rfind gives 4, so the name starts at 5: "a.txt". With no slash, npos + 1
  // wraps to 0 and the whole string is the name.
  const std::string name = remote.substr(remote.rfind('/') + 1);
  Path local = call.arg(2).empty() ? absolute_path(name) : absolute_path(expand_user(call.arg(2)));
  // An existing directory as target means "put it in there", so the file name is appended.
  if (is_dir(local)) local /= name;
  int64_t size = 0;
  {
    const auto status = ui::safe_status(fmt::format("Pulling {}…", remote));
    size = client.pull_file(remote, local);
  }
  console().print_format("[green]Pulled {} → {} ({}).[/]", remote, local.string(), human_bytes(size));
}

/// A folder is asked about before it goes, also when its one entry is a folder that may hold much more.
void remove(const SharedStorage& client, const Invocation& call) {
  if (call.arg(1).empty()) return console().print("[yellow]Usage: /shared rm <remote-path>[/]");
  const std::string path = clean_remote_path(call.arg(1));
  const auto entries = client.list(path);
  // The listing decides what the path is. One entry that is not a directory counts as a plain file
  // and goes without a question; an empty listing also skips the question and still reaches
  // client.remove.
  const bool folder = entries.size() > 1 || (entries.size() == 1 && entries[0].is_dir());
  if (folder && !call.has_flag("--yes")) {
    console().print_format("[yellow]{} contains {} entries; deleting it removes all of them.[/]", path, entries.size());
    if (!ui::confirm_line(fmt::format("Delete {} and everything under it? [y/N] ", path)))
      return console().print("[dim]Cancelled.[/]");
  }
  int64_t deleted = 0;
  {
    const auto status = ui::safe_status("Deleting…");
    deleted = client.remove(path);
  }
  console().print_format("[green]Deleted {} ({} objects).[/]", path, deleted);
}

// Help is answered before the client is built, so it works without a sign-in. Every other word,
// even an unknown one, needs the sign-in first, because storage_client throws without it.
void dispatch(Invocation& call) {
  const std::string word = trim(call.subcommand());
  if (is_one_of(word, {"help", "-h", "--help"})) {
    // The usage text is full of square brackets, which would be read as markup tags if it were not
    // escaped.
    console().print(tui::markup("Usage: [bold]/shared[/] ") + escape(std::string(usage).substr(8)));
    return console().print(
        "[dim]Files land in the same storage Ombrel mounts as \"Qorvane Storage\" — push here, open it there.[/]");
  }
  const SharedStorage client = sharing::storage_client(call.repl.sign_in);
  // A bare /shared shows the usage line and then the listing from the root.
  if (word.empty()) {
    print_usage(client);
    return print_listing(client, "");
  }
  if (word == "usage") return print_usage(client);
  if (word == "list" || word == "ls")
    return print_listing(client, call.arg(1).empty() ? "" : clean_remote_path(call.arg(1)));
  if (word == "push") return push(client, call);
  if (word == "pull") return pull(client, call);
  if (word == "rm" || word == "delete") return remove(client, call);
  if (word == "mkdir") {
    if (call.arg(1).empty()) return console().print("[yellow]Usage: /shared mkdir <remote-path>[/]");
    client.mkdir(call.arg(1));
    return console().print_format("[green]Created {}/[/]", clean_remote_path(call.arg(1)));
  }
  // Move and copy share one branch because they differ only in the client call and the wording.
  // The usage hint shows the short form, so "rename" is answered with "mv".
  if (is_one_of(word, {"mv", "move", "rename", "cp", "copy"})) {
    const bool moving = is_one_of(word, {"mv", "move", "rename"});
    if (call.arg(2).empty())
      return console().print_format("[yellow]Usage: /shared {} <from> <to>[/]", moving ? "mv" : "cp");
    moving ? client.move(call.arg(1), call.arg(2)) : client.copy(call.arg(1), call.arg(2));
    return console().print_format("[green]{} {} → {}[/]", moving ? "Moved" : "Copied", call.arg(1), call.arg(2));
  }
  console().print_format("[yellow]Unknown subcommand: {} — run /shared help[/]", word);
}

void cmd_shared(Invocation& call) {
  // The error text is printed as plain text, so brackets in it are not taken for markup.
  try {
    unless_cancelled("Cancelled.", [&] { dispatch(call); });
  } catch (const SharedStorageError& error) {
    console().print_text(error.what(), "red");
  }
}

}  // namespace

void register_shared_command() {
  // "rm" and "delete" both lead to remove, so both offer the --yes flag that skips its question.
  register_command(
      "/shared",
      {cmd_shared,
       {{"push", path_candidates()}, {"pull", path_candidates()}, {"rm", yes_flag()}, {"delete", yes_flag()}}});
}

}  // namespace qorvane::commands
