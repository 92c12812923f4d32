/*
 * Turns an agent's events into blocks, and blocks into rows of styled fragments for a given width.
 * BlockBuilder folds the events in order, so later chunks, tool results and approval decisions
 * update the block that an earlier event opened. render_block then picks a renderer by the block's
 * kind. Two paths lead there: render_rows returns fresh rows, while BlockRowCache keeps rows
 * between calls and hands out pointers to them. Block keys tie it together, since folding, caching
 * and the rows themselves refer to a block by its key. The profile card at the end is separate and
 * shares just the wrapping and row helpers.
 */
#include "ui/agents_view/transcript.hpp"

#include "base/lenient_json.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::ui::agents_view {
namespace {

// These events add no block, but they still end an open stream, because add closes it before it
// looks here.
const std::set<std::string, std::less<>> noise = {"stream.end", "stream.reset", "agent_started", "workflow_started"};
// Blocks with this title are skipped when rendering, not when building, so output that follows
// such a call still lands in its block and does not open a visible one.
constexpr std::string_view hidden_tool = "task_complete";

// The prefix separates blocks of different kinds, and the sequence number makes the key
// repeatable: an "ai" event with seq 12 gives "a12" each time the same events are built again.
// Expanded and cached blocks are found again through this.
std::string seq_key(std::string_view prefix, const runtime::AgentUIEvent& event) {
  return fmt::format("{}{}", prefix, event.seq);
}

// Prefers the full detail to the summary. Failure notices in other() choose the other way round.
std::string text_or(const runtime::AgentUIEvent& event) { return or_default(event.detail, event.summary); }

/// Builds blocks from events, remembering what is still open.
class BlockBuilder {
 public:
  BlockBuilder(std::string agent_name, std::string agent_id)
      : agent_name_(std::move(agent_name)), agent_id_(std::move(agent_id)) {}

  // Takes events in the order they happened. Any event other than "ai_stream" ends the running
  // stream, so text that arrives after a tool call starts a new assistant block below it.
  void add(const runtime::AgentUIEvent& event) {
    const std::string& kind = event.event_type;
    if (kind == "ai_stream") {
      // The first chunk opens the block and gives it its key, which stays the same while later
      // chunks add to the body.
      if (!stream_) {
        stream_ = push({.kind = "assistant",
                        .key = seq_key("s", event),
                        .title = agent_name_,
                        .status = "streaming",
                        .timestamp = event.timestamp});
      }
      blocks_[*stream_].body += event.detail;
      return;
    }
    // Has to come before the early return, or "ai_end" would leave the block marked as streaming,
    // with its cursor.
    close_stream();
    if (kind == "ai_end" || noise.contains(kind)) return;
    if (kind == "user" || kind == "user_message") {
      push({.kind = "user", .key = seq_key("u", event), .body = text_or(event), .status = event.status});
      // Starts a new turn: tool output that arrives after this opens a block of its own and
      // doesn't join a tool from before the user's message.
      last_tool_.reset();
    } else if (kind == "ai") {
      push({.kind = "assistant", .key = seq_key("a", event), .title = agent_name_, .body = text_or(event)});
    } else if (kind == "tool_started") {
      tool_started(event);
    } else if (kind == "tool" || kind == "tool_finished") {
      tool_finished(event);
    } else if (kind == "tool_output") {
      tool_output(event);
    } else if (kind == "agent_message") {
      // The title names the other party: the target for a message this agent sent, the sender for
      // one it received. Without an agent id of our own, each message counts as incoming.
      const bool outgoing = !agent_id_.empty() && agent_id_ == event.agent_id;
      push({.kind = "message",
            .key = seq_key("m", event),
            .title = outgoing ? event.target_agent_id : event.agent_id,
            .body = text_or(event),
            .status = outgoing ? "out" : "in"});
    } else if (kind == "agent_spawned") {
      push({.kind = "message",
            .key = seq_key("m", event),
            .title = or_default(event.parent_agent_id, "parent"),
            .body = text_or(event),
            .status = "task"});
    } else if (kind == "approval_requested") {
      const std::string id = event.data["approvalId"].str();
      // The key uses the approval id where there is one, so it doesn't depend on the event's
      // position.
      const size_t at = push({.kind = "approval",
                              .key = id.empty() ? seq_key("p", event) : "p" + id,
                              .title = or_default(event.data["kind"].str(), "action"),
                              .body = or_default(event.data["request"].str(), event.summary),
                              .status = "waiting",
                              .detail = event.detail});
      if (!id.empty()) approvals_[id] = at;
    } else if (kind == "approval_resolved") {
      // Exactly "approved" counts as consent; any other status, an empty one included, is shown as
      // denied.
      const std::string status = event.status == "approved" ? "approved" : "denied";
      // Updates the waiting block where it stands. A decision whose request isn't known gets its
      // own block, and so does one without an id, since empty ids are not stored in the map.
      if (const auto found = approvals_.find(event.data["approvalId"].str()); found != approvals_.end()) {
        blocks_[found->second].status = status;
      } else {
        push({.kind = "approval",
              .key = seq_key("p", event),
              .title = "action",
              .body = event.summary,
              .status = status});
      }
    } else {
      other(event);
    }
  }

