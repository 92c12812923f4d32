#include "safety/runtime_state.hpp"

#include <unistd.h>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/locked.hpp"
#include "base/shell_words.hpp"
#include "foundation/home_stores.hpp"
#include "foundation/migrate.hpp"
#include "foundation/paths.hpp"
#include "safety/classifiers.hpp"
#include "safety/command_parse.hpp"
#include "safety/pattern_table.hpp"
#include "safety/private_files.hpp"
#include "safety/shell_syntax.hpp"
#include "safety/start_includes.hpp"

namespace qorvane::safety {
namespace {

/// A folder as PATH names it, without a final slash.
Path searched_folder(const std::string& named) {
  Path folder = Path(named).lexically_normal();
  return folder.has_filename() ? folder : folder.parent_path();
}

/// A chain of `cd` that could end in more places than this counts as a mutation.
constexpr size_t most_directories = 32;

/// The root home and the account's, as configured and as resolved, and the old files in the user's
/// home that the next start moves into the root home.
std::vector<Path> state_roots() {
  static Locked<std::map<Path, std::vector<Path>>> by_home;
  const Path home = foundation::active_home();
  const auto known = by_home.lock();
  auto& roots = (*known)[home];
  if (roots.empty()) {
    std::vector<Path> candidates{foundation::root_home(), real_path(foundation::root_home()), home, real_path(home)};
    std::ranges::move(foundation::legacy_home_items(), std::back_inserter(candidates));
    for (const Path& root : candidates) {
      if (!has_item(roots, root)) roots.push_back(root);
    }
  }
  return roots;
}

/// A clean absolute path costs no look at the file system.
Path comparable(const Path& path) {
  return path.is_absolute() && !has_item(path, Path("..")) ? absolute_path(path) : real_path(path);
}

std::string bare(std::string_view word) { return trim(trim_view(word), "'\""); }

Path operand_path(std::string_view word, const Path& cwd) {
  const std::string text = bare(word);
  const size_t first_end = std::min(text.find_first_of("/\\"), text.size());
  const std::string_view first = std::string_view(text).substr(0, first_end);
  const std::string rest = trim_left(std::string_view(text).substr(first_end), "/\\");
  if (is_one_of(first, {"$QORVANE_HOME", "${QORVANE_HOME}"})) return foundation::active_home() / rest;
  if (is_one_of(first, {"$HOME", "${HOME}", "~"})) return user_home() / rest;
  return cwd / text;
}

using PathTest = std::function<bool(const Path&)>;

/// Judges the words of one command as they would be read in one directory. Without a `test`, any
/// path in the state counts.
class StateWords {
 public:
  StateWords(std::string_view command, Path cwd, PathTest test = {}) : cwd_(std::move(cwd)), test_(std::move(test)) {
    for (const auto& binding : command_patterns().find_all("binding", command)) {
      for (const auto& value : split_words(binding.view(2))) {
        if (passes(value, is_runtime_state_path)) bound_[binding.str(1)].push_back(value);
      }
    }
  }

  /// A word that holds a variable bound to the state is judged with each value that it may have; a
  /// pattern among them may match any file there.
  bool is_state(std::string_view word) const {
    if (passes(word, test_ ? test_ : is_runtime_state_path)) return true;
    return std::ranges::any_of(command_patterns().find_all("variable", word), [&](const auto& use) {
      const auto bound = bound_.find(use.str(1));
      if (bound == bound_.end()) return false;
      if (!test_) return true;
      return std::ranges::any_of(bound->second, [&](const std::string& value) {
        const std::string name = use.str(1);
        const std::string filled = replace_all(replace_all(word, "${" + name + "}", value), "$" + name, value);
        return passes(filled, test_) || syntax::has_pattern(filled);
      });
    });
  }

 private:
  bool passes(std::string_view word, const PathTest& test) const {
    const bool may_be = !word.empty() && (word.find_first_of("/~$") != word.npos || inside_state());
    return may_be && test(operand_path(word, cwd_));
  }

  /// Asked only for a bare word, as it can cost a look at the file system.
  bool inside_state() const {
    if (!inside_state_) inside_state_ = is_runtime_state_path(cwd_);
    return *inside_state_;
  }

