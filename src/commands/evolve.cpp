// /evolve: the Evolution Lab, from an idea to an activated extension and back.

#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/manager/manager.hpp"
#include "labs/evolution/activation.hpp"
#include "labs/evolution/store.hpp"
#include "labs/evolution/workers.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/widgets.hpp"
#include "ui/output_blocks.hpp"
#include "ui/question.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

namespace lab = labs::evolution;
using tui::console;

// The first words that are commands and not the start of an idea. A new subcommand needs an entry
// here as well as a test in cmd_evolve: without the entry the line would start a branch, and
// without the test it would fall through to the help, as the word help itself does.
constexpr std::string_view subcommands[] = {"status",  "branches", "open",     "chat",       "review",
                                            "test",    "activate", "disable",  "candidates", "profiles",
                                            "profile", "use",      "rollback", "list",       "help"};

extensions::ExtensionRuntime& runtime() { return extensions::get_runtime(); }

/// The loaded extensions: the installed ones and the lab's own.
Strings loaded_names() {
  Strings names;
  for (const Json& row : extensions::ExtensionManager().list_installed()) names.push_back(row["name"].text());
  for (const std::string& name : lab::get_active_profile()["extensions"].keys()) names.push_back(name);
  // A name may be both installed and in the active profile, so duplicates are removed; then the
  // names that the runtime does not find are dropped, which leaves the loaded ones.
  names = unique_items(names);
  std::erase_if(names, [](const std::string& name) { return !runtime().find(name); });
  return names;
}

// Activation, disabling, a profile switch and a rollback pass through here before they call the
// lab. On a no they print that they were cancelled and change nothing.
bool approve(std::string title, std::string body, std::string question) {
  return ui::confirm(
      {.title = std::move(title), .body = std::move(body), .question = std::move(question), .waits_for_answer = true});
}

/// The words after the subcommand, as typed, without quotes when they are one quoted word.
std::string text_after_subcommand(const Invocation& call) {
  // For /evolve chat make it faster, raw_args begins with chat; cutting that word off leaves "make
  // it faster".
  return decode_text_arg(raw_tail_after_word(call.raw_args).second);
}

// The branch is created before the worker is started, so the idea is kept even when no worker can
// run; an empty worker name stands for that case.
void start_idea(Invocation& call, const std::string& idea) {
  Json branch = lab::create_branch(idea);
  const std::string id = branch["id"].text();
  const std::string worker = lab::start_worker(id, call.repl.deps, call.repl.sign_in);
  // The copy from create_branch predates the worker, so the branch is read again to show it as it
  // stands after the start.
  if (!worker.empty()) branch = lab::read_branch(id);
  // This line goes into the panel as markup, so the yellow tags work and the worker's name has to
  // be escaped here.
  const std::string last = worker.empty() ? "[yellow]Snapshot saved; no active parent agent was available.[/]"
                                          : "Worker: " + tui::escape(worker);
  console().print(tui::InlineSection(
      fmt::format("[bold]Evolution Lab branch created[/]\n\nBranch: {}\nIntent: {}\nStatus: {}\nIdea: {}\n{}",
                  tui::escape(id), tui::escape(branch["intent"].text()), tui::escape(branch["status"].text()),
                  tui::escape(branch["description"].text()), last),
      "Evolution Lab"));
}

void show_status() {
  const Json branch = lab::read_branch();
  if (branch.is_null()) return console().print("[dim]No active Evolution Lab branch.[/]");
  const size_t loaded = loaded_names().size();
  // The text is escaped as a whole after formatting, so the single values need no escaping and
  // none of them can act as markup.
  console().print(tui::InlineSection(
      tui::escape(fmt::format("Branch: {}\nIntent: {}\nStatus: {}\nCandidate: {}\nProfile: {}\nLoaded extensions: {}",
                              branch["id"].text(), branch["intent"].text(), branch["status"].text(),
                              or_default(branch["candidate_id"].text(), "(none)"),
                              lab::get_active_profile()["name"].text(), loaded)),
      "Evolution Lab Status"));
}

void list_branches() {
  for (const Json& branch : lab::list_branches()) {
    console().print_format("  [cyan]{}[/] [{}] [dim]{}[/] — {}", branch["id"].text(), branch["intent"].text(),
                           branch["status"].text(), first_chars(branch["description"].text(), 80));
  }
}

void list_candidates() {
  const std::vector<Json> candidates = lab::list_candidates();
  if (candidates.empty()) return console().print("[dim]No Evolution Lab candidates.[/]");
  for (const Json& candidate : candidates) {
    console().print_format("  [cyan]{}[/] [{}] [dim]{}[/] — {}:{}", candidate["id"].text(), candidate["intent"].text(),
                           candidate["status"].text(), candidate["target_type"].text(), candidate["name"].text());
  }
}