  // Moves the blocks out, so the builder must not be used afterwards: its remembered positions
  // would point past the end. A stream still open at this point keeps its "streaming" status.
  Blocks take() { return std::move(blocks_); }

 private:
  // Returns a position and not a pointer, because the vector may move its blocks when it grows.
  // Blocks are not removed while building, so positions stay valid.
  size_t push(Block block) {
    blocks_.push_back(std::move(block));
    return blocks_.size() - 1;
  }

  // An empty status is what takes the cursor off the assistant block.
  void close_stream() {
    if (stream_) blocks_[*stream_].status.clear();
    stream_.reset();
  }

  // Start and finish carry the same call id, so the key is the same whichever of them creates the
  // block.
  std::string tool_key(const runtime::AgentUIEvent& event) const {
    return event.tool_call_id.empty() ? seq_key("t", event) : event.tool_call_id;
  }

  void tool_started(const runtime::AgentUIEvent& event) {
    const size_t at = push({.kind = "tool",
                            .key = tool_key(event),
                            .title = first_text(event.data, {"name", "content"}, or_default(event.summary, "tool")),
                            .status = "running",
                            .salient = event.data["command"].text(),
                            .timestamp = event.timestamp});
    // Calls without an id are not remembered here, since a finish could not be matched to them. A
    // second start with the same id redirects the finish to the newer block.
    if (!event.tool_call_id.empty()) open_tools_[event.tool_call_id] = at;
    last_tool_ = at;
  }

  void tool_finished(const runtime::AgentUIEvent& event) {
    // Completes the block opened by the start, or adds one when no open start matches the id. The
    // rest of the function treats both the same.
    size_t at = 0;
    if (const auto found = open_tools_.find(event.tool_call_id);
        !event.tool_call_id.empty() && found != open_tools_.end()) {
      at = found->second;
      // The call is no longer open, so another finish with the same id makes a new block and
      // leaves this result alone.
      open_tools_.erase(found);
    } else {
      // Takes the finish time as its start, so the elapsed time below comes out as 0 and tool_rows
      // shows none.
      at = push({.kind = "tool",
                 .key = tool_key(event),
                 .title = first_text(event.data, {"content"}, or_default(event.summary, "tool")),
                 .timestamp = event.timestamp});
    }
    Block& block = blocks_[at];
    const Json& meta = event.data["meta"];
    // The command recorded at the start wins; this value just fills a gap.
    if (const std::string salient = meta["salient"].text(); !salient.empty() && block.salient.empty())
      block.salient = salient;
    // A missing or non-boolean "ok" says nothing about failure. Either sign is enough, so "ok"
    // true with status "error" still fails.
    const bool failed =
        (meta["ok"].is_bool() && !meta["ok"].as_bool()) || event.status == "error" || event.status == "failed";
    block.status = failed ? "error" : "done";
    // Clamped at zero in case the finish carries an earlier time than the start.
    block.elapsed = std::max(0.0, event.timestamp - block.timestamp);
    last_tool_ = at;
  }

