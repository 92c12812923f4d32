/*
 * Builds the rows, the detail page and the key actions that a full-screen resource browser needs
 * to list skills, and runs that browser. A row carries its skill's metadata as payload, so the
 * detail page starts from the row without a new look-up in the catalogue; the skill's files and
 * registered tools are read when the page is built. Toggle, load and unload work by the row's key,
 * which is the skill's name. They ask for a refresh afterwards, because a row's status is worked
 * out when the row is made.
 */
#include "commands/skill/manager.hpp"

#include "memory/skills/catalogue.hpp"
#include "memory/skills/executable.hpp"
#include "memory/skills/loader.hpp"
#include "ui/browser/details.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::commands {
namespace {

using memory::SkillMetadata;
using memory::SkillScope;
using memory::Status;
using ui::TextKind;

bool is_loaded(const std::string& name) { return has_item(memory::loaded_skill_names(), name); }
// With both counters at zero there is nothing to report, so the row omits "(0 helpful / 0
// harmful)" and the detail page its Utility section.
bool has_counts(const SkillMetadata& skill) { return skill.helpful != 0 || skill.harmful != 0; }

ui::UIItem item_of(const SkillMetadata& skill) {
  ui::UIItem item{
      .key = skill.name,
      .title = skill.name,
      .subtitle = or_default(skill.description, "No description"),
      .status = "available",
      .badge = skill.scope == SkillScope::project ? "PROJECT" : "SKILL",
      .payload = skill,
      .search_text = fmt::format("{} {} {} {}", skill.managed_by, memory::skill_scope_names.name(skill.scope),
                                 to_string(skill.status), memory::registered_tools(skill).size())};
  // Replaces the badge chosen by scope: a learned skill of the project shows LEARNED, not PROJECT.
  if (skill.learned) item.badge = "LEARNED";
  // Appended after the fallback for an empty description, so a skill without one and with counts
  // of 3 and 1 reads "No description  (3 helpful / 1 harmful)".
  if (has_counts(skill)) item.subtitle += fmt::format("  ({} helpful / {} harmful)", skill.helpful, skill.harmful);
  // Staleness is tested first, so a skill that is both stale and loaded is shown as stale. Whether
  // it is loaded must therefore be asked of is_loaded, not read from this label.
  if (skill.status == Status::stale) {
    item.status = "stale";
    item.status_style = "class:warning";
  } else if (is_loaded(skill.name)) {
    item.status = "loaded";
    item.status_style = "class:success";
  }
  return item;
}

std::vector<ui::UIItem> load_items() {
  std::vector<ui::UIItem> items;
  std::ranges::transform(memory::get_all_metadata()->by_name(), std::back_inserter(items), item_of);
  return items;
}

// The text is turned into styled lines by building a throw-away detail and moving its lines out;
// the title and subtitle of that detail are left blank because they are dropped.
void add_section(ui::UIDetail& detail, std::string heading, std::string_view content, TextKind kind = TextKind::text) {
  // A blank line parts two sections; the first section gets none above it.
  if (!detail.lines.empty()) detail.lines.emplace_back();
  detail.lines.push_back({std::move(heading), ui::heading_style});
  std::ranges::move(ui::text_detail("", content, "", kind).lines, std::back_inserter(detail.lines));
}

void add_standing(ui::UIDetail& detail, const SkillMetadata& skill) {
  // The names are listed without their enumerators, so their order has to follow that of
  // SkillScope.
  constexpr EnumNames<SkillScope, 4> reach{
      {"this project only", "every project", "extension", "shipped with qorvane_cli"}};
  add_section(detail, "Scope",
              fmt::format("{}  •  {}", reach.name(skill.scope), skill.learned ? "written by the agent" : "installed"));
  if (skill.status == Status::stale) {
    add_section(detail, "Status",
                fmt::format("STALE — a file this skill was learned from has changed:\n{}\n\nIt is still offered, "
                            "flagged, because the lesson may well still hold; only re-reading the source can say.",
                            skill.stale_reason));
  }
  if (!skill.evidence.empty()) add_section(detail, "Learned from", skill.evidence);
  if (has_counts(skill)) {
    add_section(detail, "Utility",
                fmt::format("{} turns ended cleanly with this loaded, {} did not.", skill.helpful, skill.harmful));
  }
}

/// The text, or in its place why it cannot be had.
std::string text_or_fault(std::string_view fault, const std::function<std::string()>& read) {
  // A failed read costs no more than its own section: the exception's message takes the place of
  // the content, and the sections after it are still built.
  try {
    return read();
  } catch (const std::exception& error) {
    return fmt::format("({}: {})", fault, error.what());
  }
}

void add_sources(ui::UIDetail& detail, const SkillMetadata& skill) {
  using safety::private_files::read_text;
  // Added without a test for the file, so a SKILL.md that cannot be read still shows up as a
  // section with its fault. The manifest below is optional and leaves no section when it is
  // absent.
  add_section(detail, memory::SKILL_FILE,
              text_or_fault("SKILL.md unavailable", [&] { return read_text(skill.file()); }), TextKind::markdown);
  if (const Path manifest = skill.dir_path / memory::SKILL_MANIFEST; path_exists(manifest)) {
    // Parsed and printed again to get an even layout. A manifest that is not valid JSON therefore
    // shows the parser's message instead of its raw text.
    add_section(detail, memory::SKILL_MANIFEST,
                text_or_fault("manifest unreadable", [&] { return Json::parse(read_text(manifest)).pretty(); }),
                TextKind::json);
  }
  Strings files;
  for (const Path& file : memory::skill_files(skill.dir_path)) {
    const Path path = skill.dir_path / file;
    // Skipped before its stamp is taken, so a link neither gets a row nor counts in the heading.
    if (is_link(path)) continue;
    // A file whose stamp cannot be had, say because it vanished after the listing, keeps its row
    // with the size of a default stamp.
    files.push_back(fmt::format("{}  ({} bytes)", file.native(), file_stamp(path).value_or(FileStamp()).size));
  }
  add_section(detail, fmt::format("FILES · {}", files.size()), or_default(join(files, "\n"), "(none)"));
}

// Lists what is registered at the moment of the call, so a skill that brings tools can show none
// before it is loaded and several afterwards.
void add_tools(ui::UIDetail& detail, const SkillMetadata& skill) {
  Strings tools;
  for (const runtime::ToolPtr& tool : memory::registered_tools(skill)) {
    tools.push_back(fmt::format("{}\n{}\nsource: {}\ntrust: {}\ncapabilities: {}\nschema:\n{}", tool->name,
                                or_default(tool->description, "(no description)"), tool->source,
                                to_string(tool->trust_level), or_default(join(tool->capabilities, ", "), "(none)"),
                                tool->schema.pretty()));
  }
  add_section(detail, fmt::format("REGISTERED TOOLS · {}", tools.size()),
              or_default(join(tools, "\n\n"), "(none — documentation-only or not loaded)"), TextKind::json);
}

ui::UIDetail load_detail(const ui::UIItem& item) {
  // The payload must hold exactly a SkillMetadata, as item_of puts it there; with another type the
  // cast throws std::bad_any_cast. The reference spares a copy and is good for as long as the item
  // lives.
  const auto& skill = std::any_cast<const SkillMetadata&>(item.payload);
  ui::UIDetail detail{.title = skill.name,
                      .subtitle = fmt::format("{}  •  {}  •  {}", item.status, or_default(skill.version, "unversioned"),
                                              skill.dir_path.native()),
                      .kind = ui::DetailKind::document};
  add_standing(detail, skill);
  add_sources(detail, skill);
  add_tools(detail, skill);
  return detail;
}

// Asks for the loaded state when the key is pressed, so it also works for a row whose label says
// "stale".
Outcome toggle_skill(const std::string& name) {
  return is_loaded(name) ? memory::unload_skill(name) : memory::load_skill(name);
}

// The handler reads the item's key, so it needs a selected row. That is why reload, which ignores
// its item, is the one action with allow_empty set.
ui::UIAction skill_action(std::string key, const std::string& label, Outcome (*change)(const std::string&)) {
  return {.key = std::move(key), .name = to_lower(label), .label = label, .handler = [change](const ui::UIItem* item) {
            // The outcome's message is shown for success and failure alike, with the style telling
            // them apart, and the refresh is asked for in both cases.
            const Outcome outcome = change(item->key);
            return ui::UIActionResult{.message = outcome.message,
                                      .message_style = outcome ? "class:success" : "class:error",
                                      .refresh = true};
          }};
}

ui::UIActionResult reload(const ui::UIItem* /*item*/) {
  return {.message = fmt::format("Re-scanned {} skills", memory::reload_all().size()), .refresh = true};
}

}  // namespace

void show_skill_manager() {
  // Toggle, load and unload share one handler and differ in the function passed to it; such a
  // function has to take a skill's name and return an Outcome.
  ui::ResourceBrowser(
      {.title = "Skills",
       .load_items = load_items,
       .load_detail = load_detail,
       .actions = {skill_action("t", "Toggle", toggle_skill),
                   skill_action("l", "Load", memory::load_skill),
                   skill_action("u", "Unload", memory::unload_skill),
                   {.key = "r", .name = "reload", .label = "Reload", .handler = reload, .allow_empty = true}},
       .empty_message = "No skills. Create one with /skill new <name>.",
       .presentation = ui::Presentation::document,
       .pane_labels = {{"SKILLS", "SOURCE & TOOLS"}}})
      .run();
}

}  // namespace qorvane::commands
