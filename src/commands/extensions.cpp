// /extensions: install, review, approve, list, pack, publish and scaffold extensions.

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/sharing/sharing.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/manager/manager.hpp"
#include "extensions/scanner.hpp"
#include "extensions/setup_marks.hpp"
#include "gateway/chat.hpp"
#include "gateway/sign_in.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/screen.hpp"
#include "ui/line_input.hpp"
#include "ui/question.hpp"

namespace qorvane::commands {
namespace {

using extensions::ExtensionManager;
using tui::console;
using tui::escape;

// Sends one review request with tools switched off, so the model is asked for a text answer about
// the sources and is offered no tools while it reads them. A failure comes back in the error field
// beside the reply.
Json review_call(const std::string& system_prompt, const std::string& message) {
  const gateway::ChatResult result = gateway::call_backend_stream({.session = gateway::load_session(),
                                                                   .message = message,
                                                                   .system_prompt = system_prompt,
                                                                   .current_path = current_dir(),
                                                                   .tools_enabled = false,
                                                                   .task_kind = "community-extension-security-scan"});
  return Json::object({{"reply", result.reply}, {"error", result.error}});
}

/// Reviews the very bytes that would be installed.
Json scan_community(const extensions::HeldPackage& package) {
  const std::vector<extensions::SourceFile> sources = extensions::collect_sources(package);
  // The rule-based scan runs first and on the same sources; its report goes into the AI scan, so
  // the final report can build on both.
  const extensions::ScanReport deterministic = extensions::deterministic_scan(sources);
  return extensions::ai_scan(sources, review_call, deterministic).to_json();
}

// Builds a manager wired to the console, the line prompts, the shared runtime and the community
// scan. The commands make a new one for each use. Completion takes a plain ExtensionManager
// instead, since listing names needs no prompts and no scan.
ExtensionManager manager() {
  extensions::ManagerIo io{.print = [](const std::string& markup) { console().print(markup); },
                           .ask = [](const std::string& prompt) { return ui::ask_line(prompt); },
                           .confirm = [](const std::string& prompt) { return ui::confirm_line(prompt); }};
  return ExtensionManager(&extensions::get_runtime(), std::move(io), scan_community);
}

void print_outcome(const Outcome& outcome) {
  console().print_format(outcome ? "[green]{}[/]" : "[red]{}[/]", outcome.message);
}

void list_installed() {
  const std::vector<Json> installed = manager().list_installed();
  if (installed.empty()) return console().print("[dim]No extensions installed.[/]");
  for (const Json& each : installed) {
    // The format string holds live markup, so the values are escaped one by one; escaping the
    // finished line would print the colour tags as text.
    console().print(fmt::format("  {} [cyan]{}[/] v{}  [dim]{}  {}[/]  {}",
                                each["trusted"].truthy() ? "[green]✓[/]" : "[yellow]![/]", escape(each["name"].text()),
                                escape(each["version"].text()), escape(each["scope"].text()),
                                escape(each["source"].text()), escape(each["description"].text())));
  }
  console().print("");
  console().print("[dim]✓ = trusted  ! = untrusted[/]");
}

// Prints the marketplace entries under a heading for their source. An empty query stands for no
// filter, which also decides the message for an empty result.
void list_available(const std::string& source, const std::string& query) {
  std::vector<Json> entries;
  try {
    entries = manager().list_available(source, query);
  } catch (const std::exception& error) {
    return console().print_format("[red]Could not load the extension marketplace: {}[/]", error.what());
  }
  if (entries.empty()) {
    return console().print(query.empty() ? "[dim]No extensions are currently available.[/]"
                                         : fmt::format("[dim]No extensions matched '{}'.[/]", escape(query)));
  }
  std::string shown;
  for (const Json& entry : entries) {
    // A heading is printed whenever the source differs from that of the entry before, so the
    // entries need to come grouped. Official, official, community gives two headings; official,
    // community, official would give three.
    if (entry["source"].text() != shown) {
      shown = entry["source"].text();
      console().print("");
      // Any source other than the exact word official gets the unreviewed heading, so an unknown
      // one is never shown as official.
      console().print(shown == "official" ? "[bold green]OFFICIAL EXTENSIONS[/]"
                                          : "[bold yellow]COMMUNITY EXTENSIONS — UNREVIEWED[/]");
    }
    console().print(fmt::format("  [cyan]{}[/]  [bold]{}[/]  v{}", escape(entry["id"].text()),
                                escape(entry["name"].text()), escape(entry["version"].text())));
    if (!entry["description"].text().empty()) console().print("    " + escape(entry["description"].text()));
    console().print("[dim]    /extensions install " + escape(entry["id"].text()) + "[/]");
  }
  // By now shown holds the source of the last entry, so the notice follows a list that ends with
  // community entries. This relies on those coming after the official ones.
  if (shown == "community") {
    console().print("");
    console().print(
        "[yellow]Community extensions are user-published and unreviewed. Installation performs a fresh source scan "
        "and still requires approval.[/]");
  }
}

void install(const Strings& args) {
  // The first word without a leading dash is the source, so flags may stand on either side of it:
  // --global ./pkg and ./pkg --global mean the same. With flags alone there is no source, and the
  // usage line is shown.
  const auto source = std::ranges::find_if(args, [](const std::string& word) { return !word.starts_with("-"); });
  if (source == args.end()) {
    return console().print("[yellow]Usage: /extensions install <path|url|.qext> [--global] [--force][/]");
  }
  const bool global = has_item(args, "--global");
  const bool force = has_item(args, "--force") || has_item(args, "-f");
  const extensions::InstallResult result = manager().install(*source, global, force);
  console().print_format(result.ok ? "[green]{}[/]" : "[red]{}[/]", result.message);
}

void remove(const std::string& name) {
  // There are three results to tell apart: a failure with its reason, a removal, and a name that
  // was not found. The failure is tested first, so a removal that went wrong is not reported as
  // done.
  const extensions::Removal removal = manager().uninstall(name);
  if (!removal.failure.empty()) return console().print_format("[red]{}[/]", removal.failure);
  if (removal.found) return console().print_format("[green]Removed {}.[/]", name);
  console().print_format("[dim]No extension named '{}' was found.[/]", name);
}

// Prints what an extension says about itself ahead of the trust question. The strings come from
// the extension, so they are escaped: otherwise a description could bring its own markup and
// change how the disclosure looks.
void show_disclosure(const Json& shown) {
  std::string heading = fmt::format("[bold]{}[/] {}", escape(shown["name"].text()), escape(shown["version"].text()));
  if (!shown["publisher"].text().empty()) heading += " — " + escape(shown["publisher"].text());
  console().print(heading);
  if (!shown["description"].text().empty()) console().print("  " + escape(shown["description"].text()));
  console().print(
      fmt::format("  [dim]path[/]      {} [dim]({} files)[/]", escape(shown["path"].text()), shown["files"].as_int()));
  console().print(fmt::format("  [dim]tools[/]     {}* [dim](schemas the model is offered)[/]",
                              escape(shown["tool_namespace"].text())));
  for (const Json& skill : shown["skills"].items()) {
    console().print(fmt::format("  [dim]skill[/]     {} [dim](instructions injected into the model's context)[/]",
                                escape(skill["name"].text())));
    if (!skill["description"].text().empty()) {
      console().print("[dim]            " + escape(first_chars(skill["description"].text(), 110)) + "[/]");
    }
  }
  const Strings declared = shown["capabilities"].strings();
  // An empty list is spelled out as "nothing", so that a missing declaration is visible. It does
  // not mean that the extension can do nothing, as the closing lines say.
  console().print("  [dim]declares[/]  " + (declared.empty() ? "nothing" : escape(join(declared, ", "))));
  console().print(
      "[yellow]An extension runs inside this process with your permissions. What it declares is a disclosure, not a "
      "sandbox.[/]");
}

/// The card's body: where the copy is and the hashes that a yes approves.
std::string trust_body(const Json& disclosure, const safety::trust::ExtensionStatus& status) {
  // The precision cuts a hash to its first 16 characters to keep the card readable. The full
  // hashes stay in the status, which is what the approval hands on.
  std::string body = fmt::format("{}\nmain.py: {:.16}…", disclosure["path"].text(), status.sha256);
  const Path root = Path(disclosure["path"].text());
  for (const auto& [path, hash] : status.related) {
    // Paths are shown relative to the resolved root: with the root /x/demo, the file
    // /x/demo/lib/a.py is listed as lib/a.py. Resolving the root first matters when it is reached
    // through a symbolic link, as the two paths would otherwise not share a beginning.
    body += fmt::format("\n{}: {:.16}…", relative_path(Path(path), real_path(root)).native(), hash);
  }
  return body;
}

// Reads the disclosure and the hashes once, shows them, and passes that same status on with the
// approval. The yes is thus tied to the hashes on the card; reading them again after the answer
// could approve files that changed in between.
void trust(const std::string& name) {
  ExtensionManager extensions = manager();
  const auto shown = extensions.disclosure(name);
  const auto status = extensions.trust_view(name);
  if (!shown || !status) return console().print_format("[red]Extension '{}' is not installed.[/]", name);
  // Without a hash there is nothing that an approval could be tied to, so the reason is shown and
  // no question is asked.
  if (status->sha256.empty()) return console().print_format("[red]{}[/]", escape(status->reason));
  show_disclosure(*shown);
  const bool approved =
      tui::stdin_is_terminal() && ui::confirm({.title = "Trust extension " + name,
                                               .body = trust_body(*shown, *status),
                                               .question = fmt::format("Trust {} at its current hashes?", name),
                                               .waits_for_answer = true});
  if (!approved) return console().print("[dim]Not trusted.[/]");
  print_outcome(extensions.trust(name, *status));
}

void info(const std::string& name) {
  const auto details = manager().info(name);
  if (!details) return console().print_format("[red]Extension '{}' is not installed.[/]", name);
  // This is a reference into details, so details has to outlive it.
  const Json& manifest = (*details)["manifest"];
  console().print(fmt::format("[bold]{}[/] v{}", escape(name), escape(manifest["version"].text())));
  console().print_format("[dim]  description : {}[/]", manifest["description"].text());
  console().print_format("[dim]  directory   : {}[/]", (*details)["directory"].text());
  // Shows the first 16 characters; substr from 0 also accepts a shorter or empty text without
  // throwing.
  console().print_format("[dim]  integrity   : {}[/]", (*details)["integrity"].text().substr(0, 16));
  console().print_format("[dim]  trusted     : {} ({})[/]", (*details)["trust"]["trusted"].truthy() ? "yes" : "no",
                         (*details)["trust"]["reason"].text());
  console().print_format("[dim]  files       : {}[/]", join((*details)["files"].strings(), ", "));
  if (extensions::stopped_a_start((*details)["directory"].text())) {
    console().print(
        "[yellow]  skipped     : it stopped the last start while loading; install or trust it again to load it[/]");
  }
}

/// The value of a "--flag value" pair that must make up all of `rest`; "" for none; no value when misused.
std::optional<std::string> only_option(const Strings& rest, std::string_view flag) {
  // With the flag --desc, no words give an empty string, "--desc hello" gives hello, and a lone
  // --desc or an extra word gives no value. The callers show their usage line for no value and
  // carry on with an empty string, so the two must not be merged.
  if (rest.empty()) return "";
  if (rest.size() == 2 && rest[0] == flag) return rest[1];
  return std::nullopt;
}

void create(const Strings& args) {
  // The empty check guards begin() + 1, which would lie past the end of an empty list. The words
  // after the name must then be one option pair or nothing.
  const auto description = args.empty() ? std::nullopt : only_option({args.begin() + 1, args.end()}, "--desc");
  if (!description) return console().print("[yellow]Usage: /extensions create <name> [--desc \"description\"][/]");
  try {
    // The scaffold goes into a directory named after the extension below the current one: create
    // demo in /work makes /work/demo.
    const Path directory = manager().create(args[0], current_dir() / args[0], *description);
    console().print_format("[green]Created extension scaffold at {}[/]", directory.native());
    console().print_format("[dim]Edit main.py, then: /extensions install {}[/]", directory.native());
  } catch (const std::exception& error) {
    console().print_format("[red]{}[/]", error.what());
  }
}

void pack(const Strings& args) {
  const auto output = args.empty() ? std::nullopt : only_option({args.begin() + 1, args.end()}, "--output");
  if (!output) return console().print("[yellow]Usage: /extensions pack <name> [--output <path>][/]");
  try {
    // No shell has read this line, so a leading ~ in the output path is expanded here. Without the
    // option the text is empty, and the choice of place is left to the manager.
    const Path archive = manager().pack(args[0], expand_user(*output));
    console().print_format("[green]Packed {} -> {}[/]", args[0], archive.native());
  } catch (const std::exception& error) {
    console().print_format("[red]{}[/]", error.what());
  }
}

void publish(const std::string& name, const Json& sign_in) {
  try {
    const bridge::storage::SharedStorage storage = sharing::storage_client(sign_in);
    // Both callbacks hold storage by reference, so they may be used only until this method
    // returns. Passing them in keeps the manager from having to know the storage client or the
    // sign-in.
    const Json answer = manager().publish(
        name,
        {.push_file = [&](const Path& local, const std::string& remote) { return storage.push_file(local, remote); },
         .publish_extension = [&](const std::string& folder) { return storage.publish_extension(folder); }});
    console().print_format("[green]Published {} v{}.[/]", answer["id"].text(), answer["version"].text());
    console().print(
        "[yellow]Community extensions are unreviewed and receive a fresh AI source review before every "
        "installation.[/]");
  } catch (const Interrupted&) {
    // An interruption goes on to the dispatcher, which reports a cancelled command. It has to be
    // caught ahead of the general handler, which would show it as a failed upload.
    throw;
  } catch (const std::exception& error) {
    console().print_text(error.what(), "red");
  }
}

// Picks the action from the first word, with list as the default, and hands on the words after it.
// An unknown action falls through to the usage line at the end.
void cmd_extensions(Invocation& call) {
  const std::string action = call.subcommand("list");
  // The subcommand is dropped, so args[0] is the name or source. The empty check is needed because
  // begin() + 1 is not valid on an empty list.
  const Strings args = call.args.empty() ? Strings{} : Strings(call.args.begin() + 1, call.args.end());
  const std::string name = args.empty() ? "" : args[0];
  // Shows the usage when the name is missing and otherwise calls run with it, so publish, remove,
  // trust, untrust and info can count on a name that is not empty.
  const auto needs_name = [&](std::string_view usage, const std::function<void(const std::string&)>& run) {
    if (name.empty()) return console().print_format("[yellow]Usage: /extensions {} <name>[/]", usage);
    run(name);
  };
  if (action == "list") return list_installed();
  if (action == "available") {
    const std::string source = to_lower(or_default(name, "all"));
    // The word is lowercased before the check, so Official is accepted too, and an unknown source
    // is refused before the marketplace is asked.
    if (!is_one_of(source, {"all", "official", "community"})) {
      return console().print("[yellow]Usage: /extensions available [all|official|community][/]");
    }
    return list_available(source, "");
  }
  if (action == "search") {
    // A blank word is refused like a missing one, because list_available treats an empty query as
    // a request for the whole list.
    if (is_blank(name)) return console().print("[yellow]Usage: /extensions search <keyword>[/]");
    return list_available("all", name);
  }
  if (action == "install") return install(args);
  if (action == "publish")
    return needs_name("publish", [&](const std::string& each) { publish(each, call.repl.sign_in); });
  if (action == "remove") return needs_name("remove", remove);
  if (action == "trust") return needs_name("trust", trust);
  if (action == "untrust")
    return needs_name("untrust", [](const std::string& each) { print_outcome(manager().untrust(each)); });
  if (action == "info") return needs_name("info", info);
  if (action == "create") return create(args);
  if (action == "pack") return pack(args);
  console().print(
      "[yellow]Usage: /extensions [list|available|search|install|publish|remove|trust|untrust|info|create|pack][/]");
}

// Gives the installed names with their descriptions; one without a description gets the word
// extension, so its row is not left bare.
Candidates installed_names() {
  Candidates rows;
  for (const Json& each : ExtensionManager().list_installed()) {
    rows.push_back({each["name"].text(), or_default(each["description"].text(), "extension")});
  }
  return rows;
}

}  // namespace

// Registers the command with candidates for its arguments. The keys name the words before the
// completed place, with an asterisk for one argument; the dots after install * keep both flags on
// offer, as they can be given together.
void register_extensions_command() {
  register_command("/extensions",
                   {cmd_extensions,
                    {{"remove|trust|untrust|info|pack|publish", cached_candidates(installed_names)},
                     {"available", static_candidates({{"all", "Official and community"},
                                                      {"official", "Reviewed by Qorvane"},
                                                      {"community", "User-published, unreviewed"}})},
                     {"install", path_candidates({".qext"})},
                     {"install * ...", flag_candidates({{"--global", "Install for every workspace", {}},
                                                        {"--force", "Replace an installed version", {}}})},
                     {"create *", flag_candidates({{"--desc", "One-line description", {}}})},
                     {"pack *", flag_candidates({{"--output", "Where to write the .qext", {}}})}}});
}

}  // namespace qorvane::commands
