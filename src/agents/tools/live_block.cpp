/*
 * Shows the members of a branch as a live block on the terminal, one block at a time. `update`
 * builds a whole frame from the branch and stores it in `frame_`; the callback given to
 * `tui::Live` only reads that stored frame. `on_screen` holds the block on show and is shared by
 * the constructor, the pause and the stop. A block that did not get the screen has no `live_`, and
 * its updates and its end do nothing.
 */
#include "agents/tools/live_block.hpp"

#include "agents/contract/contract.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/approval_waits.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/tool.hpp"
#include "tui/symbols.hpp"
#include "tui/widgets.hpp"

namespace qorvane::agents {
namespace {

namespace symbols = tui::symbols;
using tui::Text;

constexpr Seconds redraw_interval = 250ms;
constexpr Seconds idle_hint_after = 15s;
constexpr int glyph_cells = 2;

// Null when no block is shown. The constructor tests and fills it under one lock, so two blocks
// cannot both take the screen.
Locked<std::shared_ptr<tui::Live>> on_screen;

struct Row {
  Text glyph;
  Text activity;
};

bool waits_for_parent(const std::string& agent_id) {
  const auto agent = runtime::get_agent(agent_id);
  return agent && runtime::guarded(agent->stage) == stage::waiting_parent;
}

// The first state that applies wins: settled, awaiting approval, waiting for the parent, quiet for
// 15 seconds, then plain activity. A member with a known reason to wait thus never gets the vaguer
// idle hint.
Row row_of(const Member& member, std::string_view spinner) {
  if (const auto& [outcome, detail, partial] = member.settlement; member.settled()) {
    if (outcome == MemberOutcome::verified) return {Text(symbols::OK, "success"), Text("done", "muted")};
    // Every outcome but `verified` is shown as a failure, with the outcome's name where there is
    // no detail.
    return {Text(symbols::FAIL, "error"),
            Text(runtime::disp_truncate(or_default(detail, to_string(outcome)), 60), "muted")};
  }
  const Text waiting(symbols::DOT_HALF, "warning");
  if (const std::string asked = runtime::approval_text_for(member.agent_id); !asked.empty())
    return {waiting, Text("awaiting approval:", "warning").add(" " + collapse_spaces(asked))};
  if (waits_for_parent(member.agent_id)) return {waiting, Text("waiting on you", "warning").add(" (agent_answer)")};

  const Text turning(spinner, "accent");
  const std::string argument = collapse_spaces(member.argument);
  if (elapsed_since(member.last_progress_at) >= idle_hint_after) {
    return {turning, Text("still on: ", "muted")
                         .add(join_present({member.tool, argument}, " "))
                         .add(" (may be waiting on approval)", "muted")};
  }
  return {turning, member.tool.empty() ? Text(argument, "muted") : Text(member.tool, "muted").add(" " + argument)};
}

/// Exactly `cells` wide: padded, or cut with an ellipsis.
Text fitted(const Text& text, int cells) {
  Text cut;
  const bool too_long = text.width() > cells;
  // One cell is kept back for the ellipsis: "abcdef" in 4 cells gets room for 3 and becomes
  // "abc…".
  int room = too_long ? cells - 1 : cells;
  for (const auto& [content, style] : text.fragments()) {
    const std::string part = first_cells(content, room);
    cut.add(part, style);
    // Once a fragment has been cut, the room drops to zero. Otherwise a cell left over by a wide
    // character could be filled from the next fragment, and text would be missing in between.
    room = part.size() < content.size() ? 0 : room - cell_width(part);
  }
  if (too_long) cut.add("…");
  // Padding may be needed after a cut as well: two-cell characters in 4 cells leave one character,
  // the ellipsis and one blank.
  return cut.add(repeat(" ", static_cast<size_t>(std::max(0, cells - cut.width()))));
}

std::string meta_of(const Member& member) {
  return fmt::format("{} tools {} {:.0f}s", member.tool_calls(), symbols::BULLET, member.elapsed().count());
}

std::string heading_of(const std::vector<Member>& members, Seconds age, std::string_view spinner) {
  size_t calls = 0;
  for (const Member& member : members) calls += member.tool_calls();
  const auto running = std::ranges::count(members, false, &Member::settled);
  const std::string state = running == 0 ? fmt::format("{0} {1}/{1} done", symbols::OK, members.size())
                                         : fmt::format("{} {}/{} running {} {} tool calls", spinner, running,
                                                       members.size(), symbols::BULLET, calls);
  return fmt::format("{} {} {:.0f}s", state, symbols::BULLET, age.count());
}

}  // namespace

tui::Block parallel_frame(const Branch& branch, int console_width) {
  const std::vector<Member> members = branch.members();
  const Seconds age = elapsed_since(branch.opened_at);
  // The glyph follows the branch's age, not a count of frames, so uneven updates do not change its
  // pace: at 1.1 seconds the step is 4, taken modulo the number of glyphs.
  const auto spinner =
      symbols::SPINNER_RELAY[static_cast<size_t>(age / redraw_interval) % symbols::SPINNER_RELAY.size()];
  // The widest id and the widest meta text set their columns for all rows, so they must be known
  // before the first row is laid out.
  int id_cells = 0;
  int meta_cells = 0;
  for (const Member& member : members) {
    id_cells = std::max(id_cells, cell_width(member.agent_id));
    meta_cells = std::max(meta_cells, cell_width(meta_of(member)));
  }
  constexpr int gaps = 3;
  // With a console of 100, ids of 8 and meta texts of 16, the activity gets 96 - 2 - 8 - 16 - 3 =
  // 67 cells. The lower bounds keep the width positive on a narrow console.
  const int activity_cells = std::max(1, std::max(24, console_width - 4) - glyph_cells - id_cells - meta_cells - gaps);

  tui::Group frame({Text(heading_of(members, age, spinner), "dim").no_wrap()});
  for (const Member& member : members) {
    const Row row = row_of(member, spinner);
    Text line = fitted(row.glyph, glyph_cells).add(" ").add(pad_cells(member.agent_id, id_cells), "agent");
    line.add(" ").add(fitted(row.activity, activity_cells));
    frame.add(line.add(fmt::format(" {:>{}}", meta_of(member), meta_cells), "muted").no_wrap());
  }
  return frame;
}

ParallelBlock::ParallelBlock(BranchPtr branch, tui::Console& console) : branch_(std::move(branch)), console_(console) {
  if (!console.is_terminal()) return;
  // Stored before the `Live` exists, so its callback finds a full frame from the first call.
  frame_.set(parallel_frame(*branch_, console.width()));
  const auto shown = on_screen.lock();
  if (*shown) return;
  *shown = live_ = std::make_shared<tui::Live>(
      console, [this] { return frame_.get(); }, tui::LiveOptions{.interval = redraw_interval, .transient = false});
}

ParallelBlock::~ParallelBlock() {
  if (!live_) return;
  // A failure to draw the last frame must neither leave the destructor nor keep the block from
  // being stopped.
  best_effort("draw the parallel block", [&] {
    update();
    live_->refresh();
  });
  // The callback reads `frame_` through `this`, so drawing has to end before the members are
  // destroyed.
  stop_all_parallel_live_displays();
}

void ParallelBlock::update() {
  if (live_) frame_.set(parallel_frame(*branch_, console_.width()));
}

bool parallel_block_is_live() { return on_screen.get() != nullptr; }

ScopeExit pause_all_parallel_live_displays() {
  const auto live = on_screen.get();
  if (!live) return {};
  live->pause();
  // The scope holds its own share of the `Live`, so there is still an object to resume if the
  // block was stopped meanwhile.
  return ScopeExit([live] { live->resume(); });
}

void stop_all_parallel_live_displays() {
  // Under the lock, so that no caller returns while the block may still draw.
  const auto shown = on_screen.lock();
  // The slot is emptied as the block is taken, so a second call finds null and does nothing.
  if (const auto live = std::exchange(*shown, nullptr)) live->stop();
}

}  // namespace qorvane::agents
