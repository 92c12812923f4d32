/*
 * Drafts, applies and reverts patches to a single file of a skill. A draft is a candidate markdown
 * file whose frontmatter names the skill, the file, the mode and a hash of the text it was written
 * against; applying reads it back, builds the new text, saves a backup and only then writes the
 * skill file. Discarding restores that backup, or strips the tagged block when an applied append
 * patch has none. Two hashes guard against overwriting other edits: `base_sha` before applying and
 * `applied_sha` before restoring. Applying and discarding hold the module lock from start to
 * finish.
 */
#include "labs/prompt/skill_patches.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "foundation/paths.hpp"
#include "labs/prompt/candidates.hpp"
#include "labs/prompt/optimizer.hpp"
#include "labs/prompt/store.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/loader.hpp"
#include "memory/skills/shipped.hpp"

namespace qorvane::labs::prompt_opt {
namespace {

// These tags mark an append patch both in the candidate and in the skill file, and the old block
// is found by them when a patch is applied or discarded. Blocks written earlier are not recognised
// once the tags change.
constexpr std::string_view open_tag = "<skill_opt_patch>";
constexpr std::string_view close_tag = "</skill_opt_patch>";
using Guard = std::lock_guard<std::recursive_mutex>;

/// The file inside the skill's own directory, which must lie under the user's or the shipped skills.
std::optional<Path> resolve_skill_file(std::string_view skill_name, std::string_view skill_file) try {
  // The first character must be a letter or digit and no slash is allowed, so "..", ".hidden" and
  // "a/b" fail before a path is built from the name.
  static const Regex name_rule(R"(^[A-Za-z0-9][A-Za-z0-9._-]*$)");
  if (!name_rule.test(skill_name) || skill_file.empty()) return std::nullopt;
  // The length 3 is given because the literal starts with a NUL and would otherwise be read as
  // empty. Line breaks are refused as the name also goes on one frontmatter line.
  if (skill_file.find_first_of(std::string_view("\0\r\n", 3)) != skill_file.npos) return std::nullopt;
  const Path relative(skill_file);
  if (relative.is_absolute()) return std::nullopt;
  // Refused by component: "docs/../x.md" fails although it would stay inside, while "a..b.md"
  // passes.
  for (const Path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  // A path that ends in a slash, such as "docs/", has an empty file name and would name a
  // directory.
  const std::string last = relative.filename().string();
  if (last.empty() || last == "." || last == "..") return std::nullopt;

  Path root = foundation::skills_dir() / std::string(skill_name);
  std::vector<Path> allowed{real_path(foundation::skills_dir())};
  try {
    // The catalogue knows where a registered skill really lives, which may be the shipped tree;
    // the user's directory is only the fallback.
    if (const auto* skill = memory::get_all_metadata()->find(skill_name)) root = skill->dir_path;
    allowed.push_back(real_path(memory::shipped_skills_dir()));
  } catch (const std::exception&) {
    // The failure may come after `root` was already changed, so it is set back to the user's
    // directory. The shipped tree may then be absent from `allowed`.
    root = foundation::skills_dir() / std::string(skill_name);
  }
  const Path resolved_root = real_path(root);
  // The comparison uses resolved paths, so a skill directory that is a link out of the permitted
  // trees is refused.
  if (std::none_of(allowed.begin(), allowed.end(), [&](const Path& each) { return is_within(resolved_root, each); })) {
    return std::nullopt;
  }
  // The joined path is resolved and tested again, because a link inside the skill can lead out of
  // it. Callers read and write this resolved path.
  Path file = real_path(resolved_root / relative);
  if (!is_within(file, resolved_root)) return std::nullopt;
  return file;
} catch (const std::exception&) {
  return std::nullopt;
}

/// The text between the first `open` after the patch heading and the nearest `close` after it.
std::optional<std::string> between(std::string_view body, std::string_view open, std::string_view close) {
  // The newline in the needle makes the heading start a line, and the missing end lets it match
  // "## Patch (append mode)" as well. Starting at the heading keeps tags quoted in the rationale
  // from being taken for the patch.
  const size_t heading = body.find("\n## Patch");
  if (heading == body.npos) return std::nullopt;
  const size_t start = body.find(open, heading);
  if (start == body.npos) return std::nullopt;
  const size_t end = body.find(close, start + open.size());
  if (end == body.npos) return std::nullopt;
  return std::string(body.substr(start + open.size(), end - start - open.size()));
}

// Undoes just the newline that the draft template puts at each end, so that blank lines and
// indentation of the replaced text survive: "\n\n  x\n" becomes "\n  x".
std::string strip_one_newline(std::string text) {
  if (text.starts_with("\n")) text.erase(0, 1);
  if (text.ends_with("\n")) text.pop_back();
  return text;
}

bool is_code(std::string_view skill_file) { return Path(skill_file).extension() == ".py"; }

}  // namespace

// Writes a candidate and leaves the skill file alone. The target need not exist yet, since only
// its path is checked here; `apply_skill_patch` asks for the file itself. A mode other than the
// two known ones gives a candidate without a patch section, which applying then turns down.
Json draft_skill_patch(const SkillPatchDraft& draft) {
  const auto file = resolve_skill_file(draft.skill_name, draft.skill_file);
  if (!file) throw ValueError("Invalid skill path: use a relative file inside the registered skill directory");
  if (draft.mode == "append" && is_code(draft.skill_file)) {
    throw ValueError("Append mode cannot patch skill.py: its tags would break the code. Use replace mode.");
  }
  make_dirs(candidates_dir());
  const std::string id = new_id();
  const std::string feedback = one_line(draft.feedback_id);
  std::string patch_section;
  if (draft.mode == "append") {
    patch_section = fmt::format("\n## Patch (append mode)\n{}\n{}\n{}\n", open_tag, draft.patch, close_tag);
  } else if (draft.mode == "replace") {
    patch_section = fmt::format(
        "\n## Patch (replace mode)\n<skill_replace_old>\n{}\n</skill_replace_old>\n<skill_replace_new>\n{}\n"
        "</skill_replace_new>\n",
        draft.old_string, draft.new_string);
  }
  // `base_sha` fixes the text the patch was written against, so that applying can tell whether the
  // file has moved on. Feedback id, file and mode are put on one line each because a line break
  // would end their field.
  const std::string text = fmt::format(
      "---\nid: {}\ncreated: {}\nstatus: draft\ntype: skill_patch\nfeedback: {}\nskill_name: {}\nskill_file: {}\n"
      "mode: {}\nbase_sha: {}\n---\n\n# Skill Patch: {}/{}\n\n## Rationale\n{}\n{}",
      id, prompt_lab::now_iso(), feedback, draft.skill_name, one_line(draft.skill_file), one_line(draft.mode),
      short_hash(read_text(*file).value_or("")), draft.skill_name, one_line(draft.skill_file), draft.rationale,
      patch_section);
  write_atomic(candidate_file(id), text);
  return Json::object({{"id", id},
                       {"status", "draft"},
                       {"type", "skill_patch"},
                       {"skill_name", draft.skill_name},
                       {"skill_file", draft.skill_file},
                       {"mode", draft.mode},
                       {"feedback", feedback},
                       {"rationale", draft.rationale}});
}

// Does not look at `type`, so any candidate with a valid id comes back; the apply and discard
// functions refuse other kinds themselves. The id is checked before it becomes part of a path.
Json read_skill_patch(std::string_view id) {
  if (!names_candidate(id)) return nullptr;
  const auto text = read_text(candidate_file(id));
  if (!text) return nullptr;
  Json record = parse_candidate(*text);
  record.set("id", id);
  if (record["mode"].text().empty()) record.set("mode", "append");
  // `between` looks for a heading after a newline; the added one lets it find a heading on the
  // body's first line.
  const std::string body = "\n" + record["body"].text();
  if (record["mode"].text() == "append") {
    // Append text can be trimmed since applying adds its own line breaks. The replace pair must
    // match the file to the letter, so below it loses only the template's newlines.
    record.set("patch", trim(between(body, open_tag, close_tag).value_or("")));
  } else {
    record.set("old_string",
               strip_one_newline(between(body, "<skill_replace_old>", "</skill_replace_old>").value_or("")));
    record.set("new_string",
               strip_one_newline(between(body, "<skill_replace_new>", "</skill_replace_new>").value_or("")));
  }
  return record;
}

std::vector<Json> list_skill_patches() {
  std::vector<Json> rows;
  for (const Json& row : list_candidates()) {
    if (row["type"].text() != "skill_patch") continue;
    Json patch = read_skill_patch(row["id"].text());
    // The candidate is read a second time for its skill fields and may be gone by then.
    if (patch.is_null()) continue;
    rows.push_back(Json::object({{"id", row["id"]},
                                 {"status", row["status"]},
                                 {"skill_name", patch["skill_name"]},
                                 {"skill_file", patch["skill_file"]},
                                 {"mode", patch["mode"]}}));
  }
  return rows;
}

// Checks first, then builds the complete new text in memory, then saves the backup, writes the
// file and records the status. A refusal before the write leaves the skill file untouched.
Outcome apply_skill_patch(std::string_view id, bool force) {
  Guard guard(module_lock());
  const Json patch = read_skill_patch(id);
  if (patch.is_null()) return Outcome::failure("No skill patch found.");
  const std::string cid = patch["id"].str();
  if (patch["type"].text() != "skill_patch")
    return Outcome::failure(fmt::format("Candidate {} is not a skill patch.", cid));
  const std::string name = patch["skill_name"].text();
  const std::string file_name = patch["skill_file"].text();
  if (name.empty() || file_name.empty()) return Outcome::failure("Candidate missing skill_name or skill_file.");
  const auto file = resolve_skill_file(name, file_name);
  if (!file || !is_file(*file)) return Outcome::failure(fmt::format("Skill file not found: {}/{}", name, file_name));
  const auto current = read_text(*file);
  if (!current) return Outcome::failure("Failed to read skill file: unreadable file");
  // `force` waives only this comparison; the path, mode and match checks still hold. A candidate
  // without a base hash is not compared.
  if (const std::string base = patch["base_sha"].text(); !force && !base.empty() && base != short_hash(*current)) {
    return Outcome::failure(fmt::format(
        "Skill file has changed since this patch was drafted (base sha {} -> live {}). Re-review or use force=true.",
        base, short_hash(*current)));
  }
  const std::string mode = patch["mode"].text();
  std::string updated;
  if (mode == "append") {
    // Tested again although drafting refuses it, because the candidate is read from disk and its
    // fields may have changed since.
    if (is_code(file_name)) return Outcome::failure("Append mode cannot patch skill.py; use a replace patch.");
    const std::string text = trim(patch["patch"].text());
    if (text.empty()) return Outcome::failure("Patch has no content.");
    // Earlier blocks are stripped before the new one is added, so append patches to one file
    // replace each other instead of piling up. A file "A\n" with patch "B" becomes "A", an empty
    // line, and "B" on its own line between the tags.
    updated = fmt::format("{}\n\n{}\n{}\n{}\n", trim_right(strip_blocks(*current, open_tag, close_tag), "\n"), open_tag,
                          text, close_tag);
  } else if (mode == "replace") {
    const std::string old_text = patch["old_string"].text();
    if (old_text.empty()) return Outcome::failure("Replace-mode patch has empty old_string.");
    // Exactly one match is required: with several, the replacement below would silently take the
    // first.
    const size_t count = count_of(*current, old_text);
    if (count == 0) {
      return Outcome::failure(
          "old_string not found in skill file. The file may have changed, or the old_string doesn't match exactly.");
    }
    if (count > 1) {
      return Outcome::failure(fmt::format(
          "old_string appears {} times in skill file. Make it more specific (include surrounding context).", count));
    }
    updated = *current;
    // An empty new text is accepted and deletes the old passage.
    updated.replace(updated.find(old_text), old_text.size(), patch["new_string"].text());
  } else {
    return Outcome::failure(fmt::format("Unknown patch mode: {}", mode));
  }
  // A second apply keeps the first backup, so that discard still returns to the unpatched file.
  if (const Path backup = candidate_file(cid, ".backup"); !path_exists(backup)) {
    try {
      // The backup has to exist before the skill file is touched, so a failure here ends the apply
      // with nothing changed.
      write_atomic(backup, *current);
    } catch (const std::exception& error) {
      return Outcome::failure(fmt::format("Failed to write backup: {}", error.what()));
    }
  }
  try {
    write_atomic(*file, updated);
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("Failed to write skill file: {}", error.what()));
  }
  update_field(cid, "status", "applied");
  // Hash of the text just written; `discard_skill_patch` compares the live file with it to notice
  // later edits.
  update_field(cid, "applied_sha", short_hash(updated));
  best_effort("reload the skills", [] { memory::reload_all(); });
  return Outcome::success(fmt::format(
      "Skill patch {} applied to {}/{}. Skill reloaded. Changes take effect immediately.", cid, name, file_name));
}

// Three cases: with a backup the saved text is restored; without one, a patch that was never
// applied is only marked; an applied append patch without a backup loses its tagged block.
Outcome discard_skill_patch(std::string_view id) {
  Guard guard(module_lock());
  if (id.empty()) return Outcome::failure("Skill patch id required.");
  const Json patch = read_skill_patch(id);
  if (patch.is_null()) return Outcome::failure(fmt::format("Skill patch {} not found.", id));
  const std::string cid = patch["id"].str();
  if (patch["type"].text() != "skill_patch")
    return Outcome::failure(fmt::format("Candidate {} is not a skill patch.", cid));
  const std::string name = patch["skill_name"].text();
  const std::string file_name = patch["skill_file"].text();
  const auto file = resolve_skill_file(name, file_name);
  if (!file || !is_file(*file)) return Outcome::failure(fmt::format("Skill file not found: {}/{}", name, file_name));
  const Path backup = candidate_file(cid, ".backup");
  const std::string applied = patch["applied_sha"].text();
  if (!path_exists(backup)) {
    if (applied.empty()) {
      // Never applied: a block in the file belongs to another patch and stays.
      update_field(cid, "status", "discarded");
      return Outcome::success(
          fmt::format("Skill patch {} was never applied; marked discarded. {}/{} unchanged.", cid, name, file_name));
    }
    // An append block can be cut out by its tags, whereas undoing a replacement needs the old text
    // in its place, which is why the backup is required there.
    if (patch["mode"].text() != "append") {
      return Outcome::failure(fmt::format(
          "No backup found for patch {}. Cannot revert automatically. The skill file may need manual restoration.",
          cid));
    }
    const auto current = read_text(*file);
    if (!current) return Outcome::failure("Failed to read skill file: unreadable file");
    if (!contains(*current, open_tag)) return Outcome::success("No patch block found (nothing to discard).");
    try {
      write_atomic(*file, strip_blocks(*current, open_tag, close_tag));
    } catch (const std::exception& error) {
      return Outcome::failure(fmt::format("Failed to write skill file: {}", error.what()));
    }
  } else {
    const std::string live = short_hash(read_text(*file).value_or(""));
    // The backup holds the complete old file, so restoring it over a file edited since would lose
    // those edits. Without an `applied_sha`, as when an apply stopped right after its backup,
    // there is nothing to compare and the restore goes ahead.
    if (!applied.empty() && applied != live) {
      return Outcome::failure(fmt::format(
          "Skill file changed after this patch was applied (applied sha {} -> live {}). Refusing to overwrite later "
          "edits; revert manually or re-review.",
          applied, live));
    }
    try {
      const auto saved = read_text(backup);
      // Thrown so that an unreadable backup is reported by the same handler as a failed write,
      // before the skill file is touched.
      if (!saved) throw OsError(ENOENT, backup.string());
      write_atomic(*file, *saved);
      // Removed only after the restore has succeeded, so a failed one can be tried again. Once it
      // is gone, a later apply saves a fresh backup.
      remove_file(backup);
    } catch (const std::exception& error) {
      return Outcome::failure(fmt::format("Failed to restore from backup: {}", error.what()));
    }
  }
  update_field(cid, "status", "discarded");
  best_effort("reload the skills", [] { memory::reload_all(); });
  return Outcome::success(
      fmt::format("Skill patch {} discarded. {}/{} restored. Skill reloaded.", cid, name, file_name));
}

}  // namespace qorvane::labs::prompt_opt
