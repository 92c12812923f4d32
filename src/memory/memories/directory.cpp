#include "memory/memories/directory.hpp"

#include <atomic>
#include <mutex>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/paths.hpp"
#include "memory/guarded_files.hpp"

namespace qorvane::memory {
namespace {

constexpr std::string_view index_name = "MEMORY.md";
constexpr std::string_view index_header =
    "# qorvane_cli Memory Index\n"
    "# One line per memory entry. Lines starting with # are ignored.\n"
    "# Format: - [Title](file.md) — one-line description\n\n";

foundation::FileCache<std::optional<MemoryRecord>> parsed_files;
std::atomic<uint64_t> changes = 0;
std::mutex index_mutex;

Path index_path() { return memory_dir() / index_name; }

void check_index_writable() { safety::private_files::check(index_path(), safety::private_files::Operation::write); }

void note_change(const Path& path) {
  parsed_files.forget(path);
  ++changes;
}

bool is_memory_name(std::string_view name, NameRule rule) {
  static const Regex strict("[a-z0-9][a-z0-9_-]{0,79}");
  static const Regex legacy("[A-Za-z0-9][A-Za-z0-9_. -]{0,79}");
  return (rule == NameRule::strict ? strict : legacy).full_match(name).has_value();
}

std::optional<MemoryRecord> read_record(const Path& path) {
  const auto text = try_read_bytes(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return MemoryRecord::parse(*text, path);
}

std::string link_to(const Path& file) { return fmt::format("]({})", file.filename().native()); }

std::optional<std::string> index_line(const MemoryRecord& record) {
  if (record.status() == Status::superseded) return std::nullopt;
  return fmt::format("- [{0}]({0}.md) — {1} [{2}; {3}]{4}", record.path.stem().native(),
                     collapse_spaces(record.field("description")), record.type(), record.meta["scope"].str_or("user"),
                     record.status() == Status::stale ? " [stale — evidence changed, unverified]" : "");
}

/// A memory file that the user added by hand joins the index too.
void add_unlisted(Strings& lines) {
  const std::string listed = join(lines, "\n");
  for (const LiveFile& file : scan_live_files()) {
    if (contains(listed, link_to(file.path))) continue;
    const auto record = load_record(file.path);
    if (!record || !record->to_entry()) continue;  // not a memory that the store would list
    if (const auto line = index_line(*record)) lines.push_back(*line);
  }
}

/// Puts `line` in place of the file's first one, or without a value removes all of them. Other lines stay.
void update_index(const Path& file, const std::optional<std::string>& line) {
  const std::lock_guard lock(index_mutex);
  const auto text = try_read_bytes(index_path());
  if (!text && !line) return;
  Strings lines = split(text.value_or(std::string(index_header)), "\n");
  const auto links_file = [link = link_to(file)](const std::string& each) { return contains(each, link); };
  if (!line) {
    std::erase_if(lines, links_file);
  } else if (const auto found = std::ranges::find_if(lines, links_file); found != lines.end()) {
    *found = *line;
  } else {
    lines.push_back(*line);
  }
  best_effort("list unlisted memories", [&] { add_unlisted(lines); });
  write_guarded(index_path(), join(lines, "\n"));
}

void migrate_legacy_scopes() {
  const Viewpoint here;
  for (const LiveFile& file : scan_live_files()) {
    const auto stored = load_record(file.path);
    if (!stored || stored->has_scope()) continue;
    MemoryRecord record = *stored;
    record.adopt_scope(here);
    best_effort("migrate a legacy memory", [&] { write_guarded(file.path, record.format()); });
    note_change(file.path);
  }
}

}  // namespace

Path memory_dir() {
  static const Path directory = foundation::account_path(foundation::AccountPath::memory_dir);
  return directory;
}

Path archive_dir() { return memory_dir() / "archive"; }

void ensure_memory_dir() {
  if (!path_exists(index_path())) {
    const std::lock_guard lock(index_mutex);
    make_dirs(memory_dir(), 0700);
    if (!path_exists(index_path())) write_guarded(index_path(), index_header);
  }
  static std::once_flag migrated;
  std::call_once(migrated, migrate_legacy_scopes);
}

std::string memory_slug(std::string_view text) {
  static const Regex foreign("[^a-z0-9_-]+");
  return trim(foreign.replace(to_lower(text), "-"), "-").substr(0, max_memory_name_chars);
}

Path memory_path(std::string_view name, NameRule rule) {
  const std::string filename = trim(name) + ".md";
  if (!is_memory_name(trim_view(name), rule) || filename == index_name) {
    throw ValueError("memory name must be a safe slug without path separators");
  }
  Path path = memory_dir() / filename;
  if (real_path(path).parent_path() != real_path(memory_dir())) {
    throw ValueError("memory name escapes the memory directory");
  }
  return path;
}

std::vector<LiveFile> scan_live_files() {
  const ReadAccess access;
  const std::string real_directory = real_path(memory_dir()).native() + "/";
  std::vector<LiveFile> files;
  std::error_code error;
  for (fs::directory_iterator entry(memory_dir(), error), end; entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename();
    if (!name.ends_with(".md") || name.starts_with('.') || name == index_name) continue;
    if (!(entry->is_symlink(error) ? access.allows(*entry) : access.allows_real(real_directory + name))) continue;
    if (const auto state = file_state(*entry)) files.push_back({entry->path(), *state});
  }
  std::ranges::sort(files, {}, [](const LiveFile& file) -> const std::string& { return file.path.native(); });
  return files;
}

uint64_t change_count() { return changes; }

std::shared_ptr<const MemoryRecord> load_record(const Path& path) {
  const auto cached = parsed_files.get(path, read_record);
  if (!*cached) return nullptr;
  return {cached, &**cached};
}

MemoryRecord open_for_change(std::string_view name) {
  const Path path = memory_path(name, NameRule::legacy);
  if (!is_file(path)) throw ValueError(fmt::format("Memory '{}' not found", trim(name)));
  check_rewrite(path);
  check_index_writable();
  return MemoryRecord::parse(decode_lossy(read_bytes(path)), path);
}

void save_record(const MemoryRecord& record) {
  check_index_writable();
  write_guarded(record.path, record.format());
  note_change(record.path);
  update_index(record.path, index_line(record));
}

void remove_record(const Path& path) {
  fs::remove(path);
  note_change(path);
  update_index(path, std::nullopt);
}

}  // namespace qorvane::memory
