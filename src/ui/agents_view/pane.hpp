#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/clock.hpp"
#include "ui/agents_view/controller.hpp"

namespace qorvane::ui::agents_view {

/// What the view keeps for each agent while it is open.
struct AgentsModeController::Pane {
  int target = 0;    ///< rows between the pane's bottom and the newest row
  double drawn = 0;  ///< the drawn offset, eased toward the target
  std::optional<int> last_total;
  int unseen = 0;
  bool follow = true;
  std::set<std::string> expanded;
  bool relayout = false;  ///< the next change in the number of rows is no new output
  bool status_tail = false;
  bool raw = false;
  std::string cache_key;
  Rows own_rows;  ///< the card, the empty state or the raw lines
  RowRefs rows;   ///< all of them, in order
  BlockRowCache blocks;
  uint64_t read_seq = 0;
  std::string draft;
  std::optional<TimePoint> work_since;
};

std::string status_glyph(std::string_view status);
std::string status_style(std::string_view status);
std::string format_tokens(int64_t count);

}  // namespace qorvane::ui::agents_view