  // Output is not matched by call id: it goes to the tool that most recently started or finished.
  // With two tools running, it joins the later one until the other finishes.
  void tool_output(const runtime::AgentUIEvent& event) {
    if (!last_tool_) {
      last_tool_ = push({.kind = "tool",
                         .key = seq_key("t", event),
                         .title = "output",
                         .status = "done",
                         .timestamp = event.timestamp});
    }
    std::string& body = blocks_[*last_tool_].body;
    // The line break goes between pieces only, so "a" and then "b" give "a\nb" with no blank line
    // in front.
    if (!body.empty()) body += '\n';
    body += event.detail;
  }

  void other(const runtime::AgentUIEvent& event) {
    const std::string& kind = event.event_type;
    // Billing messages and the normal end of an agent are left out of the transcript.
    if ((kind == "system" && event.data["kind"].str() == "billing") || kind == "agent_done") return;
    if (kind == "agent_aborted") {
      push({.kind = "notice",
            .key = seq_key("x", event),
            .title = "Interrupted",
            .body = event.detail,
            .status = "error"});
    } else if (is_one_of(kind,
                         {"agent_error", "node_failed", "step_failed", "input_rejected", "user_message_failed"})) {
      const char* title = kind == "input_rejected"        ? "Not sent"
                          : kind == "user_message_failed" ? "Not delivered"
                                                          : "Failed";
      push({.kind = "notice",
            .key = seq_key("x", event),
            .title = title,
            .body = or_default(event.summary, event.detail),
            .status = "error"});
    } else if (!event.summary.empty() && event.summary != kind) {
      push({.kind = "notice", .key = seq_key("n", event), .title = event.summary, .status = "info"});
    }
  }