void open_branch(const Invocation& call) {
  std::string id = call.arg(1);
  if (id.empty()) {
    const std::vector<Json> branches = lab::list_branches();
    std::vector<ui::Choice> rows;
    for (const Json& branch : branches) {
      rows.push_back({branch["id"].text(),
                      fmt::format("{} • {}", branch["status"].text(), first_chars(branch["description"].text(), 100))});
    }
    // When can_offer returns false the command ends here without a further message; the two texts
    // passed to it cover an empty list and the form to type with an id.
    if (!can_offer(rows.size(), "No evolution branch yet: /evolve <idea> starts one.", "/evolve open <branch-id>"))
      return;
    const auto chosen = ui::choose_record(std::move(rows), "Open Evolution Branch", {.search = true});
    if (!chosen) return console().print("[dim]Branch selection cancelled.[/]");
    // The answer is an index into the rows. They were added in the order of branches, so the same
    // index finds the record: 2 leads to branches[2]. Sorting or filtering one list without the
    // other would open the wrong branch.
    id = branches[*chosen]["id"].text();
  }
  print_outcome(lab::set_active_branch(id));
}

// Adds a refinement to the active branch. A missing branch and a blank text both end in the usage
// line, before anything is written.
void refine(Invocation& call) {
  const std::string text = text_after_subcommand(call);
  const Json branch = lab::read_branch();
  if (branch.is_null() || trim(text).empty()) return console().print("[yellow]Usage: /evolve chat <refinement>[/]");
  const std::string id = branch["id"].text();
  // The note is added before the worker starts, so the refinement stays with the branch even when
  // the start fails.
  lab::add_branch_note(id, text);
  const std::string worker = lab::start_worker(id, call.repl.deps, call.repl.sign_in, text);
  if (worker.empty()) return console().print("[red]Could not start refinement worker.[/]");
  console().print_format("[green]Refinement worker: {}[/]", worker);
}

std::string report_text(const Json& run) { return run.is_null() ? "(not tested)" : run["report"].pretty(); }

// Gathers what a user should see before activating a candidate into one long panel: the full
// content of its files, the digest that activation also shows, the dependencies and the last test
// report.
void review(const Invocation& call) {
  const Json candidate = lab::read_candidate(call.arg(1));
  if (candidate.is_null()) return console().print("[red]Evolution candidate not found.[/]");
  Strings files;
  for (const Json& file : candidate["files"].items()) {
    files.push_back(fmt::format("--- {} ---\n{}", file["path"].text(), file["content"].text()));
  }
  // The last entry is shown as the latest test, so the array must stay in the order of the runs.
  // The empty check below comes first because back() needs at least one element.
  const Json::Array& runs = candidate["test_runs"].items();
  const std::string body = fmt::format(
      "Candidate: {}\nIntent: {}\nTarget: {}:{}\nSHA-256: {}\nDependencies: {}\n\nDescription\n{}\n\nFiles\n{}\n\n"
      "Latest test\n{}",
      candidate["id"].text(), candidate["intent"].text(), candidate["target_type"].text(), candidate["name"].text(),
      lab::candidate_digest(candidate), or_default(join(candidate["dependencies"].strings(), ", "), "(none)"),
      candidate["description"].text(), join(files, "\n\n"), runs.empty() ? "(not tested)" : report_text(runs.back()));
  // File contents often hold square brackets, which would be read as markup if the body were not
  // escaped.
  ui::print_long_panel(tui::escape(body), "Evolution Candidate");
}

void test(const Invocation& call) {
  // Without an id the active candidate is tested; when there is none either, the id stays empty
  // and the command stops.
  const std::string id = or_default(call.arg(1), lab::active_candidate_id());
  if (id.empty()) return console().print("[red]No candidate to test.[/]");
  const lab::TestOutcome outcome = lab::test_candidate(id);
  // A test may end without a run record. The panel then shows the word null, and the outcome's
  // summary still stands as its title.
  const std::string body = outcome.run.is_null() ? "null" : outcome.run["report"].pretty();
  console().print(tui::InlineSection(fmt::format("[{}]{}[/]", outcome.passed ? "green" : "red", tui::escape(body)),
                                     outcome.summary));
}

