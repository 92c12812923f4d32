#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

/// Text drawings of workflows: a grid of one code point a cell with a style tag beside each cell
/// ("class:<name>", resolved by whoever shows it), hit regions for a pointer, and the plain text form.
namespace qorvane::workflow::draw {

class Canvas {
 public:
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }

  /// Writes from the column rightwards into cells that hold a space; never writes a space. A line
  /// feed takes its cell and writes nothing. What falls outside is clipped.
  void put(int row, int column, std::string_view text, std::string_view style = {});
  /// The same, overwriting every cell it reaches, spaces included.
  void put_force(int row, int column, std::string_view text, std::string_view style = {});
  void hit(int row, int first, int last, std::string id);
  /// The node of the first region of the row that holds the column.
  std::optional<std::string> hit_at(int row, int column) const;
  char32_t at(int row, int column) const;

  /// Each row with its trailing spaces removed.
  Strings lines() const;
  /// Each row as runs of equal style, covering the full width.
  std::vector<std::vector<std::pair<std::string, std::string>>> styled_rows() const;

 private:
  struct Region {
    int first, last;
    std::string id;
  };
  void write(int row, int column, std::string_view text, std::string_view style, bool force);

  int width_, height_;
  std::vector<std::u32string> cells_;
  std::vector<std::vector<std::string>> styles_;
  std::vector<std::vector<Region>> hits_;
};

struct Rect {
  int top, left, width, height;
};

/// A laid-out graph or tree, the shape that one kind of viewer shows.
struct GraphView {
  Canvas canvas{78, 1};
  std::map<std::string, int> node_rows;  ///< node to the row of its middle line
  Strings mainline;
  std::string counts;
  std::optional<std::string> schedule;
  std::map<std::string, Rect> node_rects;
  Strings node_order;
  std::map<std::string, std::vector<Json>> in_edges, out_edges;
  std::map<std::string, Json> nodes_by_id;

  const Json* node(const std::string& id) const;
};

/// Run statuses: "pending", "running", "done", "failed", "paused"; anything else reads as pending.
std::string_view status_icon(std::string_view status);
std::string status_style(std::string_view status);
/// The fill of a Gantt bar; "·" for an unknown status.
std::string_view gantt_fill(std::string_view status);

/// Blanks collapsed and trimmed; longer than `width` code points, cut with "…".
std::string truncate(std::string_view text, int width);

/// The title and its rule, the counts and schedule lines, then the canvas without trailing blank lines.
std::string render_body(const GraphView& view, std::string_view title = {});

}  // namespace qorvane::workflow::draw
