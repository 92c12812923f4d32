#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tui/application.hpp"
#include "workflow/draw/canvas.hpp"

/// Full-screen viewers of laid-out workflows: a viewport over the drawing, one selection that the keys, the
/// edges and the mouse move, and an inspector of the selected node. Statuses set here are a preview and are
/// written nowhere.
namespace qorvane::workflow::viewers {

using StatusMap = std::map<std::string, std::string>;

/// The shell of every viewer; a kind of drawing supplies its header, inspector, status row and relayout.
class GraphViewer {
 public:
  /// Without statements the view is never laid out again.
  GraphViewer(std::string path, draw::GraphView view, StatusMap status, Json statements,
              std::optional<tui::Tty> tty = {});
  GraphViewer(const GraphViewer&) = delete;
  GraphViewer& operator=(const GraphViewer&) = delete;
  virtual ~GraphViewer();

  /// Shows it until a closing key or the end of the input.
  void run();
  /// Selects a node of the view and scrolls it into sight; anything else does nothing.
  void select(const std::string& id);

  tui::Application& app() { return *app_; }
  const std::string& selected() const { return selected_; }
  const StatusMap& status() const { return status_; }

 protected:
  virtual void rebuild();
  /// The header and the status row as items, of which a narrow screen leaves out whole ones from the right.
  virtual std::vector<tui::Text> header() const;
  virtual std::vector<tui::Text> inspector() const;
  virtual std::vector<tui::Text> status_line() const;

  /// Takes a new layout: keeps the selection in it and in sight, and styles its rows once for all frames.
  void repair_selection();
  /// "  <done>/<entries> done" for a non-empty status map.
  std::string progress() const;
  /// The header row: the viewer's title, the file, its counts and the progress.
  std::vector<tui::Text> title_row(std::string_view title) const;
  /// The status row of `keys` (the first without its " · "), the help or the key line.
  std::vector<tui::Text> key_row(const Strings& keys) const;
  /// The inspector's heading, then the selection's label and how it is named.
  std::vector<tui::Text> inspector_head(std::string_view label, std::string name) const;
  /// "IN" and "OUT", each with a line a declared parameter of `io`.
  void add_parameters(std::vector<tui::Text>& lines, const Json& io) const;
  /// The selection's edges among `all` (keyed by element).
  std::vector<Json> selected_edges(const std::map<std::string, std::vector<Json>>& all) const;

  std::string path_;
  draw::GraphView view_;
  StatusMap status_;
  Json statements_;
  std::string selected_;
  int scroll_top_ = 0;
  int scroll_left_ = 0;
  bool reveal_ = true;  ///< the next frame scrolls the selected box into sight
  bool show_help_ = false;
  int visible_ = 4;

 private:
  void bind_keys();
  int position() const;
  void move(int delta);
  void follow(bool down);
  void scroll(int delta);
  /// Sideways by a quarter of the room the drawing has.
  void pan(int direction);
  void cycle_status();
  void close();
  void draw(const tui::Canvas& canvas);
  /// The widest row of the drawing without its trailing blanks, in cells.
  int drawing_width() const;
  void draw_canvas(const tui::Canvas& canvas);
  /// A row of the drawing from `scroll_left_`, with a mark at a side past which it goes on.
  tui::Text visible_row(int row, int columns, bool highlighted) const;
  void draw_scrollbar(const tui::Canvas& canvas) const;
  void on_mouse(const tui::Mouse& mouse);
  int canvas_height() const;

  std::unique_ptr<tui::Application> app_;
  std::vector<std::vector<std::pair<std::string, std::string>>> styled_;
  int inspector_width_ = 38;  ///< as the last frame drew it
  int drawing_columns_ = 60;  ///< the drawing's room in the last frame
};

/// A file a viewer can show: read, parsed and checked (`check` may also rewrite the tree, and gives its errors).
/// Nothing, with the reason printed as "<label>: …", when it cannot be shown.
std::optional<Json> load_for_view(const std::string& path, std::string_view label,
                                  const std::function<Json(std::string_view)>& parse,
                                  const std::function<Strings(Json&)>& check);

/// Reads, splices, validates and lays out a `.zrn` file and shows it. False, with the reason printed, when it
/// cannot be shown.
bool open_viewer(const std::string& path, const StatusMap& status = {}, std::optional<tui::Tty> tty = {});

}  // namespace qorvane::workflow::viewers
