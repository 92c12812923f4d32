/*
 * Shows a ZRN graph full screen as a drawing with a selectable node, an inspector beside it and a
 * status per node. open_viewer loads and checks the file, builds the drawing and runs a
 * GraphViewer until it closes. Keys and mouse change the selection, the scroll offsets and the
 * statuses, and draw turns that state into the next screen. Drawing also writes state back: it
 * sets the visible size that paging, panning and selecting rely on, and brings the offsets within
 * range. A changed status rebuilds the whole view from the statements, after which the selection
 * and the cached rows must be renewed.
 */
#include "workflow/viewers/graph_viewer.hpp"

#include <unistd.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tui/console.hpp"
#include "ui/viewer_kit.hpp"
#include "workflow/draw/metro.hpp"
#include "workflow/zrn/grammar.hpp"

namespace qorvane::workflow::viewers {
namespace {

using tui::Text;

// The full width of the inspector. The crops to 34 cells elsewhere are fixed and do not follow a
// narrowed width.
constexpr int inspector_columns = 38;
constexpr int min_inspector_columns = 20;
constexpr int min_drawing_columns = 16;  // what is left of the drawing beside a whole inspector
constexpr int wheel_rows = 3;
// A step meant to overshoot; move and scroll clamp it to the first or last place.
constexpr int far = 1'000'000;
// Stands in for the distance to a neighbour that node_order does not list, so that a listed one
// fewer than 99 places away is preferred.
constexpr int unordered_distance = 99;
// The order in which cycle_status steps. Its modulus is written as 5 there and has to change with
// the length of this list.
constexpr std::array<std::string_view, 5> status_cycle = {"pending", "running", "done", "failed", "paused"};

std::string cls(std::string_view name) { return "class:" + std::string(name); }

// Accepts a style with or without the prefix, so it is never added twice; an empty style stays
// empty.
std::string as_class(const std::string& style) {
  if (style.empty() || style.starts_with("class:")) return style;
  return cls(style);
}

// The two leading spaces are part of the line and count toward the width at which add_parameters
// crops it.
std::string param_line(const Json& param) {
  std::string line = "  " + param["name"].str();
  if (!param["type"].str().empty()) line += ": " + param["type"].str();
  const std::string value = param["source"].str().empty() ? param["default"].text() : param["source"].str();
  if (!value.empty()) line += " = " + value;
  return line;
}

// Joins the entries with spaces and puts a list in brackets with each item quoted: the key on with
// the items a and b gives on=['a', 'b'].
std::string policy_text(const Json& policy) {
  Strings entries;
  for (const auto& [key, value] : policy.members()) {
    if (value.is_array()) {
      Strings items;
      for (const Json& item : value.items()) items.push_back("'" + item.text() + "'");
      entries.push_back(key + "=[" + join(items, ", ") + "]");
    } else {
      entries.push_back(key + "=" + value.text());
    }
  }
  return join(entries, " ");
}

void print_error(const std::string& message) { tui::console().print_text(message); }

}  // namespace

// The drawing callback and the key handlers capture this, so the viewer must stay at one address
// while app_ exists.
GraphViewer::GraphViewer(std::string path, draw::GraphView view, StatusMap status, Json statements,
                         std::optional<tui::Tty> tty)
    : path_(std::move(path)), view_(std::move(view)), status_(std::move(status)), statements_(std::move(statements)) {
  // With no nodes the selection stays empty, which follow, cycle_status and inspector each test
  // for.
  if (!view_.node_order.empty()) selected_ = view_.node_order.front();
  styled_ = view_.canvas.styled_rows();
  const tui::Size size = tui::terminal_size(tty ? tty->output : STDOUT_FILENO, {100, 30});
  // A first value for keys that arrive before anything is drawn; draw computes it again from the
  // real screen. The fallback of 30 rows gives 27.
  visible_ = std::max(4, size.rows - 3);
  app_ = std::make_unique<tui::Application>(tui::AppOptions{.full_screen = true,
                                                            .mouse = tui::MouseMode::buttons,
                                                            .styles = tui::StyleSheet(ui::viewer_style_table()),
                                                            .tty = tty},
                                            [this](const tui::Canvas& canvas) { draw(canvas); });
  bind_keys();
}

GraphViewer::~GraphViewer() = default;

void GraphViewer::run() {
  try {
    app_->run();
  } catch (const Interrupted&) {  // NOLINT(bugprone-empty-catch): an interrupt closes the viewer, as a closing key does
  }
}

void GraphViewer::close() { app_->exit(); }

// Ties keys to actions. The guards are asked when a key comes, not now, so the two escape bindings
// never apply together: one closes the help, the other the viewer. The arrow, paging and tab keys
// have no guard and work while the help shows.
void GraphViewer::bind_keys() {
  tui::KeyBindings& keys = app_->keys();
  const auto plain = [this] { return !show_help_; };
  const auto helping = [this] { return show_help_; };
  keys.bind("q", [this] { close(); }, plain);
  keys.bind("escape", [this] { close(); }, plain);
  keys.bind("escape", [this] { show_help_ = false; }, helping);
  keys.bind("down", [this] { move(1); });
  keys.bind("up", [this] { move(-1); });
  keys.bind("j", [this] { move(1); }, plain);
  keys.bind("k", [this] { move(-1); }, plain);
  keys.bind("right", [this] { follow(true); });
  keys.bind("l", [this] { follow(true); }, plain);
  keys.bind("left", [this] { follow(false); });
  keys.bind("h", [this] { follow(false); }, plain);
  keys.bind("pageup", [this] { scroll(-visible_); });
  keys.bind("pagedown", [this] { scroll(visible_); });
  // Home and end move only the view, while g and G move the selection and let the view follow.
  keys.bind("home", [this] { scroll_top_ = 0; });
  keys.bind("end", [this] { scroll(far); });
  keys.bind("g", [this] { move(-far); });
  keys.bind("G", [this] { move(far); });
  keys.bind("?", [this] { show_help_ = true; });
  keys.bind("tab", [this] { cycle_status(); });
  // Sideways: the arrow keys follow edges, so the drawing pans on these.
  keys.bind_each({"<", "shift+left"}, [this] { pan(-1); });
  keys.bind_each({">", "shift+right"}, [this] { pan(1); });
  keys.bind_each({"ctrl+c", "ctrl+d"}, [this] { close(); });
}

// A selection that is not in the order counts as the first place, so a move still has somewhere to
// start from.
int GraphViewer::position() const {
  const auto& order = view_.node_order;
  const auto at = std::ranges::find(order, selected_);
  return at == order.end() ? 0 : static_cast<int>(at - order.begin());
}

void GraphViewer::move(int delta) {
  const auto& order = view_.node_order;
  if (order.empty()) return;
  // The sum is clamped to the order, so a step never wraps around: from place 3 of 5 nodes, a step
  // of far ends at place 4.
  const long target = std::clamp<long>(static_cast<long>(position()) + delta, 0, static_cast<long>(order.size()) - 1);
  select(order[static_cast<size_t>(target)]);
}

// Goes along an edge to the neighbour closest in node_order; between equally close ones the first
// edge wins. From place 4 with neighbours at 1 and 6 the distances are 3 and 2, so 6 is chosen.
void GraphViewer::follow(bool down) {
  if (selected_.empty()) return;
  const auto& edges_by_node = down ? view_.out_edges : view_.in_edges;
  const auto found = edges_by_node.find(selected_);
  // Without an edge in that direction the key acts as a plain step through the order.
  if (found == edges_by_node.end() || found->second.empty()) return move(down ? 1 : -1);
  const auto& order = view_.node_order;
  const int here = position();
  std::string best;
  int best_distance = INT32_MAX;
  for (const Json& edge : found->second) {
    const std::string far_end = edge[down ? "to" : "from"].str();
    const auto at = std::ranges::find(order, far_end);
    const int distance = at == order.end() ? unordered_distance : std::abs(static_cast<int>(at - order.begin()) - here);
    if (distance < best_distance) {
      best_distance = distance;
      best = far_end;
    }
  }
  select(best);
}

// Shifts by a quarter of the drawing's width, at least 4 columns: 20 for a width of 80. The offset
// may leave the range here; draw_canvas clamps it.
void GraphViewer::pan(int direction) {
  scroll_left_ += direction * std::max(4, drawing_columns_ / 4);
  // Otherwise a pending reveal would pull the view back to the selected box on the next draw.
  reveal_ = false;
}

// Ignores an empty or unknown id, so selected_ is only set to a node of the view. The row is
// scrolled into sight at once, the columns on the next draw, through reveal_.
void GraphViewer::select(const std::string& id) {
  if (id.empty() || !view_.nodes_by_id.contains(id)) return;
  selected_ = id;
  reveal_ = true;
  const auto row = view_.node_rows.find(id);
  const int r = row == view_.node_rows.end() ? 0 : row->second;
  if (r < scroll_top_) scroll_top_ = r;
  // Puts the row last in sight: row 25 with 20 visible rows and the top at 0 moves the top to 6.
  if (r >= scroll_top_ + visible_) scroll_top_ = r - visible_ + 1;
}

// At least 1, since a canvas without rows would otherwise give the scrollbar a height of zero.
int GraphViewer::canvas_height() const { return std::max(1, view_.canvas.height()); }

// Leaves the selection where it is, even out of sight. The top stops where the last row is at the
// bottom, or at 0 when everything fits.
void GraphViewer::scroll(int delta) {
  const int limit = std::max(0, canvas_height() - visible_);
  scroll_top_ = static_cast<int>(std::clamp<long>(static_cast<long>(scroll_top_) + delta, 0, limit));
}

void GraphViewer::cycle_status() {
  if (selected_.empty()) return;
  // A node without a status counts as pending, so the first press makes it running.
  const std::string now = status_.contains(selected_) ? status_[selected_] : "pending";
  const auto at = std::ranges::find(status_cycle, now);
  // After paused comes pending again, index (4 + 1) % 5 = 0. A status outside the cycle also
  // restarts at pending.
  status_[selected_] =
      at == status_cycle.end() ? "pending" : std::string(status_cycle[(at - status_cycle.begin() + 1) % 5]);
  rebuild();
}

// Colours and counts are part of the built view, so a new status needs a new view. Without
// statements there is nothing to build from, and only the status map has changed.
void GraphViewer::rebuild() {
  if (statements_.is_null()) return;
  view_ = draw::build_view(draw::graph_from_statements(statements_, status_));
  repair_selection();
}

// Has to follow each replacement of view_, since styled_ still holds rows of the former canvas. A
// selection that is gone falls back to the first node, and select then brings it into sight.
void GraphViewer::repair_selection() {
  styled_ = view_.canvas.styled_rows();
  if (!view_.nodes_by_id.contains(selected_)) selected_ = view_.node_order.empty() ? "" : view_.node_order.front();
  select(selected_);
}

// Counts the entries of the status map, not the nodes of the graph: three entries with one done
// give "1/3 done" whatever the number of nodes.
std::string GraphViewer::progress() const {
  if (status_.empty()) return "";
  const auto done = std::ranges::count_if(status_, [](const auto& entry) { return entry.second == "done"; });
  return fmt::format("  {}/{} done", done, status_.size());
}

std::vector<Text> GraphViewer::title_row(std::string_view title) const {
  return {Text("  " + std::string(title), cls("header")), Text("  " + path_, cls("header.path")),
          Text("  " + view_.counts + progress(), cls("dim"))};
}

std::vector<Text> GraphViewer::key_row(const Strings& keys) const {
  std::vector<Text> items;
  const std::string style = cls(show_help_ ? "help" : "statusbar");
  for (const std::string& key : keys) items.emplace_back((items.empty() ? "  " : " · ") + key, style);
  return items;
}

std::vector<Text> GraphViewer::inspector_head(std::string_view label, std::string name) const {
  std::vector<Text> lines;
  lines.emplace_back("  INSPECTOR", cls("inspector.title"));
  // The rule is two cells shorter than the inspector and at most 30 long: 30 for a width of 38, 18
  // for a width of 20. The lower bound keeps a hidden inspector from giving a negative length.
  lines.emplace_back("  " + repeat("─", std::clamp(inspector_width_ - 2, 0, 30)), cls("dim"));
  lines.emplace_back("  " + std::string(label), cls("inspector.label"));
  lines.emplace_back("  " + std::move(name), cls("nid"));
  return lines;
}

void GraphViewer::add_parameters(std::vector<Text>& lines, const Json& io) const {
  for (const std::string_view kind : {"in", "out"}) {
    const Json& params = io[kind];
    if (params.empty()) continue;
    lines.emplace_back(kind == "in" ? "  IN" : "  OUT", cls("inspector.label"));
    for (const Json& param : params.items()) {
      lines.emplace_back(ui::crop_cells(param_line(param), 34), cls("inspector.value"));
    }
  }
}

// Returns a copy, empty when the node has no edges that way, so callers need not tell a missing
// entry from an empty one.
std::vector<Json> GraphViewer::selected_edges(const std::map<std::string, std::vector<Json>>& all) const {
  const auto found = all.find(selected_);
  return found == all.end() ? std::vector<Json>() : found->second;
}

std::vector<Text> GraphViewer::header() const { return title_row("ZRN GRAPH"); }

// Composes the inspector's lines anew for each draw. A section appears only when the node has
// something for it, and without a usable selection a single hint takes the place of them all.
std::vector<Text> GraphViewer::inspector() const {
  const Json* node = selected_.empty() ? nullptr : view_.node(selected_);
  if (!node) return {Text("  Select a node", cls("dim"))};
  const std::string label = cls("inspector.label");
  const std::string value = cls("inspector.value");
  std::vector<Text> lines = inspector_head("NODE", "#" + selected_ + "#");
  if ((*node)["manual"].as_bool()) lines.emplace_back("  manual gate - run pauses here", cls("border.manual"));
  if (!(*node)["file"].str().empty()) {
    lines.emplace_back("  FILE", label);
    lines.emplace_back("  " + (*node)["file"].str(), value);
  }
  add_parameters(lines, (*node)["io"]);
  if (const Json& policy = (*node)["policy"]; policy.is_object() && !policy.empty()) {
    lines.emplace_back("  POLICY", label);
    lines.emplace_back("  " + ui::crop_cells(policy_text(policy), 32), value);
  }
  if (const auto incoming = selected_edges(view_.in_edges); !incoming.empty()) {
    lines.emplace_back("  IN", label);
    for (const Json& edge : incoming) {
      // An edge without a label shows a bare arrow. The crop to 34 cells and the indent of 2 make
      // 36, which fits the full width of 38.
      const std::string text = "#" + edge["from"].str() + "# " + or_default(draw::edge_label(edge), "->");
      lines.emplace_back("  " + ui::crop_cells(text, 34), cls("dim"));
    }
  }
  if (const auto outgoing = selected_edges(view_.out_edges); !outgoing.empty()) {
    lines.emplace_back("  OUT", label);
    for (const Json& edge : outgoing) {
      const std::string text = or_default(draw::edge_label(edge), "->") + " #" + edge["to"].str() + "#";
      lines.emplace_back("  " + ui::crop_cells(text, 34), cls("flow.label"));
    }
  }
  return lines;
}

std::vector<Text> GraphViewer::status_line() const {
  if (show_help_) {
    return key_row(
        {"↑↓/jk select", "←→/hl follow edge", "PgUp/PgDn scroll", "</> pan", "Tab cycle status", "Esc close"});
  }
  return key_row({"↑↓/jk select", "←→/hl follow edge", "PgUp/PgDn scroll", "</> pan", "q quit", "? help",
                  fmt::format("{} nodes", view_.node_order.size())});
}

// Lays out header, body and status line. The inspector's width and visible_ are settled before the
// panes are drawn, because draw_canvas, the scrollbar and inspector_head read them.
void GraphViewer::draw(const tui::Canvas& screen) {
  const tui::Canvas root = screen.filled(cls("root"));
  const auto rows = root.split_rows({{.cells = 1}, {.weight = 1}, {.cells = 1}});
  rows[0].put({0, 0}, ui::fit_whole(header(), screen.width()));
  // The inspector keeps its width and the drawing pans beside it; only a very narrow screen narrows it.
  const int room = screen.width() - 3 - min_drawing_columns;
  // The 3 taken off the room is the scrollbar's 2 columns and the border's 1. A screen of 80
  // leaves 61 and gives the full 38; 50 leaves 31 and gives 31; 35 leaves 16, below the minimum,
  // and hides the inspector.
  inspector_width_ = room >= inspector_columns ? inspector_columns : room >= min_inspector_columns ? room : 0;
  const auto columns = rows[1].split_columns(
      {{.weight = 1}, {.cells = 2}, {.cells = inspector_width_ > 0 ? 1 : 0}, {.cells = inspector_width_}});
  visible_ = std::max(4, screen.height() - 3);
  draw_canvas(columns[0]);
  columns[0].on_mouse([this](const tui::Mouse& mouse) { on_mouse(mouse); });
  draw_scrollbar(columns[1]);
  if (inspector_width_ > 0) {
    for (int y = 0; y < columns[2].height(); ++y) columns[2].put({0, y}, "│", cls("border"));
    int y = 0;
    for (const Text& line : inspector()) {
      // Lines beyond the pane's height are left out; the inspector does not scroll.
      if (y >= columns[3].height()) break;
      y = columns[3].write(y, line, true);
    }
  }
  rows[2].filled(cls("statusbar")).put({0, 0}, ui::fit_whole(status_line(), screen.width()));
}

// The width up to the last drawn cell, which limits panning. A row's pieces are joined before
// trimming because its trailing blanks may span several of them.
int GraphViewer::drawing_width() const {
  int widest = 0;
  for (const auto& row : styled_) {
    std::string text;
    for (const auto& [piece, style] : row) text += piece;
    widest = std::max(widest, cell_width(trim_right(text)));
  }
  return widest;
}

void GraphViewer::draw_canvas(const tui::Canvas& canvas) {
  const int count = static_cast<int>(styled_.size());
  // The canvas may have become shorter, or the screen taller, since the offset was set.
  scroll_top_ = std::clamp(scroll_top_, 0, std::max(0, count - visible_));
  drawing_columns_ = canvas.width();
  // An empty range: no row lies between -1 and -2, so nothing is highlighted when the selection
  // has no box.
  int first = -1, last = -2;
  if (const auto rect = view_.node_rects.find(selected_); rect != view_.node_rects.end()) {
    first = rect->second.top;
    last = rect->second.top + rect->second.height - 1;
    if (reveal_) {  // the selected box into sight, its left edge first when it is wider than the room
      const draw::Rect& box = rect->second;
      // A box at column 90 with width 20 in a room of 80 moves the offset from 0 to 30, so its
      // right edge just shows.
      if (box.left + box.width > scroll_left_ + drawing_columns_)
        scroll_left_ = box.left + box.width - drawing_columns_;
      if (box.left < scroll_left_ || box.width > drawing_columns_) scroll_left_ = box.left;
      // The reveal happens once per selection; left on, it would undo each later pan.
      reveal_ = false;
    }
  }
  // Comes after the reveal, so both that and panning are bounded: a drawing of 100 columns in a
  // room of 80 allows at most 20.
  scroll_left_ = std::clamp(scroll_left_, 0, std::max(0, drawing_width() - drawing_columns_));
  for (int y = 0; y < visible_ && scroll_top_ + y < count; ++y) {
    const int row = scroll_top_ + y;
    canvas.put({0, y}, visible_row(row, drawing_columns_, row >= first && row <= last));
  }
}

namespace {

/// What a row's cell is part of: an edge's line or label, or anything else drawn.
bool is_edge_style(const std::string& style) {
  // Matches by prefix, so "flow.label" counts as well. The names are tested as the canvas gives
  // them, before as_class puts a prefix on.
  return style.starts_with("flow") || style.starts_with("loop") || style.starts_with("side");
}

}  // namespace

Text GraphViewer::visible_row(int row, int columns, bool highlighted) const {
  // The row's cells and their styles, one code point a cell.
  std::u32string cells;
  // Points into styled_ instead of copying a string per cell. The pointers serve only within this
  // call, during which styled_ does not change.
  std::vector<const std::string*> styles;
  for (const auto& [text, style] : styled_[static_cast<size_t>(row)]) {
    const std::u32string piece = to_utf32(text);
    cells += piece;
    styles.insert(styles.end(), piece.size(), &style);
  }
  const int size = static_cast<int>(cells.size());
  // Takes any index, so the searches below may run past either end of the row.
  const auto drawn = [&](int at) { return at >= 0 && at < size && cells[static_cast<size_t>(at)] != U' '; };
  const auto any_drawn = [&](int from, int to) {
    for (int at = std::max(0, from); at < std::min(size, to); ++at) {
      if (drawn(at)) return true;
    }
    return false;
  };
  // Where the drawing goes on past a side, that side's cell holds a mark in the style of what goes on: an
  // edge's colour when an edge leaves there, so that no edge leaves the sight unseen.
  const int left = scroll_left_;
  const int right = scroll_left_ + columns;
  const bool more_left = left > 0 && any_drawn(0, left);
  // In a single column there is room for one mark only, and it is left to the left side.
  const bool more_right = columns > 1 && any_drawn(right, size);
  // An edge at the border, else the nearest thing drawn beyond it.
  const auto mark_style = [&](int border, int step) {
    // Looks at three cells: the last one in sight and the first two beyond it. For a right border
    // at 80 these are 79, 80 and 81.
    for (int at = border - step; at != border + 2 * step; at += step) {
      if (drawn(at) && is_edge_style(*styles[static_cast<size_t>(at)])) return *styles[static_cast<size_t>(at)];
    }
    for (int at = border; at >= 0 && at < size; at += step) {
      if (drawn(at)) return *styles[static_cast<size_t>(at)];
    }
    return std::string("dim");
  };
  Text line;
  for (int x = 0; x < columns && left + x < size; ++x) {
    const int at = left + x;
    std::string style = as_class(*styles[static_cast<size_t>(at)]);
    std::u32string cell(1, cells[static_cast<size_t>(at)]);
    if (more_left && x == 0) {
      cell = U"‹";
      style = as_class(mark_style(left - 1, -1));
    } else if (more_right && x == columns - 1) {
      cell = U"›";
      style = as_class(mark_style(right, 1));
    }
    // The highlight replaces the style of a mark too, but the mark's character stays.
    line.add(to_utf8(cell), highlighted ? cls("selected") : style);
  }
  return line;
}

void GraphViewer::draw_scrollbar(const tui::Canvas& canvas) const {
  const int height = canvas_height();
  const int visible = std::max(1, visible_);
  if (height <= visible) {
    for (int y = 0; y < visible; ++y) canvas.put({0, y}, "  ", cls("scrollbar.rail"));
    return;
  }
  // The thumb takes the share of the rail that is in sight, at least one row. With 100 rows, 20
  // visible and the top at 40, it is 4 long and starts at 40 * 16 / 80 = 8; at the last top, 80,
  // it starts at 16 and touches the end.
  const int thumb = std::max(1, visible * visible / height);
  const int thumb_top = scroll_top_ * (visible - thumb) / std::max(1, height - visible);
  for (int y = 0; y < visible; ++y)
    canvas.put({0, y}, y >= thumb_top && y < thumb_top + thumb ? "█" : "│", cls("scrollbar.thumb"));
}

void GraphViewer::on_mouse(const tui::Mouse& mouse) {
  if (mouse.action == tui::Mouse::Action::wheel_up) return scroll(-wheel_rows);
  if (mouse.action == tui::Mouse::Action::wheel_down) return scroll(wheel_rows);
  // A click selects when the button is let go, so the press before it does nothing.
  if (mouse.action != tui::Mouse::Action::release) return;
  // Adding the scroll offsets turns a cell of the pane into a cell of the whole drawing; a click
  // that hits nothing keeps the selection.
  if (const auto hit = view_.canvas.hit_at(scroll_top_ + mouse.y, scroll_left_ + mouse.x)) select(*hit);
}

// Reads, parses and checks a file, stopping at the first stage that fails with a message that
// starts with label. check gets the tree by reference and may rewrite it, and the caller receives
// it as check left it.
std::optional<Json> load_for_view(const std::string& path, std::string_view label,
                                  const std::function<Json(std::string_view)>& parse,
                                  const std::function<Strings(Json&)>& check) {
  std::string source;
  try {
    source = read_bytes(path);
  } catch (const Error& error) {
    print_error(fmt::format("{}: cannot read '{}': {}", label, path, error.what()));
    return std::nullopt;
  }
  Json tree;
  try {
    tree = parse(source);
  } catch (const Error& error) {
    print_error(fmt::format("{}: parse error - {}", label, error.what()));
    return std::nullopt;
  }
  if (const Strings errors = check(tree); !errors.empty()) {
    print_error(fmt::format("{}: validation errors:\n{}", label, join(errors, "\n")));
    return std::nullopt;
  }
  return tree;
}

// Returns false once a message was printed and nothing was shown, and true after the viewer has
// closed.
bool open_viewer(const std::string& path, const StatusMap& status, std::optional<tui::Tty> tty) {
  const std::optional<Json> statements = load_for_view(path, "zrn view", zrn::parse, [&path](Json& statements) {
    zrn::Resolved spliced = zrn::resolve_includes(
        statements, path, [](const std::string& file) { return is_file(file) ? read_text(file) : std::nullopt; });
    // The spliced statements replace the parsed ones, so validation, drawing and later rebuilds
    // all see the included content. Validation is skipped when splicing reported errors, and those
    // are shown instead.
    statements = std::move(spliced.statements);
    return spliced.errors.empty() ? zrn::validate(statements) : spliced.errors;
  });
  if (!statements) return false;
  draw::GraphView view = draw::build_view(draw::graph_from_statements(*statements, status));
  if (view.node_order.empty()) {
    print_error("zrn view: graph has no nodes");
    return false;
  }
  // The statements go along with the finished view because a status change builds the view from
  // them again.
  GraphViewer(path, std::move(view), status, *statements, tty).run();
  return true;
}

}  // namespace qorvane::workflow::viewers