  std::string agent_name_;
  std::string agent_id_;
  Blocks blocks_;
  // Position of the assistant block that still receives chunks; empty when no stream is open.
  std::optional<size_t> stream_;
  // Positions of started tools by call id, until their finish arrives.
  std::map<std::string, size_t> open_tools_;
  // Positions of approval blocks by approval id. Entries stay after a decision, so a second
  // decision replaces the first.
  std::map<std::string, size_t> approvals_;
  // Where the next tool output goes; empty at the start and after each user message.
  std::optional<size_t> last_tool_;
};

// markdown_rows is not given the block's key, so its rows are stamped with it here.
Rows keyed(Rows rows, const std::string& key) {
  for (Row& row : rows) row.block = key;
  return rows;
}

Rows user_rows(const Block& block, int width) {
  Rows rows;
  const Strings lines = visible_lines(block.body);
  for (size_t index = 0; index < lines.size(); ++index) {
    // Both prefixes are three cells wide, so wrapped and later lines align under the text after
    // the mark.
    const Fragments first =
        index == 0 ? Fragments{{" ", "class:user.bg"}, {"› ", "class:user.mark"}} : Fragments{{"   ", "class:user.bg"}};
    for (Fragments& row :
         wrap(inline_markdown(lines[index], "class:user.text"), width - 1, first, {{"   ", "class:user.bg"}})) {
      Row made = plain_row(styled(std::move(row), "class:user.bg"), block.key);
      made.fill = "class:user.bg";
      rows.push_back(std::move(made));
    }
  }
  const auto note = [&](const char* text) {
    Row made = plain_row({{"   ", "class:user.bg"}, {text, "class:user.bg class:muted"}});
    made.fill = "class:user.bg";
    rows.push_back(std::move(made));
  };
  if (block.status == "queued") note("queued · delivered at the next step");
  if (is_one_of(block.status, {"rejected", "queue_full", "delivery_error"})) note("not sent");
  return rows;
}

Rows assistant_rows(const Block& block, int width) {
  Rows rows = markdown_rows(block.body, width, {{"● ", "class:assistant.mark"}}, {{"  ", ""}});
  // A stream may begin with an empty body. The lone bullet shows the block at once and also
  // guarantees a last row for the cursor below.
  if (rows.empty()) rows.push_back(plain_row({{"● ", "class:assistant.mark"}}));
  rows = keyed(std::move(rows), block.key);
  if (block.status == "streaming") rows.back().anim = "cursor";
  return rows;
}

Rows message_rows(const Block& block, int width) {
  const char* arrow = block.status == "out" ? "↗ to " : block.status == "task" ? "↙ task from " : "↙ from ";
  Rows rows = {plain_row({{"▎ ", "class:message.bar"}, {arrow, "class:message"}, {block.title, "class:message.name"}},
                         block.key)};
  const Fragments bar = {{"▎ ", "class:message.bar"}};
  for (Row& row : markdown_rows(block.body, width, bar, bar)) rows.push_back(std::move(row));
  return rows;
}

Rows approval_rows(const Block& block, int width) {
  // Any status other than the two decisions, normally "waiting", asks for approval. The branches
  // must give tuples of the same type for the conditional to compile.
  const auto [glyph, style, label] = block.status == "approved" ? std::tuple{"✓", "class:done", "Approved"}
                                     : block.status == "denied"
                                         ? std::tuple{"✗", "class:error", "Denied"}
                                         : std::tuple{"◐", "class:approval", "Needs your approval"};
  Rows rows = {
      plain_row({{fmt::format("{} {}", glyph, label), style}, {"  ", ""}, {block.title, "class:muted"}}, block.key)};
  const Fragments gutter = {{"  │ ", "class:tool.gutter"}};
  // visible_lines draws control characters in the request as symbols, so they can be seen before
  // the user decides.
  for (const std::string& line : visible_lines(block.body))
    for (Fragments& row : wrap({{line, "class:tool.arg"}}, width, gutter, gutter))
      rows.push_back(plain_row(std::move(row), block.key));
  return rows;
}

Rows notice_rows(const Block& block, int width) {
  Rows rows;
  // Info notices carry their text in the title, so the body is not drawn.
  if (block.status != "error") {
    for (Fragments& row : wrap({{"· " + block.title, "class:muted"}}, width, {}, {{"  ", ""}}))
      rows.push_back(plain_row(std::move(row), block.key));
    return rows;
  }
  const Strings lines = split_lines(block.body);
  Fragments head = {{"✗ " + block.title, "class:error"}};
  // The first line of the body shares the row with the title, and is left off if empty.
  if (!lines.empty() && !lines.front().empty()) {
    head.push_back({"  ", ""});
    head.push_back({lines.front(), "class:error.text"});
  }
  for (Fragments& row : wrap(head, width, {}, {{"  ", ""}})) rows.push_back(plain_row(std::move(row), block.key));
  // Looks at no more than twelve body lines, the one in the head included. Of 20 lines, the first
  // is in the head, the next 11 follow and the rest are not drawn. Blank lines are skipped but
  // still count.
  for (size_t index = 1; index < std::min<size_t>(lines.size(), 12); ++index) {
    if (trim_view(lines[index]).empty()) continue;
    for (Fragments& row : wrap({{lines[index], "class:muted"}}, width, {{"  ", ""}}, {{"  ", ""}}))
      rows.push_back(plain_row(std::move(row), block.key));
  }
  return rows;
}

// Cleans raw tool output into lines, and returns none if the text is blank. Blank lines at the
// start are dropped, those in the middle stay.
Strings output_lines(std::string_view body) {
  // Must run before the search for '\r' below, or a line ending in "\r\n" would be cut down to
  // nothing.
  std::string text = replace_all(body, "\r\n", "\n");
  while (text.ends_with('\n')) text.pop_back();
  if (trim_view(text).empty()) return {};
  Strings lines;
  for (const std::string& line : split(text, "\n")) {
    // Keeps what a terminal would show after carriage returns: "10%\r50%\r100%" becomes "100%".
    const size_t cr = line.rfind('\r');
    lines.push_back(cr == std::string::npos ? line : line.substr(cr + 1));
  }
  while (!lines.empty() && trim_view(lines.front()).empty()) lines.erase(lines.begin());
  return lines;
}

Fragments output_line(const std::string& line, bool diff) {
  // Recognises a line number followed by an arrow, tab, colon or bar. "7\tint x;" is drawn as "
  // 7 " and "int x;", so numbers align up to four digits.
  static const Regex numbered(R"(^\s*(\d+)(?:→|\t|:|\|)(.*)$)");
  if (diff) {
    // File headers with "+++" or "---" are neither additions nor deletions, so they fall through
    // to the plain style.
    if (line.starts_with('+') && !line.starts_with("+++")) return {{line, "class:diff.add"}};
    if (line.starts_with('-') && !line.starts_with("---")) return {{line, "class:diff.del"}};
    if (line.starts_with("@@")) return {{line, "class:diff.hunk"}};
  }
  if (const auto match = numbered.match(line)) {
    return {{fmt::format("{:>4} ", match->view(1)), "class:out.lineno"}, {match->str(2), "class:out"}};
  }
  return {{line, "class:out"}};
}

// A hunk marker near the top is proof enough; otherwise the tool's name decides, in any case, so
// "EditFile" counts.
bool styles_as_diff(const Block& block, const Strings& lines) {
  for (size_t index = 0; index < std::min<size_t>(lines.size(), 40); ++index)
    if (lines[index].starts_with("@@")) return true;
  const std::string title = to_lower(block.title);
  return contains_any(title, {"edit", "write", "patch", "diff"});
}

Rows tool_rows(const Block& block, int width, bool expanded) {
  const std::string status = or_default(block.status, "done");
  const char* bullet = status == "running" ? "class:tool.running"
                       : status == "error" ? "class:tool.error"
                                           : "class:tool.ok";
  const Strings lines = output_lines(block.body);
  const int count = static_cast<int>(lines.size());
  // Collapsed, a failed tool still shows its first lines, while any other shows its head row
  // alone.
  const int preview = status == "error" ? tool_error_preview_lines : 0;
  const int limit = expanded ? tool_expanded_lines : preview;
  // True when folding hides something. One line of output is enough for a successful tool; a
  // failed one needs more lines than its preview.
  const bool foldable = count > preview;
  Strings meta;
  if (status == "error") meta.push_back("failed");
  if (count > 0) meta.push_back(fmt::format("{}L", count));
  if (block.elapsed && *block.elapsed >= 2.0) meta.push_back(fmt::format("{:.1f}s", *block.elapsed));
  const std::string meta_text = join(meta, " · ");
  const std::string marker = foldable ? (expanded ? "▾" : "▸") : "";
  // Cells left for the argument once the bullet, title, meta text and gaps are taken off. At width
  // 60, a tool titled "bash" that failed with no output has the meta text "failed", which leaves
  // 60 - 2 - 4 - 8 - 2 = 44.
  const int room =
      width - 2 - cells(block.title) - (meta_text.empty() ? 0 : cells(meta_text) + 2) - (marker.empty() ? 0 : 2) - 2;

  Fragments head = {{"● ", bullet}, {block.title, "class:tool.name"}};
  const std::string salient = collapse_spaces(block.salient);
  // With six cells or fewer, a cropped argument would tell the reader little, so it is left out.
  if (!salient.empty() && room > 6) {
    head.push_back({"  ", ""});
    head.push_back({crop(salient, room), "class:tool.arg"});
  }
  if (!meta_text.empty()) {
    head.push_back({"  ", ""});
    head.push_back({meta_text, "class:tool.meta"});
  }
  if (!marker.empty()) {
    head.push_back({"  ", ""});
    head.push_back({marker, "class:tool.toggle"});
  }
  Row head_row = plain_row(styled(merged(std::move(head)), "class:tool.row"), block.key);
  head_row.fill = "class:tool.row";
  // Holds the same key that render_rows and the cache look up in their set of expanded blocks.
  if (foldable) head_row.toggle = block.key;
  if (status == "running") head_row.anim = "tool";
  Rows rows = {std::move(head_row)};

  const bool diff = styles_as_diff(block, lines);
  const Fragments gutter = {{"  │ ", "class:tool.gutter"}};
  const int shown = std::min(limit, count);
  for (int index = 0; index < shown; ++index) {
    for (Fragments& row : wrap(output_line(lines[static_cast<size_t>(index)], diff), width, gutter, gutter, true)) {
      Row made = plain_row(std::move(row), block.key);
      if (foldable) made.toggle = block.key;
      rows.push_back(std::move(made));
    }
  }
  // A limit of zero means a collapsed tool without a preview. Its head already gives the line
  // count, so no extra row is added.
  if (count > shown && limit != 0) {
    Fragments more = gutter;
    more.push_back({fmt::format("… +{} lines", count - shown), "class:muted"});
    Row made = plain_row(std::move(more), block.key);
    if (foldable) made.toggle = block.key;
    rows.push_back(std::move(made));
  }
  return rows;
}

/// A frame around rows: the title in the top edge.
Rows boxed(const Fragments& title, const std::vector<Fragments>& body, int width, const std::string& style) {
  Rows rows;
  if (!title.empty()) {
    Fragments top = {{"╭─ ", style}};
    append(top, title);
    // The corner pieces, the title and the space after it take five cells plus the title. At width
    // 76 with a title of 10 cells, 61 dashes follow: 3 + 10 + 1 + 61 + 1 = 76. A title too long
    // for this gets no dashes, so callers should crop it first.
    top.push_back({" " + repeat("─", static_cast<size_t>(std::max(0, width - 5 - cells(title)))) + "╮", style});
    rows.push_back(plain_row(merged(std::move(top))));
  } else {
    rows.push_back(plain_row({{"╭" + repeat("─", static_cast<size_t>(std::max(0, width - 2))) + "╮", style}}));
  }
  for (const Fragments& line : body) {
    Fragments row = {{"│ ", style}};
    append(row, fit(line, std::max(0, width - 4)));
    row.push_back({" │", style});
    rows.push_back(plain_row(merged(std::move(row))));
  }
  rows.push_back(plain_row({{"╰" + repeat("─", static_cast<size_t>(std::max(0, width - 2))) + "╯", style}}));
  return rows;
}

}  // namespace