// Shows the candidate and its digest, asks, and activates it only on a yes. The flag may stand
// before or after the id: activate --force c1 and activate c1 --force both give the id c1 with
// force set. The first other word is the id, and later ones are ignored.
void activate(const Invocation& call) {
  std::string id;
  bool force = false;
  for (size_t index = 1; index < call.args.size(); ++index) {
    if (call.args[index] == "--force") {
      force = true;
    } else if (id.empty()) {
      id = call.args[index];
    }
  }
  const Json candidate = lab::read_candidate(id);
  if (candidate.is_null()) return console().print("[red]Evolution candidate not found.[/]");
  Strings paths;
  for (const Json& file : candidate["files"].items()) paths.push_back(file["path"].text());
  // The digest is worked out once, from the candidate as read for the card, and handed on with the
  // approval. Activation thus receives the hash the user agreed to; computing it again after the
  // question could cover content that nobody was shown.
  const std::string digest = lab::candidate_digest(candidate);
  const std::string body =
      fmt::format("Candidate: {}\nTarget: {}:{}\nSHA-256: {}\nFiles: {}", candidate["id"].text(),
                  candidate["target_type"].text(), candidate["name"].text(), digest, join(paths, ", "));
  if (!approve("Evolution activation", body, "Activate and hot-load this feature candidate?")) {
    return console().print("[yellow]Evolution activation cancelled.[/]");
  }
  print_outcome(lab::activate_candidate(candidate["id"].text(), &runtime(), force, true, digest));
}

void disable(const Invocation& call) {
  std::string name = call.arg(1);
  if (name.empty()) {
    const Strings names = loaded_names();
    std::vector<ui::Choice> rows;
    for (const std::string& loaded : names) {
      // The lookup is made again for each row, and it may now find nothing; the row then shows
      // "v?" and an empty directory instead of reaching into a missing extension.
      const auto extension = runtime().find(loaded);
      rows.push_back({loaded, fmt::format("v{} • {}", extension ? or_default(extension->manifest.version, "?") : "?",
                                          extension ? extension->directory.native() : "")});
    }
    if (!can_offer(rows.size(), "No extension is loaded: nothing to disable.", "/evolve disable <extension>")) return;
    const auto chosen = ui::choose_record(std::move(rows), "Disable Extension", {.search = true});
    if (!chosen) return console().print("[dim]Extension selection cancelled.[/]");
    // The rows follow the order of names, so the index chosen in the dialog is also the index of
    // the name.
    name = names[*chosen];
  }
  if (!approve("Disable extension", "Extension: " + name, "Disable and unload this extension?")) {
    return console().print("[yellow]Disabling the extension cancelled.[/]");
  }
  print_outcome(lab::disable_extension(name, &runtime()));
}

void list_profiles() {
  for (const Json& profile : lab::list_profiles()) {
    // The active profile gets an asterisk and the others a space, which keeps the names in one
    // column.
    console().print_format("{} [cyan]{}[/] [dim]{}[/]", profile["active"].truthy() ? "*" : " ", profile["name"].text(),
                           count_noun(std::ssize(profile["extensions"].members()), "extension(s)", "extension(s)"));
  }
}

// The word after profile must be create in any letter case, followed by a name; anything else gets
// the usage line.
void create_profile(const Invocation& call) {
  if (to_lower(call.arg(1)) != "create" || call.arg(2).empty()) {
    return console().print("[yellow]Usage: /evolve profile create <name> [candidate-id ...][/]");
  }
  // The arguments are profile, create, the name and then the candidate ids. As the name was found
  // above, there are at least three, so begin() + 3 is at most the end: with exactly three the
  // profile is created with no candidates.
  print_outcome(lab::create_profile(call.arg(2), Strings(call.args.begin() + 3, call.args.end())));
}