  Path cwd_;
  PathTest test_;
  mutable std::optional<bool> inside_state_;
  std::map<std::string, Strings, std::less<>> bound_;
};

/// The words that name something the command writes.
Strings written_words(std::string_view command) {
  const PatternTable& patterns = command_patterns();
  Strings written;
  const auto add_operands = [&](const Strings& words) {
    std::ranges::copy_if(words, std::back_inserter(written), [](const auto& word) { return !word.starts_with('-'); });
  };
  for (const auto& target : patterns.find_all("write_target", command)) {
    // `>&2` and `>&-` copy or close a descriptor and write no file.
    const bool descriptor = target.view().starts_with(">&") && (is_digits(target.view(1)) || target.view(1) == "-");
    if (!descriptor) written.push_back(target.str(1));
  }
  for (const auto& utility : patterns.find_all("write_utility", command))
    add_operands(syntax::loose_words(utility.view(1)));
  for (const auto& editor : patterns.find_all("stream_editor", command)) {
    const Strings words = syntax::loose_words(editor.view(1));
    if (std::ranges::any_of(words, [&](const auto& word) { return patterns.test("in_place_flag", word); }))
      add_operands(words);
  }
  return written;
}

/// Every directory that the command may be in at some point; collecting stops past the limit.
std::set<Path> candidate_directories(std::string_view command, const Path& cwd) {
  std::set<Path> directories{cwd};
  for (const Segment& segment : analyze(command).segments) {
    const auto words = is_one_of(segment.program, {"cd", "pushd"}) ? try_shell_split(segment.command) : std::nullopt;
    if (!words || directories.size() > most_directories) continue;
    const auto named =
        std::find_if(words->begin() + 1, words->end(), [](const auto& word) { return !word.starts_with('-'); });
    const std::string target = named == words->end() ? "~" : *named;
    for (const Path& from : std::set(directories)) {
      if (contains(target, "$") && StateWords(command, from).is_state(target)) {
        std::ranges::copy(state_roots(), std::inserter(directories, directories.end()));
      }
      directories.insert(comparable(operand_path(target, from)));
    }
  }
  return directories;
}

/// What a command writes and every directory that it may be in, found once for any test of the paths.
class Writes {
 public:
  Writes(std::string_view command, const Path& cwd) {
    // Every write pattern, and every change of directory, needs one of these.
    if (!contains_any(command, {">", "tee", "sponge", "of=", "mv", "cp", "truncate", "chmod", "chown", "chgrp", "ln",
                                "install", "rsync", "shred", "sed", "perl", "awk", "cd"}))
      return;
    // A pattern that gives up on the text leaves what it writes unknown, which counts as a write.
    unknown_ = true_unless_cleared([&] {
      text_ = unwrap_sudo(command);
      written_ = written_words(text_);
      if (written_.empty() && !contains(text_, "cd")) return false;
      directories_ = candidate_directories(text_, cwd.empty() ? current_dir() : cwd);
      return false;
    });
  }

  /// Whether the command writes a path that passes `test` (any path in the state without one), in any directory
  /// that it may be in. A command whose directories cannot be followed writes one.
  bool any(const PathTest& test) const {
    if (unknown_ || directories_.size() > most_directories) return true;
    return true_unless_cleared([&] {
      return !written_.empty() && std::ranges::any_of(directories_, [&](const Path& directory) {
        const StateWords words(text_, directory, test);
        return std::ranges::any_of(written_, [&](const auto& word) { return words.is_state(word); });
      });
    });
  }