// The plain text is taken from the merged fragments, so the two describe the same content.
Row plain_row(Fragments fragments, std::string block) {
  Row row;
  row.fragments = merged(std::move(fragments));
  row.text = plain(row.fragments);
  row.block = std::move(block);
  return row;
}

// Makes control characters visible by shifting them to the Unicode control pictures: escape, 0x1B,
// becomes U+241B. Only "\r\n" pairs count as line ends, so a lone carriage return appears as a
// symbol.
Strings visible_lines(std::string_view text) {
  Strings lines;
  for (const std::string& line : split(replace_all(text, "\r\n", "\n"), "\n")) {
    std::string shown;
    for (size_t at = 0; at < line.size();) {
      const size_t start = at;
      // next_char moves "at" past the character, so the bytes from start to at are the whole
      // character and are copied unchanged.
      const char32_t c = next_char(line, at);
      if (c < 0x20) {
        append_utf8(shown, 0x2400 + c);
      } else if (c == 0x7F) {
        append_utf8(shown, 0x2421);
      } else {
        shown.append(line, start, at - start);
      }
    }
    lines.push_back(std::move(shown));
  }
  return lines;
}

// Builds everything anew from the full list, whose pointers must not be null.
Blocks build_blocks(const std::vector<runtime::UIEventPtr>& events, const std::string& agent_name,
                    const std::string& agent_id) {
  BlockBuilder builder(agent_name, agent_id);
  for (const runtime::UIEventPtr& event : events) builder.add(*event);
  return builder.take();
}