// Switches to a profile, given by name or picked from a list. The user is shown the extensions,
// candidates and digests it would bring in before being asked.
void use_profile(const Invocation& call) {
  std::string name = call.arg(1);
  if (name.empty()) {
    const std::vector<Json> profiles = lab::list_profiles();
    std::vector<ui::Choice> rows;
    for (const Json& profile : profiles) {
      rows.push_back({profile["name"].text(), fmt::format("{} extension(s)", profile["extensions"].members().size())});
    }
    if (!can_offer(rows.size(), "No evolution profile yet: /evolve profile create <name> makes one.",
                   "/evolve use <profile>")) {
      return;
    }
    const auto chosen = ui::choose_record(std::move(rows), "Select Evolution Profile", {.search = true});
    if (!chosen) return console().print("[dim]Profile selection cancelled.[/]");
    name = profiles[*chosen]["name"].text();
  }
  // No value means that there is no such profile, while an empty list is a profile that activates
  // nothing. The two must stay apart: the first is a failure, the second can still be approved.
  const auto candidates = lab::profile_candidates(name);
  if (!candidates) return print_outcome(Outcome::failure(fmt::format("Profile {} not found.", name)));
  Strings shown{"Profile: " + name};
  for (const lab::ProfileCandidate& each : *candidates) {
    // An empty digest is shown as (missing), so the user sees before answering that there is no
    // hash for that candidate.
    shown.push_back(fmt::format("Extension: {}\n  Candidate: {}\n  SHA-256: {}", each.extension, each.candidate_id,
                                or_default(each.digest, "(missing)")));
  }
  if (candidates->empty()) shown.push_back("It activates no extension.");
  if (!approve("Evolution profile", join(shown, "\n"), "Switch extension profile and hot-reload?")) {
    return console().print("[yellow]Evolution profile switch cancelled.[/]");
  }
  // The list that was shown is handed on with the name, so the switch receives what the user
  // approved and not just a name whose content may have changed since.
  print_outcome(lab::switch_profile(name, &runtime(), candidates));
}

void roll_back() {
  if (!approve("Evolution rollback", "Restore the previous feature state.", "Roll back and hot-reload now?")) {
    return console().print("[yellow]Evolution rollback cancelled.[/]");
  }
  print_outcome(lab::rollback(&runtime()));
}

void help() {
  console().print(
      "[bold]Evolution Lab[/]\n  /evolve <idea>\n  /evolve status|branches|candidates\n  /evolve chat <refinement>\n"
      "  /evolve review|test|activate [id]\n  /evolve disable <extension>\n"
      "  /evolve profiles|profile create|use|rollback");
}

// A first word that is not a subcommand makes the whole text an idea: /evolve add a linter starts
// a branch for "add a linter". An idea that begins with a listed word, such as test, is read as
// that subcommand. An empty text falls back to the default idea.
void cmd_evolve(Invocation& call) {
  const std::string word = call.subcommand();
  if (!has_item(subcommands, word)) {
    return start_idea(call, or_default(decode_text_arg(call.raw_args), "Create a useful project extension"));
  }
  if (word == "status") return show_status();
  if (word == "branches") return list_branches();
  if (word == "open") return open_branch(call);
  if (word == "chat") return refine(call);
  if (word == "candidates" || word == "list") return list_candidates();
  if (word == "review") return review(call);
  if (word == "test") return test(call);
  if (word == "activate") return activate(call);
  if (word == "disable") return disable(call);
  if (word == "profiles") return list_profiles();
  if (word == "profile") return create_profile(call);
  if (word == "use") return use_profile(call);
  if (word == "rollback") return roll_back();
  help();
}

// Gives the ids that /evolve open can take, with the status and the first 60 characters of the
// description to tell them apart.
Candidates branch_ids() {
  Candidates found;
  for (const Json& branch : lab::list_branches()) {
    found.push_back({branch["id"].text(),
                     fmt::format("{} • {}", branch["status"].text(), first_chars(branch["description"].text(), 60))});
  }
  return found;
}

Candidates candidate_ids() {
  Candidates found;
  for (const Json& candidate : lab::list_candidates()) {
    found.push_back(
        {candidate["id"].text(), fmt::format("{} • {}", candidate["status"].text(), candidate["name"].text())});
  }
  return found;
}

}  // namespace

// Ties the command to its completions. A key gives the words before the place where its candidates
// are offered: bars separate alternatives and an asterisk stands for one argument, so the flag is
// offered after the candidate's id.
void register_evolve_command() {
  register_command("/evolve",
                   {cmd_evolve,
                    {{"open", cached_candidates(branch_ids)},
                     {"review|test|activate", cached_candidates(candidate_ids)},
                     {"activate *", flag_candidates({{"--force", "Proceed even when it would normally refuse"}})},
                     {"disable", cached_candidates([] {
                        Candidates found;
                        for (const std::string& name : loaded_names()) {
                          // The extension may be gone by the time it is looked up again; its
                          // version then reads "v?", as it does when the manifest has none.
                          const auto extension = runtime().find(name);
                          found.push_back({name, "v" + or_default(extension ? extension->manifest.version : "", "?")});
                        }
                        return found;
                      })},
                     {"use", cached_candidates([] {
                        Candidates found;
                        for (const Json& profile : lab::list_profiles()) {
                          found.push_back({profile["name"].text(),
                                           fmt::format("{} extension(s)", profile["extensions"].members().size())});
                        }
                        return found;
                      })}}});
}

}  // namespace qorvane::commands
