#pragma once

#include "workflow/draw/canvas.hpp"

/// The lane view of a ZRT tree: agents as nested boxes, task lines as status lines, parallel blocks
/// side by side. Elements carry the runner's step ids ("0", "1.0", ...), so a run's status maps onto it.
namespace qorvane::workflow::draw {

struct TreeInput {
  Json steps = Json::array();  ///< the ZRT grammar's top-level nodes
  std::map<std::string, std::string> status;
};

GraphView build_lane_view(const TreeInput& tree);
std::string render_lane_plain(const TreeInput& tree, std::string_view title = {});

}  // namespace qorvane::workflow::draw