// Only tool blocks react to "expanded". An unknown kind shows its body as a single row without
// wrapping.
Rows render_block(const Block& block, int width, bool expanded) {
  if (block.kind == "user") return user_rows(block, width);
  if (block.kind == "assistant") return assistant_rows(block, width);
  if (block.kind == "tool") return tool_rows(block, width, expanded);
  if (block.kind == "message") return message_rows(block, width);
  if (block.kind == "approval") return approval_rows(block, width);
  if (block.kind == "notice") return notice_rows(block, width);
  return {plain_row({{block.body, ""}}, block.key)};
}

Rows render_rows(const Blocks& blocks, int width, const std::set<std::string>& expanded, bool expand_all) {
  Rows rows;
  for (const Block& block : blocks) {
    if (block.kind == "tool" && block.title == hidden_tool) continue;
    Rows more = render_block(block, width, expand_all || expanded.contains(block.key));
    if (more.empty()) continue;
    // An empty row separates blocks; it is added after the checks above, so skipped blocks leave
    // no double gap.
    if (!rows.empty()) rows.push_back(Row{});
    for (Row& row : more) rows.push_back(std::move(row));
  }
  return rows;
}

// The returned pointers lead into rows owned by this cache, or to the static blank row, and hold
// until the next call, which may rebuild or drop them.
const RowRefs& BlockRowCache::render(const Blocks& blocks, int width, const std::set<std::string>& expanded,
                                     bool expand_all) {
  static const Row blank;
  ++generation_;
  refs_.clear();
  repeated_.clear();
  for (const Block& block : blocks) {
    if (block.kind == "tool" && block.title == hidden_tool) continue;
    const bool unfolded = expand_all || expanded.contains(block.key);
    // Bodies only grow, so their size tells a change apart.
    std::string signature =
        fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", width, unfolded, block.kind, block.status, block.title, block.salient,
                    block.body.size(), block.detail.size(), block.elapsed ? fmt::format("{:.1f}", *block.elapsed) : "");
    // Creates an empty entry for a new key; its generation of 0 forces the first rendering below.
    Entry& entry = entries_[block.key];
    const Rows* rows = &entry.rows;
    if (entry.generation == generation_) {
      // Another block of this pass has the key: its rows are referenced already and must stay.
      rows = &repeated_.emplace_back(render_block(block, width, unfolded));
    } else if (entry.generation == 0 || entry.signature != signature) {
      entry.signature = std::move(signature);
      entry.rows = render_block(block, width, unfolded);
    }
    // Marks the entry as used even if it has no rows, so the clean-up at the end keeps it.
    entry.generation = generation_;
    if (rows->empty()) continue;
    if (!refs_.empty()) refs_.push_back(&blank);
    for (const Row& row : *rows) refs_.push_back(&row);
  }
  // Drops the rows of blocks not met in this pass. None of them is referenced by refs_, which was
  // filled from this pass alone.
  std::erase_if(entries_, [this](const auto& item) { return item.second.generation != generation_; });
  return refs_;
}

