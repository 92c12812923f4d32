// The one-line builder syntax of the Studio's palette. The forms are tried in order and the first that takes the
// whole line applies.
#include <charconv>

#include "base/regex.hpp"
#include "workflow/studio/session.hpp"

namespace qorvane::workflow::studio {
namespace {

// Each form must match the whole trimmed line, and a name can't hold "#". "#A#[2]->x" gives A, 2
// and x. The text group may be empty, so that a missing text still matches here and gets its own
// error instead of falling through to a later form.
const Regex insert_form(R"(#([^#]+)#\[(\d+)\]->(.*))", Regex::dotall);
const Regex change_form(R"(#([^#]+)#\[(\d+)\]-x>(.*))", Regex::dotall);
const Regex path_form(R"((#[^#]+#(?:/#[^#]+#)+)->(.*))", Regex::dotall);
// Has to be tried before append_form, which also matches "#A#->#B#" and would add a task with the
// text "#B#".
const Regex child_form(R"(#([^#]+)#->\s*#([^#]+)#\s*)", Regex::dotall);
const Regex append_form(R"(#([^#]+)#->(.+))", Regex::dotall);
const Regex sub_agent_form(R"(->\s*#([^#]+)#\s*)", Regex::dotall);
const Regex agent_form(R"(#([^#]+)#\s*)", Regex::dotall);
const Regex bare_name(R"(#([^#]+)#)", Regex::dotall);

/// Digits as a position; one too large for any list still counts as past its end.
size_t position_of(std::string_view digits) {
  // On overflow from_chars leaves `value` at 0, so without the error check a huge position would
  // turn into the first one.
  size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc::result_out_of_range ? SIZE_MAX : value;
}

Outcome add_under_path(ZrtSession& session, const Regex::Match& match) {
  const std::string path_str = match.str(1);
  Strings names;
  // Cuts the "#" from both ends of each piece: "#A#/#B#" becomes A, B.
  for (const std::string& piece : split(path_str, "/")) names.push_back(piece.substr(1, piece.size() - 2));
  ZrtAgent* target = session.find_agent_by_path(names);
  if (!target) return Outcome::failure(fmt::format("Path '{}' not found", path_str));
  const std::string action = trim(match.view(2));
  if (action.empty()) return Outcome::failure("Specify a task or #sub-agent# after ->");
  if (const auto child = bare_name.full_match(action)) {
    const std::string name = trim(child->view(1));
    // Only a sub-agent's name is checked against its siblings; a task with a text that is already
    // there is added again.
    if (target->child(name)) return Outcome::failure(fmt::format("'{}' already exists under #{}#", name, target->name));
    auto agent = std::make_unique<ZrtAgent>();
    agent->name = name;
    agent->parent = target;
    target->children.push_back(std::move(agent));
    return Outcome::success();
  }
  // Whatever is not exactly one "#name#" is task text, "#B# again" for instance.
  target->tasks.push_back(std::make_unique<ZrtTask>(ZrtTask{.text = action}));
  return Outcome::success();
}

}  // namespace

Outcome apply_builder_line(ZrtSession& session, std::string_view raw) {
  const std::string line = trim(raw);
  if (line.empty()) return Outcome::success();
  // Relies on the empty line having returned above: for it the search finds nothing either, and it
  // would toggle the parallel block.
  if (line.find_first_not_of('/') == std::string::npos) {
    session.toggle_parallel();
    return Outcome::success();
  }
  if (const auto m = insert_form.full_match(line)) {
    const std::string text = trim(m->view(3));
    if (text.empty()) return Outcome::failure("Task text cannot be empty");
    return session.insert_task(trim(m->view(1)), position_of(m->view(2)), text);
  }
  if (const auto m = change_form.full_match(line)) {
    const std::string text = trim(m->view(3));
    const std::string name = trim(m->view(1));
    const size_t position = position_of(m->view(2));
    // One form both deletes and replaces: "#A#[2]-x>" deletes, "#A#[2]-x>new" replaces.
    return text.empty() ? session.delete_task(name, position) : session.replace_task(name, position, text);
  }
  if (const auto m = path_form.full_match(line)) return add_under_path(session, *m);
  if (const auto m = child_form.full_match(line)) return session.append_child_to(trim(m->view(1)), trim(m->view(2)));
  if (const auto m = append_form.full_match(line)) {
    const std::string text = trim(m->view(2));
    if (text.empty()) return Outcome::failure("Task text cannot be empty");
    return session.append_task_to(trim(m->view(1)), text);
  }
  // Comes before the plain-text fallback, which would strip the arrow from "-> #B#" and add a task
  // named "#B#".
  if (const auto m = sub_agent_form.full_match(line)) return session.add_child_agent(trim(m->view(1)));
  if (const auto m = agent_form.full_match(line)) return session.add_agent(trim(m->view(1)));
  // The arrow is stripped only when something follows it. As the line is already trimmed, what
  // remains then is not blank.
  const std::string text = line.starts_with("->") && line.size() > 2 ? trim(std::string_view(line).substr(2)) : line;
  if (!session.add_task(text)) return Outcome::failure("Create an #agent# first");
  return Outcome::success();
}

}  // namespace qorvane::workflow::studio
