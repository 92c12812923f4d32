/*
 * Turns a skill directory into typed metadata. The text of its Markdown file is split into a block
 * of fields between two marks and a body, and SkillMetadata::of maps those fields to members.
 * read_skills takes that path for the directories of a root and keeps those whose name is valid. A
 * file without the block still parses: its whole text is the body, and the name then comes from
 * the directory.
 */
#include "memory/skills/skill_file.hpp"

#include "base/regex.hpp"
#include "foundation/json_store.hpp"
#include "memory/guarded_files.hpp"

namespace qorvane::memory {
namespace {

constexpr std::string_view mark = "---";

// Double quotes go before single ones, so "'a'" comes out as a.
std::string unquote(std::string_view value) { return trim(trim(trim(value), "\""), "'"); }

/// A mark at the start of a line comes first, so that a value may hold dashes.
size_t closing_mark(std::string_view text) {
  // The search begins behind the opening mark, which would otherwise be found as its own end. The
  // hit is the newline, so one is added to reach the dashes: in "---\nname: a\n---\nBody" it is at
  // 11 and the result is 12.
  const size_t line = text.find("\n---", mark.size());
  return line == std::string_view::npos ? text.find(mark, mark.size()) : line + 1;
}

Json parse_fields(std::string_view block) {
  // The whole trimmed line must match, and the first colon splits it: "description: a: b" gives
  // the value "a: b".
  static const Regex key_line(R"((\w+)\s*:(.*))");
  Json fields = Json::object();
  std::string list_key;
  for (const std::string_view raw : line_views(block)) {
    const std::string_view line = trim_view(raw);
    if (const auto match = key_line.full_match(line)) {
      const std::string value = unquote(match->view(2));
      // A key without a value opens a list and stays open until the next key line. "triggers:"
      // followed by "- a" and "- b" gives ["a", "b"]; an item with no open list is dropped.
      list_key = value.empty() ? match->str(1) : "";
      fields.set(match->view(1), value.empty() ? Json::array() : Json(value));
    } else if (line.starts_with("- ") && !list_key.empty()) {
      fields.slot(list_key).push_back(unquote(line.substr(2)));
    }
  }
  return fields;
}

}  // namespace

SkillFile SkillFile::parse(std::string_view text) {
  const size_t end = text.starts_with(mark) ? closing_mark(text) : std::string_view::npos;
  // Without an opening or a closing mark nothing is cut or trimmed.
  if (end == std::string_view::npos) return {.body = std::string(text)};
  return {.fields = parse_fields(text.substr(mark.size(), end - mark.size())),
          .body = trim(text.substr(end + mark.size()))};
}

SkillFile read_skill_file(const Path& directory) { return read_skill_file(directory, ReadAccess()); }

SkillFile read_skill_file(const Path& directory, const ReadAccess& access) {
  return SkillFile::parse(read_guarded(directory / SKILL_FILE, access).value_or(""));
}

SkillMetadata SkillMetadata::of(const Path& directory, const SkillFile& file, SkillScope scope) {
  const auto text = [&](std::string_view key) { return file.fields[key].str(); };
  // A counter that is not a number reads as 0, and a negative one is raised to 0.
  const auto counter = [&](std::string_view key) { return std::max<int64_t>(parse_int(text(key)).value_or(0), 0); };
  const Json& triggers = file.fields["triggers"];
  // Triggers may be a single text or a list. The owner is looked up only in the user scope, and a
  // skill with an entry point never counts as learned, whatever its field says.
  return {.name = file.fields.has("name") ? text("name") : directory.filename().native(),
          .description = text("description"),
          .trigger_patterns = triggers.is_string() ? Strings{triggers.str()} : triggers.strings(),
          .requires_tool = trim(text("requires_tool")),
          .version = text("version"),
          .dir_path = directory,
          .real_file = real_path(directory / SKILL_FILE),
          .managed_by = scope == SkillScope::user ? managed_owner(directory) : "",
          .scope = scope,
          .learned = text("authored_by") == AUTHORED_BY_AGENT && !is_executable_skill(directory),
          .status = parse_status(text("status")),
          .evidence = text("evidence"),
          .stale_reason = text("stale_reason"),
          .superseded_by = text("superseded_by"),
          .helpful = counter("helpful"),
          .harmful = counter("harmful")};
}

// Neither a dot nor a slash is allowed, so a valid name is always a single path component and
// cannot be "..".
bool is_skill_name(std::string_view name) {
  static const Regex form("[A-Za-z0-9_-]{1,64}");
  return form.full_match(name).has_value();
}

bool is_executable_skill(const Path& directory) { return is_file(directory / SKILL_ENTRYPOINT); }

std::vector<SkillMetadata> read_skills(const Path& root, SkillScope scope) {
  std::vector<SkillMetadata> skills;
  const ReadAccess access;
  for (const Path& directory : list_dir(root)) {
    if (directory.filename().native().starts_with('.')) continue;
    // Either file is enough: a directory with code alone is listed under its own name.
    if (!is_file(directory / SKILL_FILE) && !is_executable_skill(directory)) continue;
    SkillMetadata skill = SkillMetadata::of(directory, read_skill_file(directory, access), scope);
    // The name is checked after reading because the file may give another one than the directory.
    if (is_skill_name(skill.name)) skills.push_back(std::move(skill));
  }
  return skills;
}

std::string managed_owner(const Path& directory) {
  return foundation::load_json(directory / MANAGED_MARKER)["managed_by"].text();
}

std::vector<Path> skill_files(const Path& directory) {
  std::vector<Path> files;
  for (const Path& entry : list_dir(directory)) {
    if (is_file(entry)) {
      files.push_back(entry.filename());
    } else if (!is_link(entry) && entry.filename() != "__pycache__") {
      // The inner paths are relative to the entry, so its name is put in front. Entering links
      // could make this recursion endless.
      for (const Path& inner : skill_files(entry)) files.push_back(entry.filename() / inner);
    }
  }
  return files;
}

}  // namespace qorvane::memory