// The separator keeps neighbouring fields apart, so "ab" and "c" don't read the same as "a" and
// "bc". Availability has three values: yes, no and "-" for unknown.
std::string Profile::signature() const {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", id, name,
                     role_label, title, description, model, model_source,
                     model_available ? (*model_available ? "1" : "0") : "-", checking, deployed, deployment, tools,
                     task, join(tags, ","));
}

std::vector<ProfileField> profile_fields(const Profile& profile) {
  Fragments model = {{or_default(profile.model, "backend default"), "class:profile.value"}};
  // An unknown availability equals neither true nor false, so at most one of these notes is added.
  // "checking…" appears only while the answer is unknown.
  if (profile.model_available == true) model.push_back({"  ✓ available", "class:done"});
  if (profile.model_available == false) model.push_back({"  ⚠ not offered by backend", "class:error"});
  if (!profile.model_available && profile.checking) model.push_back({"  checking…", "class:muted"});
  if (!profile.model_source.empty() && !profile.model.empty())
    model.push_back({fmt::format("  ({})", profile.model_source), "class:muted"});
  std::vector<ProfileField> fields = {
      {"model", model},
      {"deploy",
       {{profile.deployed ? "● " : "○ ", profile.deployed ? "class:deploy.on" : "class:deploy.off"},
        {profile.deployment, "class:profile.value"}}},
  };
  if (!profile.tools.empty()) fields.push_back({"tools", {{profile.tools, "class:profile.value"}}});
  return fields;
}

Rows profile_rows(const Profile& profile, int width) {
  // The card is between 24 and 76 cells wide: 100 gives 76, 50 gives 50, and 10 still gives 24.
  // The frame takes four of them, so 76 leaves 72 for text.
  const int box = std::max(24, std::min(width, 76));
  const int inner = box - 4;
  std::vector<Fragments> body;
  const auto add = [&](std::vector<Fragments> rows) {
    for (Fragments& row : rows) body.push_back(std::move(row));
  };
  if (!profile.title.empty()) add(wrap({{profile.title, "class:profile.title"}}, inner));
  if (!profile.description.empty()) add(wrap({{profile.description, "class:profile.text"}}, inner));
  body.emplace_back();
  // Labels are padded to eight cells and continued lines are indented by eight, so values form one
  // column.
  for (const ProfileField& field : profile_fields(profile))
    add(wrap(field.value, inner, {{pad_cells(field.label, 8), "class:profile.label"}}, {{std::string(8, ' '), ""}}));
  // Cropping the name keeps part of the top edge for the role label: a box of 76 allows 52 cells,
  // and the smallest box allows four.
  Fragments title = {{crop(or_default(profile.name, "agent"), std::max(4, box - 24)), "class:profile.name"}};
  if (!profile.role_label.empty()) title.push_back({" · " + profile.role_label, "class:muted"});
  return boxed(title, body, box, "class:profile.border");
}

}  // namespace qorvane::ui::agents_view