 private:
  bool unknown_ = false;
  std::string text_;
  Strings written_;
  std::set<Path> directories_;
};

bool writes_state(std::string_view command, const Path& cwd, const PathTest& test) {
  return Writes(command, cwd).any(test);
}

/// What is at stake in the first guarded store that the command writes.
std::optional<std::string_view> guarded_store_in(const Writes& writes) {
  std::optional<std::string_view> stake;
  const bool writes_one = writes.any([&](const Path& path) {
    const auto found = guarded_store_stake(path);
    if (found && !stake) stake = found;
    return found.has_value();
  });
  if (!writes_one) return std::nullopt;
  // A write that cannot be followed (too many directories, a hostile text) names no one store.
  return stake.value_or(guarded_stores_stake);
}

}  // namespace

bool is_runtime_state_path(const Path& path) {
  const auto inside = [](const Path& candidate) {
    return std::ranges::any_of(state_roots(), [&](const Path& root) { return is_within(candidate, root); });
  };
  // A link elsewhere can lead into the state, so a clean path is also judged where it really leads.
  return inside(comparable(path)) || inside(real_path(path));
}

bool is_policy_config_path(const Path& path) {
  return real_path(path) == real_path(foundation::account_path(foundation::AccountPath::policy_file));
}

namespace {

/// What the start files name for their programs to read as well, held with the including file's stake, followed
/// a few includes deep and to a bounded count, so that a hostile file cannot make the guard read without end. The
/// files of an included folder are read as its program reads them, and what they name is held too.
void add_included_places(StartPlaces& found) {
  constexpr int deepest = 4;
  constexpr size_t most = 64;
  constexpr size_t most_reads = 256;
  constexpr size_t largest_read = 1 << 20;
  const Path home = user_home();
  struct Pending {
    Path file;
    IncludeSyntax syntax;
    int depth;
    std::optional<std::string> stake;  ///< the including file's, where it has one of its own
  };
  std::vector<Pending> pending;
  for (const Path& file : found.files) {
    const auto stake = found.stakes.find(file);
    if (const IncludeSyntax syntax = include_syntax_of(file, home); syntax != IncludeSyntax::none)
      pending.push_back({file, syntax, 0, stake == found.stakes.end() ? std::nullopt : std::optional(stake->second)});
  }
  size_t added = 0;
  for (size_t reads = 0; !pending.empty() && added < most && reads < most_reads; ++reads) {
    const Pending each = std::move(pending.back());
    pending.pop_back();
    const std::optional<std::string> text = try_read_bytes(each.file, largest_read);
    if (!text) continue;
    for (const IncludedPlace& place : included_places(each.syntax, *text, each.file, home)) {
      if (added >= most) break;
      std::vector<Path>& places = place.folder ? found.folders : found.files;
      if (has_item(places, place.path)) continue;
      places.push_back(place.path);
      ++added;
      if (each.stake) (place.folder ? found.folder_stakes : found.stakes)[place.path] = *each.stake;
      if (each.depth + 1 >= deepest) continue;
      if (!place.folder) {
        pending.push_back({place.path, each.syntax, each.depth + 1, each.stake});
        continue;
      }
      for (const Path& member : list_dir(place.path))
        if (is_file(member)) pending.push_back({member, each.syntax, each.depth + 1, each.stake});
    }
  }
}

}  // namespace

const StartPlaces& start_places() {
  static const StartPlaces places = [] {
    const Json& words = data_json("safety/command_words.json");
    const auto expand = [](const std::string& place) {
      return place.starts_with("~/") ? user_home() / place.substr(2) : Path(place);
    };
    StartPlaces found;
    for (const std::string& place : words["start_files"].strings()) found.files.push_back(expand(place));
    for (const std::string& place : words["start_folders"].strings()) found.folders.push_back(expand(place));
    for (const auto& [place, stake] : words["program_start_files"].members()) {
      found.files.push_back(expand(place));
      found.stakes[expand(place)] = stake.str();
    }
    for (const auto& [place, stake] : words["program_start_folders"].members()) {
      found.folders.push_back(expand(place));
      found.folder_stakes[expand(place)] = stake.str();
    }
    add_included_places(found);
    // The program's own data, where an install holds a copy of it: a build tree's is a link to the source, which
    // is the person's to edit.
    if (!is_link(executable_path().parent_path() / "../share/qorvane")) {
      for (const auto& [place, stake] : words["program_data"].members()) {
        const Path path = data_path(place);
        if (is_dir(path)) {
          found.folders.push_back(path);
          found.folder_stakes[path] = stake.str();
        } else {
          found.files.push_back(path);
          found.stakes[path] = stake.str();
        }
      }
    }
    for (const auto& [place, stake] : words["python_user_sites"].members())
      found.python_sites[expand(place)] = stake.str();
    for (const std::string& place : words["program_folders"].strings()) found.program_folders.push_back(expand(place));
    for (const std::string& each : split(env::get("PATH"), ":")) {
      const Path named = searched_folder(each);
      if (named.is_absolute() && is_within(named, user_home()) && named != user_home() &&
          !has_item(found.program_folders, named))
        found.program_folders.push_back(named);
    }
    return found;
  }();
  return places;
}

bool shadows_a_program(const Path& path) {
  const Path folder = path.parent_path();
  const std::string name = path.filename().native();
  // What this program runs by name (as it opens a link, starts a browser or an editor) stands in for that, wherever
  // none is installed.
  static const Strings run_by_name = data_json("safety/command_words.json")["programs_run_by_name"].strings();
  if (has_item(run_by_name, name)) return true;
  Strings later = split(env::get("PATH"), ":");
  const auto own =
      std::ranges::find_if(later, [&](const std::string& each) { return searched_folder(each) == folder; });
  if (own != later.end()) later.erase(later.begin(), own + 1);
  return std::ranges::any_of(later, [&](const std::string& each) {
    const Path candidate = searched_folder(each) / name;
    return !each.empty() && searched_folder(each) != folder && ::access(candidate.c_str(), X_OK) == 0 &&
           !is_dir(candidate);
  });
}

bool is_python_start_file(const Path& path) {
  const std::string name = path.filename().native();
  return name.ends_with(".pth") || name == "sitecustomize.py" || name == "usercustomize.py";
}

std::optional<std::string_view> guarded_store_stake(const Path& path) {
  const auto judge = [](const Path& candidate) -> std::optional<std::string_view> {
    const StartPlaces& starts = start_places();
    if (const auto own = starts.stakes.find(candidate); own != starts.stakes.end()) return own->second;
    for (const auto& [folder, stake] : starts.folder_stakes)
      if (is_within(candidate, folder)) return stake;
    if (has_item(starts.files, candidate) ||
        std::ranges::any_of(starts.folders, [&](const Path& folder) { return is_within(candidate, folder); }))
      return start_places_stake;
    if (has_item(starts.program_folders, candidate.parent_path()) && shadows_a_program(candidate))
      return program_folders_stake;
    if (const auto site = starts.python_sites.find(candidate.parent_path());
        site != starts.python_sites.end() && is_python_start_file(candidate))
      return site->second;
    if (candidate == private_files::canonical(private_files::store_path())) return private_rules_stake;
    if (foundation::is_project_modes_file(candidate)) return foundation::project_modes_stake;
    // The deepest root decides, so that an account's home reads as a home and not as a folder of the root.
    std::optional<Path> relative;
    for (const Path& root : state_roots()) {
      if (!is_within(candidate, root)) continue;
      Path inside = candidate.lexically_relative(root);
      if (!relative || inside.native().size() < relative->native().size()) relative = std::move(inside);
    }
    if (!relative) return std::nullopt;
    const foundation::StoreJudgement judged = foundation::judge_home_store(*relative);
    if (judged.role != foundation::StoreRole::authority) return std::nullopt;
    return judged.stake;
  };
  if (auto stake = judge(comparable(path))) return stake;
  return judge(real_path(path));
}

bool is_guarded_store_path(const Path& path) { return guarded_store_stake(path).has_value(); }

bool is_runtime_state_mutation(std::string_view command, const Path& cwd) { return writes_state(command, cwd, {}); }

bool writes_guarded_store(std::string_view command, const Path& cwd) {
  return guarded_store_written(command, cwd).has_value();
}

std::optional<std::string_view> guarded_store_written(std::string_view command, const Path& cwd) {
  return guarded_store_in(Writes(command, cwd));
}

StateWrites state_writes(std::string_view command, const Path& cwd) {
  const Writes writes(command, cwd);
  return {.runtime_state = writes.any({}), .guarded_store = guarded_store_in(writes)};
}

}  // namespace qorvane::safety
