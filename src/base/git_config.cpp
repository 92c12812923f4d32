#include "base/git_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <ranges>

#include "base/locked.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane {
namespace {

/// A file's state; of a directory (a repository's `.git`, which every run that writes the index changes), only which
/// one it is.
std::optional<FileState> state_of(const Path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto nanoseconds = [](const timespec& at) { return at.tv_sec * 1'000'000'000LL + at.tv_nsec; };
  if (S_ISDIR(info.st_mode)) return FileState{.stamp = {.inode = info.st_ino}, .device = info.st_dev};
  return FileState{.stamp = {.mtime_ns = nanoseconds(info.st_mtim), .size = info.st_size, .inode = info.st_ino},
                   .ctime_ns = nanoseconds(info.st_ctim),
                   .device = info.st_dev};
}

/// Whether a variable changes which files git reads for its configuration, or what it takes from the command line.
bool steers_configuration(const std::string& name) {
  return name.starts_with("GIT_CONFIG") || name == "GIT_DIR" || name == "GIT_COMMON_DIR" || name == "GIT_WORK_TREE" ||
         name == "GIT_CEILING_DIRECTORIES" || name == "GIT_DISCOVERY_ACROSS_FILESYSTEM" || name == "HOME" ||
         name == "XDG_CONFIG_HOME";
}

env::Map steering(const env::Map& extra_env) {
  env::Map steering;
  for (const auto& [name, value] : env::snapshot()) {
    if (steers_configuration(name)) steering[name] = value;
  }
  for (const auto& [name, value] : extra_env) {
    if (steers_configuration(name)) steering[name] = value;
  }
  return steering;
}

std::string variable(const env::Map& steering, const std::string& name, const std::string& fallback) {
  const auto found = steering.find(name);
  return found == steering.end() || found->second.empty() ? fallback : found->second;
}

Path home_of(const env::Map& steering) { return variable(steering, "HOME", user_home().native()); }

/// The configuration files that only the person writes: the system's, which root owns, and the account's own,
/// which the guard of the stores keeps.
std::set<Path> persons_files(const env::Map& steering) {
  const Path home = home_of(steering);
  const Path xdg = variable(steering, "XDG_CONFIG_HOME", (home / ".config").native());
  return {Path(variable(steering, "GIT_CONFIG_SYSTEM", "/etc/gitconfig")).lexically_normal(),
          Path(variable(steering, "GIT_CONFIG_GLOBAL", (home / ".gitconfig").native())).lexically_normal(),
          (xdg / "git/config").lexically_normal()};
}

/// Where git looks for a repository from `directory` up to its top: every `.git` on the way, where only the top
/// has one. Empty when the top does not lie above the directory.
std::vector<Path> discovery(const Path& directory, const Path& top) {
  std::error_code unresolved;
  const Path from = fs::canonical(directory, unresolved);
  if (unresolved) return {};
  std::vector<Path> looked;
  for (Path at = from;; at = at.parent_path()) {
    looked.push_back(at / ".git");
    if (at == top) return looked;
    if (at == at.parent_path()) return {};
  }
}

/// What one listing of the configuration read, and from where.
struct Listing {
  std::set<std::string> foreign_filters;
  std::set<Path> files;  ///< the origins of the values, and every file an include names
  bool complete = true;  ///< false when an origin or an include could not be placed
};

/// The file that an include names, as git finds it: `~/` is the home, and a relative path lies beside the
/// including file.
std::optional<Path> included(const std::string& value, const std::optional<Path>& including, const Path& home) {
  if (value.starts_with("~/")) return (home / value.substr(2)).lexically_normal();
  if (value.starts_with("~")) return std::nullopt;
  if (Path(value).is_absolute()) return Path(value).lexically_normal();
  if (!including) return std::nullopt;
  return (including->parent_path() / value).lexically_normal();
}

Listing parse_listing(const std::string& out, const Path& top, const env::Map& steering) {
  Listing listing;
  const std::set<Path> persons = persons_files(steering);
  const Path home = home_of(steering);
  const Strings fields = split(out, std::string_view("\0", 1));
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& origin = fields[i];
    const size_t line_end = fields[i + 1].find('\n');
    const std::string key = fields[i + 1].substr(0, line_end);
    const std::string value = line_end == std::string::npos ? "" : fields[i + 1].substr(line_end + 1);
    std::optional<Path> file;
    if (origin.starts_with("file:")) {
      // Git names the repository's own files relative to the top of its working tree, where it runs.
      const Path named = origin.substr(5);
      file = (named.is_absolute() || top.empty() ? named : top / named).lexically_normal();
      listing.files.insert(*file);
      listing.complete &= file->is_absolute();
    } else if (!origin.starts_with("command line:")) {
      listing.complete = false;
    }
    if (key.starts_with("include") && key.ends_with(".path")) {
      const auto target = included(value, file, home);
      if (target) listing.files.insert(*target);
      listing.complete &= target.has_value();
    }
    const size_t last_dot = key.rfind('.');
    if (!key.starts_with("filter.") || last_dot == std::string::npos || last_dot <= 7) continue;
    const bool persons_own = !file || persons.contains(*file);
    if (!persons_own) listing.foreign_filters.insert(key.substr(7, last_dot - 7));
  }
  return listing;
}

using States = std::vector<std::pair<Path, std::optional<FileState>>>;

States states_of(const std::set<Path>& files) {
  States states;
  for (const Path& file : files) states.emplace_back(file, state_of(file));
  return states;
}

struct Reading {
  std::shared_ptr<GitConfiguration> configuration = std::make_shared<GitConfiguration>();
  bool lasting = false;  ///< whether it may serve later calls
};

/// Where the repository around `directory` lies, and so which files git reads for it, besides the person's own and
/// those that `more` names.
struct Place {
  std::set<Path> files;
  Path top;                 ///< empty outside a working tree
  std::vector<Path> found;  ///< how git found the repository
};

Place locate(const RunOptions& options, const env::Map& steering, const std::set<Path>& more) {
  Place place{.files = persons_files(steering)};
  const Path home = home_of(steering);
  place.files.insert({(home / ".gitconfig").lexically_normal(), (home / ".config/git/config").lexically_normal()});
  place.files.insert(more.begin(), more.end());
  const RunResult located = run_process(
      {"git", "rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir", "--show-toplevel"}, options);
  const Strings places = split_lines(located.out);
  if (!located.ok() || places.size() != 3) return place;
  const Path git_dir = Path(places[0]).lexically_normal();
  const Path common = Path(places[1]).lexically_normal();
  place.top = Path(places[2]).lexically_normal();
  place.files.insert({common / "config", git_dir / "config.worktree", git_dir / "HEAD", git_dir / "commondir"});
  place.found = discovery(options.cwd, place.top);
  place.files.insert(place.found.begin(), place.found.end());
  return place;
}

Reading read_configuration(const Path& directory, const env::Map& extra_env, const env::Map& steering) {
  const RunOptions options{.cwd = directory, .extra_env = extra_env, .timeout = 10s};
  const bool placed_by_variables =
      steering.contains("GIT_DIR") || steering.contains("GIT_COMMON_DIR") || steering.contains("GIT_WORK_TREE");
  Reading reading;
  GitConfiguration& configuration = *reading.configuration;
  std::set<Path> included;
  // A file that only the listing names (an include) is read once more, with its state taken before the listing
  // too; so is a repository that appeared on git's way to it meanwhile.
  for (int pass = 0; pass < 3; ++pass) {
    const Place place = locate(options, steering, included);
    const int64_t looked = wall_clock_ns();
    configuration.files = states_of(place.files);
    const RunResult listed = run_process({"git", "config", "--null", "--show-origin", "--list"}, options);
    if (!listed.ok()) {
      const std::string said = trim(decode_lossy(listed.err));
      configuration.unreadable = said.empty() ? "git could not read its configuration" : said;
      return reading;
    }
    Listing listing = parse_listing(listed.out, place.top, steering);
    const auto exists = [&](const Path& file) {
      return std::ranges::find(configuration.files, file, &std::pair<Path, std::optional<FileState>>::first)
          ->second.has_value();
    };
    const bool found_as_told = !place.found.empty() && exists(place.found.back()) &&
                               std::ranges::none_of(place.found | std::views::take(place.found.size() - 1), exists);
    const bool covered = std::ranges::includes(place.files, listing.files);
    if ((!covered || (!found_as_told && !place.top.empty())) && pass < 2) {
      included.merge(listing.files);
      continue;
    }
    configuration.foreign_filters = std::move(listing.foreign_filters);
    const auto has_settled = [&](const auto& seen) { return !seen.second || settled(*seen.second, looked); };
    reading.lasting = !placed_by_variables && found_as_told && covered && listing.complete &&
                      std::ranges::all_of(configuration.files, has_settled);
    if (!covered) configuration.unreadable = "the configuration's includes kept changing as git read them";
    return reading;
  }
  return reading;
}

}  // namespace

bool GitConfiguration::holds() const {
  return std::ranges::all_of(files, [](const auto& seen) { return state_of(seen.first) == seen.second; });
}

std::shared_ptr<const GitConfiguration> git_configuration(const Path& directory, const env::Map& extra_env) {
  constexpr size_t most_kept = 32;
  static Locked<std::map<std::string, std::shared_ptr<const GitConfiguration>>> kept;
  const env::Map steers = steering(extra_env);
  std::string key = absolute_path(directory).native();
  for (const auto& [name, value] : steers) key += fmt::format("\n{}={}", name, value);
  std::shared_ptr<const GitConfiguration> known;
  if (auto all = kept.lock(); all->contains(key)) known = all->at(key);
  if (known && known->holds()) return known;
  Reading reading = read_configuration(directory, extra_env, steers);
  auto all = kept.lock();
  if (!reading.lasting) {
    all->erase(key);
  } else {
    if (all->size() >= most_kept) all->clear();
    (*all)[key] = reading.configuration;
  }
  return reading.configuration;
}

}  // namespace qorvane
