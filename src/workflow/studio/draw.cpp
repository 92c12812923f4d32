// What the Studio draws: header, pane heading, outline or help with its scrollbar, inspector, status row and the
// action area of the mode. Drawing reads the session and changes only the scroll, the selection clamp, caches and
// the moment from which a question judges its keys.
#include "base/clock.hpp"
#include "tui/fit.hpp"
#include "tui/line.hpp"
#include "tui/symbols.hpp"
#include "ui/viewer_kit.hpp"
#include "workflow/studio/studio.hpp"

namespace qorvane::workflow::studio {
namespace {

using tui::Canvas;
using tui::Text;

// From this width on the inspector stands beside the outline; on a narrower canvas it takes the
// whole body, and only in its own mode.
constexpr int wide_columns = 120;
constexpr int inspector_columns = 34;
constexpr int scrollbar_columns = 2;
constexpr size_t inspector_errors = 5;

// Styles are referred to as "class:<name>", while studio_style_table() lists the bare names. A
// name used here needs an entry there.
std::string cls(std::string_view name) { return "class:" + std::string(name); }

// Built once, on the first call. is_help_heading() knows the headings by their index in this list,
// so adding or removing a line above one of them means changing the numbers there too.
const Strings& help_lines() {
  static const Strings lines = {
      "  WORKFLOW STUDIO — keyboard",
      "",
      "  ↑↓ or j/k      select workflow node",
      "  Enter / Space  expand or collapse Agent",
      "  a / A          add task / add Agent",
      "  e / d          edit / delete with confirmation",
      "  r / s          run / save",
      "  i / Tab        inspect selected node",
      "  :              open ZRT command palette",
      "  # / -          quick-open palette with DSL prefix",
      "  u              undo last deletion",
      "",
      "  Command palette",
      "",
      "  /r            run workflow (temp file)",
      "  /w [file]     save as .zrt",
      "  /h            toggle this help",
      "  /q            quit",
      "",
      "  Input syntax",
      "",
      "  #name#             top-level agent",
      "  -> #name#          sub-agent",
      "  -> text            add task",
      "  //                 parallel separator",
      "  #A#->task          append task to A",
      "  #A#->#B#           append sub-agent B to A",
      "  #A#/#B#->...       path-based append",
      "  #A#[N]->text       insert at N",
      "  #A#[N]-x>          delete N",
      "  #A#[N]-x>text      replace N",
      "",
      "  ↑↓ PgUp PgDn Home End — navigate",
  };
  return lines;
}

// Indexes into help_lines(): the title, "Command palette" and "Input syntax".
bool is_help_heading(size_t index) { return index == 0 || index == 12 || index == 19; }

struct Mark {
  std::string glyph;
  std::string style;
};

// A status that is none of the three named here shows as pending. The modulo keeps the spinner
// index in range however far `phase` has counted.
Mark task_mark(const std::string& status, int phase) {
  if (status == "done") return {tui::symbols::OK, "task.done"};
  if (status == "error") return {tui::symbols::FAIL, "task.err"};
  if (status == "running")
    return {std::string(tui::symbols::SPINNER_RELAY[static_cast<size_t>(phase) % tui::symbols::SPINNER_RELAY.size()]),
            "task.run"};
  return {tui::symbols::SQUARE_OPEN, "task.pend"};
}

// An agent shows the most urgent state among its tasks: one error outweighs all else, then one
// running task. It is done only when every task is, so two done and one pending still read as
// pending.
Mark agent_mark(const std::vector<ZrtTask*>& tasks, int phase) {
  const auto any = [&](std::string_view status) {
    return std::ranges::any_of(tasks, [&](const ZrtTask* task) { return task->status == status; });
  };
  if (any("error")) return task_mark("error", phase);
  if (any("running")) return task_mark("running", phase);
  // all_of is true for an empty list, so without the first test an agent that has no tasks would
  // show as done.
  if (!tasks.empty() && std::ranges::all_of(tasks, [](const ZrtTask* task) { return task->status == "done"; }))
    return task_mark("done", phase);
  return task_mark("pending", phase);
}

std::string count_text(size_t count) { return fmt::format("{} {}", count, count == 1 ? "task" : "tasks"); }

// Replaces each character by itself, so "\r\n" becomes two spaces. Outline rows and the delete
// question need this, since each has a single row for the text.
std::string one_line(std::string_view text) { return replace_all(replace_all(text, "\r", " "), "\n", " "); }

struct Totals {
  size_t done = 0, failed = 0, total = 0;
};

// Counted afresh from the session on each call. Running and pending tasks add to `total` only, so
// `done` and `failed` together may stay below it.
Totals totals_of(const ZrtSession& session) {
  Totals totals;
  for (const ZrtTask* task : session.all_tasks()) {
    ++totals.total;
    totals.done += task->status == "done" ? 1 : 0;
    totals.failed += task->status == "error" ? 1 : 0;
  }
  return totals;
}

// A task without an end time is measured up to now, so its value grows from frame to frame.
// Started at 100.0 and completed at 112.34 it gives "12.3s". The lower bound of zero covers a
// clock that was set back in between.
std::string elapsed_text(const ZrtTask& task) {
  if (!task.started_at) return "-";
  const double end = task.completed_at.value_or(unix_time());
  return fmt::format("{:.1f}s", std::max(0.0, end - *task.started_at));
}

Text labelled(std::string_view label, std::string_view value) {
  Text line(label, cls("inspector.label"));
  line.add(value, cls("inspector.value"));
  return line;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> studio_style_table() {
  return {{"root", "bg:#0d1117 #e6edf3"},
          {"header", "bold #4ade80"},
          {"header.name", "bold #a78bfa"},
          {"running", "bold #e3b341"},
          {"agent.spin", "#e3b341"},
          {"agent.name", "bold #a78bfa"},
          {"agent", "#c9d1d9"},
          {"task.run", "#e3b341"},
          {"task.done", "#4ade80"},
          {"task.err", "bold #f85149"},
          {"task.pend", "#8b949e"},
          {"task.text", "#e6edf3"},
          {"separator", "#6b7d6b"},
          {"dim", "#6b7d6b"},
          {"help", "#6b7d6b italic"},
          {"input.prefix", "bold #4ade80"},
          {"input.label", "bold #f0f6fc"},
          {"input.field", "bg:#161b22 #f0f6fc"},
          {"command", "bold #c084fc"},
          {"danger", "bold #ff6b63"},
          {"danger.selected", "bold bg:#5a1f23 #ffffff"},
          {"button", "#8b949e"},
          {"button.selected", "bold bg:#1f6f3d #ffffff"},
          {"scrollbar.thumb", "bold #3fb950"},
          {"scrollbar.rail", "#233323"},
          {"selected", "bg:#21262d #f0f6fc"},
          {"selected.marker", "bold #4ade80"},
          {"pane.title", "bold #8b949e"},
          {"pane.title.focus", "bold #4ade80"},
          {"inspector.label", "#8b949e"},
          {"inspector.value", "#e6edf3"},
          {"violet", "bold #a78bfa"},
          {"warning", "bold #e3b341"}};
}

// The rows are rebuilt only when `revision_` or the set of collapsed agents differs from what they
// were built for. A change of the session therefore has to change `revision_` as well, or the old
// rows stay on screen. The returned reference shows the new rows after a rebuild, so don't keep
// row pointers across one.
const std::vector<OutlineRow>& Studio::rows() {
  if (outline_cache_.revision != revision_ || outline_cache_.collapsed != collapsed_) {
    outline_cache_.rows = outline_rows(session_, collapsed_);
    outline_cache_.revision = revision_;
    outline_cache_.collapsed = collapsed_;
  }
  const int count = static_cast<int>(outline_cache_.rows.size());
  // Done on every call, cached or not, because the selection can move without a rebuild. The empty
  // list is handled apart, as std::clamp must not get an upper bound of -1 below its lower bound
  // of 0.
  selected_ = count == 0 ? 0 : std::clamp(selected_, 0, count - 1);
  return outline_cache_.rows;
}

// Depends on the session alone, so collapsing an agent does not run the validation again, unlike
// the rows.
const Strings& Studio::validation() {
  if (validation_cache_.revision != revision_) {
    validation_cache_.errors = validate_session(session_);
    validation_cache_.revision = revision_;
  }
  return validation_cache_.errors;
}

// The rows left for the body once heading, rules and actions have theirs: four single rows and
// three for the actions make 7, and a question's fourth action row makes 8. A terminal of 30 rows
// gives 23, or 22 under a question. These numbers have to agree with the split in draw(). The
// minimum of 4 holds even where the terminal is too short for it.
int Studio::visible_height() const { return std::max(4, size_.rows - (confirm_mode() ? 8 : 7)); }

void Studio::draw(const Canvas& canvas) {
  // Set before anything else, because visible_height() computes from it, both for the split below
  // and inside the pane drawers.
  size_ = {canvas.width(), canvas.height()};
  if (confirm_mode()) open_question();
  const Canvas root = canvas.filled(cls("root"));
  // draw_question() writes rows 0 to 3, while the forms and the key lists use rows 0 to 2.
  const int actions = confirm_mode() ? 4 : 3;
  const auto parts = root.split_rows(
      {{.cells = 1}, {.cells = 1}, {.cells = visible_height()}, {.cells = 1}, {.cells = 1}, {.cells = actions}});
  parts[0].put({0, 0}, ui::fit_whole(header(), parts[0].width()));
  parts[1].put({0, 0}, pane_heading());
  const Canvas& body = parts[2];
  if (canvas.width() >= wide_columns) {
    const auto columns = body.split_columns({{.weight = 1}, {.cells = 1}, {.cells = inspector_columns}});
    for (int y = 0; y < columns[1].height(); ++y) columns[1].put({0, y}, "│", cls("separator"));
    draw_inspector(columns[2]);
    const auto outline = columns[0].split_columns({{.weight = 1}, {.cells = scrollbar_columns}});
    // Has to run before the scrollbar is drawn: draw_help() and draw_outline() set the row totals
    // and correct `scroll_top_`, which the next line passes on. In the other order the thumb would
    // show the previous frame's position.
    mode_ == Mode::help ? draw_help(outline[0]) : draw_outline(outline[0]);
    draw_scrollbar(outline[1], total_rows_, visible_rows_, scroll_top_);
  } else if (mode_ == Mode::inspector) {
    draw_inspector(body);
  } else {
    const auto outline = body.split_columns({{.weight = 1}, {.cells = scrollbar_columns}});
    mode_ == Mode::help ? draw_help(outline[0]) : draw_outline(outline[0]);
    draw_scrollbar(outline[1], total_rows_, visible_rows_, scroll_top_);
  }
  parts[3].put({0, 0}, repeat("─", 80), cls("scrollbar.rail"));
  // Comes after the body for the same reason: its percentage uses the counts and positions that
  // the panes have just stored.
  parts[4].put({0, 0}, status_row());
  if (input_mode()) {
    draw_form(parts[5]);
  } else if (confirm_mode()) {
    draw_question(parts[5]);
  } else {
    draw_actions(parts[5]);
  }
}

void Studio::draw_outline(const Canvas& canvas) {
  const std::vector<OutlineRow>& all = rows();
  const int total = static_cast<int>(all.size());
  const int visible = visible_height();
  total_rows_ = total;
  visible_rows_ = visible;
  // Scrolls only as far as needed to bring the selection into view. With 20 visible rows, top 0
  // and row 25 selected, the top becomes 6 and row 25 is the last one shown.
  if (selected_ < scroll_top_) scroll_top_ = selected_;
  if (selected_ >= scroll_top_ + visible) scroll_top_ = selected_ - visible + 1;
  // The list may have shrunk, by a collapse for instance; this pulls the top back so that no blank
  // rows are left under the end while rows above are hidden.
  scroll_top_ = std::clamp(scroll_top_, 0, std::max(0, total - visible));
  for (int y = 0; y < visible && scroll_top_ + y < total; ++y) {
    const int index = scroll_top_ + y;
    const OutlineRow& row = all[static_cast<size_t>(index)];
    const bool selected = index == selected_;
    const std::string prefix_style = cls(selected ? "selected.marker" : "dim");
    Text line(std::string("  ") + (selected ? "› " : "  ") + std::string(static_cast<size_t>(row.depth) * 2, ' '),
              prefix_style);
    const auto text_style = [&](std::string_view own) { return cls(selected ? "selected" : own); };
    // What does not fit ends in "…", so that a cut name or task does not read as whole.
    const auto add_fitting = [&](const std::string& text, const std::string& style) {
      // Called after the marker, indent and glyph are in the line, so `room` is what they left. In
      // a deep outline on a narrow canvas that can be zero or less, and then nothing is added.
      if (const int room = canvas.width() - line.width(); room > 0) line.add(tui::crop_cells(text, room), style);
    };
    if (row.agent) {
      const std::vector<ZrtTask*> tasks = row.agent->all_tasks();
      const bool empty = row.agent->tasks.empty() && row.agent->children.empty();
      // "·" takes precedence over the arrows: an agent with neither tasks nor children has nothing
      // to open, even if it is in the collapsed set.
      line.add(std::string(empty ? "·" : collapsed_.contains(row.agent) ? "▸" : "▾") + " ", prefix_style);
      const Mark mark = agent_mark(tasks, tick_ + 1);
      line.add(mark.glyph + " ", cls(mark.style));
      add_fitting("#" + row.agent->name + "#", text_style("agent.name"));
      add_fitting("  " + count_text(tasks.size()), text_style("dim"));
    } else if (row.task) {
      // The depth shifts the spinner, so running tasks at different depths show different frames
      // at the same tick: at depth 2 a task is one frame ahead of one at depth 1.
      const Mark mark = task_mark(row.task->status, tick_ + row.depth);
      line.add(mark.glyph + "  ", cls(mark.style));
      add_fitting(one_line(row.task->text), text_style("task.text"));
    } else {
      const bool opening = row.separator->kind == SeparatorKind::parallel;
      line.add(opening ? "──── PARALLEL ────" : "──── END PARALLEL ────", cls("separator"));
    }
    const int end = canvas.put({0, y}, line);
    // Carries the selection's background from the end of the text to the edge of the pane, so that
    // the whole row reads as selected.
    if (selected && end < canvas.width()) canvas.sub({end, y, canvas.width() - end, 1}).filled(cls("selected"));
  }
}

// Shares `scroll_top_` and the row totals with the outline, so the same scrollbar and status row
// serve both. There is no selection to follow here; the position is only kept within the text.
void Studio::draw_help(const Canvas& canvas) {
  const Strings& lines = help_lines();
  const int total = static_cast<int>(lines.size());
  const int visible = visible_height();
  total_rows_ = total;
  visible_rows_ = visible;
  scroll_top_ = std::clamp(scroll_top_, 0, std::max(0, total - visible));
  for (int y = 0; y < visible && scroll_top_ + y < total; ++y) {
    const size_t index = static_cast<size_t>(scroll_top_) + static_cast<size_t>(y);
    canvas.put({0, y}, lines[index], cls(is_help_heading(index) ? "header" : "dim"));
  }
}

void Studio::draw_scrollbar(const Canvas& canvas, int total, int visible, int top) {
  const int height = visible;
  // When all rows fit, the column is painted blank instead of showing a rail. Past this point
  // `total` is greater than `visible`, so the divisions below have a positive divisor.
  if (total <= visible) {
    for (int y = 0; y < height; ++y) canvas.put({0, y}, "  ", cls("scrollbar.rail"));
    return;
  }
  // The thumb takes the share of the height that is visible, at least one cell. With 100 rows, 20
  // of them visible and a height of 20, it is 4 cells.
  const int thumb = std::max(1, visible * height / total);
  // Maps the scroll range onto the free part of the rail, so that the thumb touches the bottom
  // exactly at the last position. In the same example top 40 gives 40 * 16 / 80 = 8, and top 80,
  // the furthest, gives 16, so that the thumb covers cells 16 to 19.
  const int thumb_top = top * (height - thumb) / std::max(1, total - visible);
  for (int y = 0; y < height; ++y) {
    const bool inside = y >= thumb_top && y < thumb_top + thumb;
    canvas.put({0, y}, inside ? " █" : " │", cls(inside ? "scrollbar.thumb" : "scrollbar.rail"));
  }
}

void Studio::draw_inspector(const Canvas& canvas) {
  std::vector<Text> lines;
  const OutlineRow* row = selected_row();
  // Without a selected row only the hint is shown, and the validation part is left out too.
  if (!row) {
    lines = {Text(), Text("  Select a workflow node", cls("inspector.label"))};
    return draw_inspector_rows(canvas, lines);
  }
  lines.emplace_back("  INSPECTOR", cls("pane.title"));
  lines.emplace_back("  " + repeat("─", 26), cls("separator"));
  const std::string label = cls("inspector.label");
  if (row->agent) {
    const ZrtAgent& agent = *row->agent;
    lines.emplace_back("  AGENT", label);
    lines.emplace_back("  #" + agent.name + "#", cls("violet"));
    lines.emplace_back();
    lines.emplace_back("  CONTENT", label);
    lines.push_back(labelled("  own tasks   ", std::to_string(agent.tasks.size())));
    lines.push_back(labelled("  children    ", std::to_string(agent.children.size())));
    lines.push_back(labelled("  all tasks   ", std::to_string(agent.all_tasks().size())));
    lines.push_back(labelled("  model       ", agent.model.value_or("auto")));
    lines.push_back(labelled("  thinking    ", agent.effort.value_or("inherit")));
    lines.push_back(labelled("  prompt      ", agent.prompt_file.value_or("default")));
  } else if (row->task) {
    const ZrtTask& task = *row->task;
    lines.emplace_back("  TASK", label);
    // Passed on with its line breaks, unlike in the outline: draw_inspector_rows() splits and
    // wraps it, so a long task can be read in full here.
    lines.emplace_back("  " + task.text, cls("inspector.value"));
    lines.emplace_back();
    lines.emplace_back("  RUNTIME", label);
    lines.push_back(labelled("  status     ", task.status));
    lines.push_back(labelled("  step       ", or_default(task.step_id, "-")));
    lines.push_back(labelled("  agent      ", or_default(task.agent_id, "-")));
    lines.push_back(labelled("  elapsed    ", elapsed_text(task)));
  } else {
    lines.emplace_back("  PARALLEL BOUNDARY", label);
    lines.emplace_back(row->separator->kind == SeparatorKind::parallel ? "  parallel" : "  end",
                       cls("inspector.value"));
  }
  lines.emplace_back();
  lines.emplace_back("  VALIDATION", label);
  // These are the errors of the whole workflow, not of the selected node. Only the first
  // `inspector_errors` are listed, and nothing tells that there are more.
  const Strings& errors = validation();
  for (size_t i = 0; i < errors.size() && i < inspector_errors; ++i)
    lines.emplace_back("  " + errors[i], cls("task.err"));
  if (errors.empty()) lines.emplace_back("  ✓ Ready to run", cls("task.done"));
  draw_inspector_rows(canvas, lines);
}

void Studio::draw_inspector_rows(const Canvas& canvas, const std::vector<Text>& lines) {
  tui::Lines wrapped;
  for (const Text& text : lines) {
    for (const tui::Line& line : canvas.lines(text))
      std::ranges::move(tui::wrap_line(line, canvas.width()), std::back_inserter(wrapped));
  }
  // Counted after wrapping, as scrolling goes by screen rows and not by entries. status_row()
  // reads the count for its percentage.
  inspector_rows_ = static_cast<int>(wrapped.size());
  // Only the focused inspector scrolls; beside the outline it shows its top.
  int& top = inspector_top_;
  // With 30 wrapped rows on a canvas of 23 the top may be 0 to 7. Outside the inspector mode the
  // position is reset, so the inspector opens at its top the next time.
  top = mode_ == Mode::inspector ? std::clamp(top, 0, std::max(0, inspector_rows_ - canvas.height())) : 0;
  for (int y = 0; y < canvas.height() && top + y < inspector_rows_; ++y) {
    const int row = top + y;
    canvas.put({0, y}, wrapped[static_cast<size_t>(row)]);
  }
}

std::vector<Text> Studio::header() const {
  const Totals totals = totals_of(session_);
  std::vector<Text> items{Text("  WORKFLOW STUDIO", cls("header")), Text("  /  " + session_.root_name, cls("dim")),
                          Text(std::string("    ") + (run_active_   ? "RUN"
                                                      : run_result_ ? "RESULT"
                                                                    : "DESIGN"),
                               cls("violet")),
                          Text(fmt::format("    {}/{} done", totals.done, totals.total), cls("dim"))};
  // A failure hides the "MODIFIED" marker: with failed tasks, unsaved changes are not visible in
  // the header.
  if (totals.failed > 0) {
    items.emplace_back(fmt::format("  {} failed", totals.failed), cls("task.err"));
  } else if (revision_ != saved_revision_) {
    items.emplace_back("  ● MODIFIED", cls("warning"));
  }
  return items;
}

Text Studio::pane_heading() const {
  if (mode_ == Mode::help)
    return Text("  HELP", cls("violet")).add("    Workflow Studio reference  ·  Esc back", cls("dim"));
  if (mode_ == Mode::inspector)
    return Text("  INSPECTOR", cls("violet")).add("    Selected node detail  ·  Esc back", cls("dim"));
  // Every other mode gets this heading, the forms and questions included, because the outline
  // stays visible above them.
  return Text("  OUTLINE", cls("pane.title.focus")).add("    Direct actions  ·  i inspect  ·  ? help", cls("dim"));
}

// One message wins, in this order: error, notice, running, result, then the mode's own text. The
// scroll position is worked out first, since each of these messages carries it.
Text Studio::status_row() {
  std::string scroll;
  // Of the pane that has the focus: the inspector's while inspecting.
  const bool inspecting = mode_ == Mode::inspector;
  const int total = inspecting ? inspector_rows_ : total_rows_;
  const int top = inspecting ? inspector_top_ : scroll_top_;
  const int visible = inspecting ? visible_height() : visible_rows_;
  if (total > visible) {
    // The share of the scroll range and not of the rows, so that the end reads as 100%: with 100
    // rows, 20 visible and top 40 it is 40 * 100 / 80 = 50%.
    const int percent = top * 100 / std::max(1, total - visible);
    scroll = fmt::format("  ↑↓/{}L {}%", total, percent);
  }
  if (!error_.empty()) return Text("  ✗ " + error_ + scroll, cls("task.err"));
  if (!notice_.empty()) return Text("  " + notice_ + scroll, cls("task.done"));
  if (run_active_) {
    const Totals totals = totals_of(session_);
    const std::string failed = totals.failed > 0 ? fmt::format("  {} failed", totals.failed) : "";
    return Text(
        fmt::format("  running … {}/{} done{}{}  │  Esc=cancel options", totals.done, totals.total, failed, scroll),
        cls("running"));
  }
  if (run_result_) {
    const bool ok = run_result_->ok;
    return Text(fmt::format("  {}{}  │  r=run again  s=save  Esc=back", ok ? "✓ ZRT done" : "✗ ZRT failed", scroll),
                cls(ok ? "task.done" : "task.err"));
  }
  if (mode_ == Mode::help) return Text("  HELP  │  ↑↓ scroll  Esc close" + scroll, cls("help"));
  if (mode_ == Mode::inspector) return Text("  INSPECTOR  │  Esc back" + scroll, cls("help"));
  return Text("  Ready" + scroll, cls("help"));
}

namespace {

/// A row of keys ("  ↑↓ Select   e Edit") as far as whole keys fit in `width`, with "…" where some had to go.
std::string fit_keys(const std::string& row, int width) {
  // A row that fits is returned untouched; only beyond this point is room set aside for the "…".
  if (cell_width(row) <= width) return row;
  constexpr std::string_view lead = "  ", between = "   ", more = " …";
  std::string fitted(lead);
  // Expects the row to start with two spaces and its keys to be parted by three, so the texts in
  // draw_actions() have to keep that spacing. A key may contain single spaces.
  for (const std::string& key : split(std::string_view(row).substr(lead.size()), between)) {
    std::string longer = fitted.size() > lead.size() ? fitted + std::string(between) + key : fitted + key;
    // Stops at the first key that does not fit, even if a later one is shorter, so the keys kept
    // are the first ones. "  ↑↓ Select   e Edit" needs 20 cells; at a width of 18 the first key
    // ends at 11, the second would need 20 + 2, and the result is "  ↑↓ Select …".
    if (cell_width(longer) + cell_width(more) > width) break;
    fitted = std::move(longer);
  }
  return fitted + std::string(more);
}

}  // namespace

void Studio::draw_actions(const Canvas& canvas) {
  std::string title, style = "violet";
  Strings rest;
  if (mode_ == Mode::help) {
    title = "  HELP";
    rest = {"  ↑↓ Scroll   PgUp/PgDn   Esc Close"};
  } else if (mode_ == Mode::inspector) {
    title = "  INSPECTOR";
    rest = {"  Runtime and validation detail   Esc Back"};
  } else if (mode_ == Mode::running) {
    title = "  RUNNING";
    style = "running";
    rest = {"  ↑↓ Select   i Inspect   Esc Cancel options"};
  } else if (mode_ == Mode::result) {
    title = "  RESULT";
    // A missing result is styled as a failure; testing the pointer-like value first keeps `ok`
    // from being read without one.
    style = run_result_ && run_result_->ok ? "task.done" : "task.err";
    rest = {"  ↑↓ Select   i Inspect   r Run again   s Save   Esc Back"};
  } else {
    title = "  NAVIGATION";
    style = "pane.title.focus";
    rest = {"  ↑↓ Select   Enter Expand   a Task   A Agent   e Edit   d Delete",
            "  r Run   s Save   u Undo   : Command   ? Help   Esc Exit"};
  }
  canvas.put({0, 0}, title, cls(style));
  // Starts one row below the title. The area has three rows outside a question, so `rest` has room
  // for two entries at most.
  for (size_t i = 0; i < rest.size(); ++i)
    canvas.put({0, static_cast<int>(i) + 1}, fit_keys(rest[i], canvas.width()), cls("dim"));
}

// Names the place a form works on. A task is labelled with the agent that holds it, or "WORKFLOW"
// when it has no parent, and not with its own text.
std::string Studio::target_label(const OutlineRow* row) const {
  if (!row) return "WORKFLOW";
  if (row->agent) return "#" + row->agent->name + "#";
  if (row->task) return row->parent ? "#" + row->parent->name + "#" : "WORKFLOW";
  return "PARALLEL BLOCK";
}

void Studio::draw_form(const Canvas& canvas) {
  const bool command = mode_ == Mode::command;
  Text title;
  std::string prefix;
  switch (mode_) {
    case Mode::add_task:
      title = Text("  ADD TASK", cls("input.prefix"));
      prefix = "  Task          ┃ ";
      break;
    case Mode::add_agent:
      title = Text("  ADD AGENT", cls("input.prefix"));
      prefix = "  Agent name    ┃ ";
      break;
    case Mode::edit:
      title = Text("  EDIT", cls("input.prefix"));
      prefix = "  Value         ┃ ";
      break;
    case Mode::save:
      title = Text("  SAVE WORKFLOW", cls("input.prefix"));
      prefix = "  File          ┃ ";
      break;
    // Stands for the command mode; a new input mode without a case of its own would be titled as
    // the palette.
    default:
      title = Text("  COMMAND PALETTE", cls("command"));
      prefix = "  : ";
  }
  // Only these three forms work on a place in the outline, so saving and the palette show no
  // target. The label comes from the stored `target_` and not from the row selected now.
  if (in({Mode::add_task, Mode::add_agent, Mode::edit})) {
    const OutlineRow* row = target_ ? &*target_ : nullptr;
    title.add("    " + target_label(row), cls("dim"));
  }
  canvas.put({0, 0}, title);
  field_.draw(canvas.row(1).filled(cls("input.field")), Text(prefix, cls(command ? "command" : "input.label")), true);
  // The error takes the place of the key hints in the same row, while the field above keeps being
  // drawn for a correction.
  if (!error_.empty()) {
    canvas.put({0, 2}, "  ✗ " + error_ + "  ·  edit and retry  ·  Esc cancel", cls("task.err"));
  } else {
    canvas.put({0, 2},
               command ? "  ZRT DSL or /r /w /h /q  ·  Enter apply  ·  Esc close" : "  Enter confirm  ·  Esc cancel",
               cls("dim"));
  }
}

// Serves three questions; whatever is neither a deletion nor a close is treated as cancelling the
// run. The default message covers the latter two, and a deletion replaces it with what `target_`
// names.
void Studio::draw_question(const Canvas& canvas) {
  const bool deleting = mode_ == Mode::confirm_delete, leaving = mode_ == Mode::confirm_close;
  canvas.put({0, 0}, deleting ? "  DELETE" : leaving ? "  UNSAVED CHANGES" : "  CANCEL RUN", cls("danger"));
  std::string message =
      leaving ? "Close Studio without saving? The changes are lost." : "Stop the running workflow and close Studio?";
  if (deleting) {
    const OutlineRow* row = target_ ? &*target_ : nullptr;
    if (!row) {
      message = "selected item";
    } else if (row->agent) {
      message = fmt::format("Agent #{}# and {} task(s)", row->agent->name, row->agent->all_tasks().size());
    } else if (row->task) {
      message = "Task: " + one_line(row->task->text);
    } else {
      message = "Parallel boundary pair";
    }
  }
  canvas.put({0, 1}, "  " + message, cls("inspector.value"));
  Text buttons("  ");
  // Exactly one button is highlighted, both driven by `destructive_selected_`, so the row shows
  // which answer is chosen.
  buttons.add("[ Cancel ]", cls(destructive_selected_ ? "button" : "button.selected"));
  buttons.add(std::string(8, ' '));
  buttons.add(deleting  ? "[ Delete ]"
              : leaving ? "[ Close without saving ]"
                        : "[ Stop & close ]",
              cls(destructive_selected_ ? "danger.selected" : "danger"));
  canvas.put({0, 2}, buttons);
  canvas.put({0, 3}, leaving ? "  Enter or y close  ·  n or Esc stay" : "  ←→ Select  ·  Enter confirm  ·  Esc cancel",
             cls("dim"));
  // Shows the keys that were typed while the question was open. They pass through sanitize()
  // because typed or pasted input can hold control characters, and start at column 50, to the
  // right of either hint.
  if (!question_keys_.text().empty()) {
    canvas.put({50, 3}, "typed, kept: " + tui::sanitize(question_keys_.text()), cls("dim"));
  }
}

}  // namespace qorvane::workflow::studio
