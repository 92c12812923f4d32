/*
 * Reads the user's private path rules from a JSON file and judges paths, tool calls and native
 * execution by them. `rules` validates the file, a `Snapshot` adds the protected paths and real
 * names, and `flags` merges what applies to the possible readings of one path. `check` throws on a
 * refusal; `allowed`, `read_text`, `public_path` and `check_tool` rely on it. A check takes a
 * fresh snapshot unless a `OneView` lives on its thread. Settings that cannot be read count as a
 * refusal.
 */
#include "safety/private_files.hpp"

#include <sys/stat.h>

#include "base/shell_words.hpp"
#include "base/utf8.hpp"
#include "foundation/json_store.hpp"
#include "safety/runtime_state.hpp"

namespace qorvane::safety::private_files {
namespace {

// Ties a member of `Flags` to its JSON key and its typed word. Reading, saving, listing, parsing
// and merging loop over the table below, so a new flag needs a row there besides its part in
// `permit`.
struct FlagName {
  bool Flags::* flag;
  std::string_view stored;
  std::string_view typed;
};
constexpr FlagName flag_names[] = {{&Flags::hidden, "hidden", "hidden"},
                                   {&Flags::no_read, "noRead", "no-read"},
                                   {&Flags::no_write, "noWrite", "no-write"}};

constexpr std::string_view usage = "/private [list | set <path> hidden|no-read|no-write [...] | remove <path>]";

Rule read_rule(const Json& stored) {
  Rule rule{.path = stored["path"].str()};
  // The stored path must already be canonical, as `set_rule` writes it: `covers` compares plain
  // text, so "/a/../b" would never match a file below "/b".
  bool valid = rule.path.is_absolute() && rule.path.native() == private_files::canonical(rule.path).native();
  for (const auto& name : flag_names) {
    valid = valid && stored[name.stored].is_bool();
    rule.flags.*name.flag = stored[name.stored].as_bool();
  }
  if (!valid) throw PrivateFileError("Invalid private file rule; access denied.");
  return rule;
}

/// As `is_within`, on the text of normalised paths: this runs for every file of a search.
bool covers(std::string_view root, std::string_view path) {
  // The root must end at a separator: "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc". The root
  // "/" already ends in one.
  return path.starts_with(root) && (path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/');
}

void require(const Snapshot& snapshot, const Path& path, Operation operation, const Path& cwd) {
  if (!snapshot.allowed(path, operation, cwd)) throw PrivateFileError("Access denied by private file permissions.");
}

/// Links are judged, and not entered.
void require_below(const Snapshot& snapshot, const Path& directory, Operation operation) {
  // Entering links could loop forever on one that points to an ancestor. The starting directory
  // itself is judged by `check` beforehand.
  if (is_link(directory) || !is_dir(directory)) return;
  for (const Path& entry : list_dir(directory)) {
    require(snapshot, entry, operation, {});
    require_below(snapshot, entry, operation);
  }
}

void require_native_execution() {
  if (Outcome native = check_native_execution(); !native) throw PrivateFileError(native.message);
}

Strings rule_lines() {
  Strings lines;
  for (const Rule& rule : rules()) {
    Strings set;
    for (const auto& name : flag_names) {
      if (rule.flags.*name.flag) set.emplace_back(name.typed);
    }
    lines.push_back(shell_quote(rule.path.native()) + "  " + join(set, ", "));
  }
  if (lines.empty()) lines.push_back(fmt::format("No private file rules. {}", usage));
  return lines;
}

std::optional<Flags> parse_flags(std::span<const std::string> words) {
  Flags flags;
  for (const auto& word : words) {
    const auto* name = std::ranges::find(flag_names, word, &FlagName::typed);
    // One unknown word rejects the whole list, so a mistyped flag cannot leave a weaker rule
    // behind.
    if (name == std::end(flag_names)) return std::nullopt;
    flags.*name->flag = true;
  }
  return flags;
}

/// A sub-agent's worktree is a copy of the checkout around it. No value for a path outside one.
std::optional<std::string> original_of_copy(std::string_view path) {
  constexpr std::string_view folder = "/.qorvane/worktrees/";
  // "/p/.qorvane/worktrees/w1/src/x" becomes "/p/src/x". The worktree's own folder, with nothing
  // after "w1", gives no value.
  const size_t start = path.rfind(folder);
  const size_t end = start == path.npos ? start : path.find('/', start + folder.size());
  if (end == path.npos) return std::nullopt;
  return std::string(path.substr(0, start)).append(path.substr(end));
}

/// The program's own provider keys and sign-in, of any account: like the vault, no tool may see them.
bool is_credential_store(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return is_one_of(name, {"model_keys.json", "session.json"}) && is_runtime_state_path(Path(path));
}

}  // namespace

bool Flags::permit(Operation operation) const {
  return !hidden && !(operation == Operation::read && no_read) && !(operation == Operation::write && no_write);
}

Path store_path() { return user_home() / ".qorvane/private-files.json"; }

Path canonical(const Path& path, const Path& cwd) {
  // Only "~" and "~/..." mean the home here; "~bob/x" stays a relative name below `cwd`.
  const bool in_home = path == "~" || path.native().starts_with("~/");
  return absolute_path(in_home ? expand_user(path.native()) : path, cwd);
}

std::vector<Rule> rules() {
  const Path path = store_path();
  struct stat info{};
  // Only a missing file means no rules. `lstat` does not follow links, so a dangling link counts
  // as present, and it goes on to the load like any other error.
  if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  // The fallback for `load_json`. Valid settings are an object, so they never equal this string.
  const Json unreadable = "unreadable";
  const Json stored = foundation::load_json(path, unreadable);
  if (stored == unreadable) throw PrivateFileError("Private file settings unavailable; access denied.");
  if (stored["version"] != 1 || !stored["rules"].is_array()) {
    throw PrivateFileError("Invalid private file settings; access denied.");
  }
  std::vector<Rule> found;
  std::ranges::transform(stored["rules"].items(), std::back_inserter(found), read_rule);
  return found;
}

void set_rule(const Path& path, Flags flags) {
  const Path target = private_files::canonical(path);
  // Throws before anything is written when the present settings are invalid, so they are not
  // replaced by a file with just the new rule.
  std::vector<Rule> kept = rules();
  std::erase_if(kept, [&](const Rule& rule) { return rule.path == target; });
  if (flags != Flags{}) kept.push_back({target, flags});

  Json stored = Json::array();
  for (const Rule& rule : kept) {
    Json entry = Json::object({{"path", rule.path.native()}});
    // False flags are written too, because `read_rule` demands a boolean for each.
    for (const auto& name : flag_names) entry.set(name.stored, rule.flags.*name.flag);
    stored.push_back(std::move(entry));
  }
  foundation::save_json_atomic(store_path(), Json::object({{"version", 1}, {"rules", stored}}),
                               {.mode = 0600, .account_independent = true});
}

Snapshot::Snapshot() {
  std::vector<Rule> written = rules();
  for (const Path& path : {store_path(), store_path().replace_filename("password-vault")}) {
    written.push_back({private_files::canonical(path), {.hidden = true, .no_read = true, .no_write = true}});
  }
  auto both_names = std::make_shared<std::vector<Rule>>();
  for (const Rule& rule : written) {
    both_names->push_back(rule);
    // A rule on a link guards its target as well: if "/h/notes" links to "/data/n", then
    // "/data/n/x" is caught when it is asked for directly.
    if (Path real = real_path(rule.path); real != rule.path) both_names->push_back({std::move(real), rule.flags});
  }
  rules_ = std::move(both_names);
}

bool Snapshot::same_rules(const Snapshot& other) const {
  // Copies of one snapshot share the pointer and need no comparison. Otherwise order counts: equal
  // rules in another order compare as different.
  return rules_ == other.rules_ || std::ranges::equal(*rules_, *other.rules_, [](const Rule& one, const Rule& two) {
           return one.path.native() == two.path.native() && one.flags == two.flags;
         });
}

namespace {
thread_local OneView* innermost_view = nullptr;
}  // namespace

// The views form a stack through `outer_`, so they must end in reverse order on the thread that
// made them, as local objects do.
OneView::OneView() : outer_(std::exchange(innermost_view, this)) {}
OneView::~OneView() { innermost_view = outer_; }

Snapshot Snapshot::current() {
  if (!innermost_view) return Snapshot();
  // If reading the rules throws, `taken_` stays empty and the next check tries again.
  if (!innermost_view->taken_) innermost_view->taken_.emplace();
  return *innermost_view->taken_;
}

void Snapshot::add_flags(std::string_view path, Flags& flags) const {
  if (is_credential_store(path)) flags = {.hidden = true, .no_read = true, .no_write = true};
  for (const Rule& rule : *rules_) {
    if (!covers(rule.path.native(), path)) continue;
    // Flags only add up: `noRead` on "/a" and `noWrite` on "/a/b" give "/a/b" both, so a rule
    // further down cannot relax one above it.
    for (const auto& name : flag_names) flags.*name.flag |= rule.flags.*name.flag;
  }
  // Nested copies are unwound one level at a time; the recursion ends because each step shortens
  // the path.
  if (const auto original = original_of_copy(path)) add_flags(*original, flags);
}

Flags Snapshot::flags(const Path& path, const Path& cwd) const {
  Flags combined;
  const Path lexical = canonical(path, cwd);
  add_flags(lexical.native(), combined);
  add_flags(real_path(lexical).native(), combined);
  // The system takes "~" literally, and follows a link before the ".." behind it.
  if (path.native().starts_with('~') || contains(path.native(), "..")) {
    // If "link" points to "/data/d", then "link/../x" normalises to "x" in `cwd`, while the system
    // opens "/data/x". Each reading adds its flags, so the strictest decides.
    add_flags(absolute_path(path, cwd).native(), combined);
    add_flags(real_path(cwd / path).native(), combined);
    add_flags(real_path(cwd / expand_user(path.native())).native(), combined);
  }
  return combined;
}

bool Snapshot::allowed_real(std::string_view real, Operation operation) const {
  Flags combined;
  add_flags(real, combined);
  return combined.permit(operation);
}

bool allowed(const Path& path, Operation operation, const Path& cwd) {
  return best_effort("check a private file", [&] { check(path, operation, cwd); });
}

void check(const Path& path, Operation operation, const Path& cwd, bool recursive) {
  const Snapshot snapshot = Snapshot::current();
  require(snapshot, path, operation, cwd);
  if (!recursive) return;
  const Path target = canonical(path, cwd);
  // Finds rules at or below the target by their written names, even for paths that do not exist
  // yet. The walk afterwards judges the entries that are there, and so catches those that are
  // private by their real names.
  for (const Rule& rule : rules()) {
    if (is_within(rule.path, target) && !rule.flags.permit(operation)) {
      throw PrivateFileError("Recursive operation contains private files; access denied.");
    }
  }
  require_below(snapshot, target, operation);
}

std::string read_text(const Path& path) {
  check(path);
  return decode_lossy(read_bytes(path));
}

std::string public_path(const Path& path) { return allowed(path) ? path.string() : "[unavailable]"; }

Outcome check_native_execution() {
  // Stays false when `rules` throws, so unreadable settings refuse execution just as existing
  // rules do.
  bool no_rules = false;
  best_effort("read the private file rules", [&] { no_rules = rules().empty(); });
  if (no_rules) return Outcome::success();
  return Outcome::failure(
      "Private files are enabled. Native execution needs an isolated runtime; use protected file tools.");
}

void check_tool(std::string_view name, const Json& params, const Path& cwd, bool external) {
  // A diff with a `path` but no `a` counts as running git, and is refused like the other native
  // tools while rules exist.
  const bool runs_git = name == "fs.diff" && params["path"].truthy() && !params["a"].truthy();
  if (external || runs_git ||
      starts_with_any(name, {"shell.", "terminal.", "session.", "git.", "snapshot.", "browser.", "app."})) {
    require_native_execution();
  }
  // Of these tools only the local file of `storage.put` is judged; the return keeps their other
  // parameters from the path checks below.
  if (name.starts_with("storage.")) {
    if (name == "storage.put" && params["local_path"].truthy())
      check(params["local_path"].text(), Operation::read, cwd);
    return;
  }
  if (name == "file_push") {
    const Json& paths = params["paths"];
    for (const auto& path : paths.is_string() ? Strings{paths.str()} : paths.strings())
      check(path, Operation::read, cwd, true);
  }

  const bool deletes = name == "fs.delete";
  const bool edits = is_one_of(name, {"fs.write", "fs.edit", "fs.multi_edit"});
  for (const std::string_view key : {"path", "a", "b", "file", "file_path", "output_path", "image_path"}) {
    const Path path = params[key].str();
    if (path.empty()) continue;
    // A delete is checked as a recursive write, so one `noWrite` file inside a directory stops the
    // whole call.
    check(path, deletes || edits || key == "output_path" ? Operation::write : Operation::read, cwd, deletes);
    // An edit shows the content that it replaces.
    if (edits && path_exists(canonical(path, cwd))) check(path, Operation::read, cwd);
  }
}

Strings handle_command(const Strings& words) try {
  if (words.empty() || words == Strings{"list"}) return rule_lines();
  if (words.size() == 2 && words[0] == "remove") {
    set_rule(words[1], {});
    return {"Private rule removed."};
  }
  // At least one flag word is required, because `set_rule` without a flag would remove the rule.
  const auto flags = words.size() > 2 && words[0] == "set" ? parse_flags(std::span(words).subspan(2)) : std::nullopt;
  if (!flags) return {std::string(usage)};
  set_rule(words[1], *flags);
  return {"Private rule saved. Native AI execution is disabled while rules exist."};
} catch (const Error& error) {
  return {error.what()};
}

}  // namespace qorvane::safety::private_files
