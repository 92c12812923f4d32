#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

/// What a stored run of either language shows of its progress: the status of each node rebuilt from
/// its events, a one-line strip, and a Gantt chart of when each node ran. The node of an event is its
/// payload's `node`, or failing that its `stepId`.
namespace qorvane::workflow::draw {

struct RunStatus {
  Strings order;
  std::map<std::string, std::string> status;
  std::map<std::string, double> duration;  ///< seconds, for the nodes that started
  std::string overall;
};

struct Span {
  std::string id;
  std::optional<double> start, end;
  std::string status;
};

RunStatus status_from_run(const Json& run, const Strings& node_order = {});
std::string render_mini(const RunStatus& status, int width = 80);
std::string mini_from_run(const Json& run, const Strings& node_order = {}, int width = 80);

/// Node ids of a ZRN source in declaration order, found by scanning its text.
Strings node_order_from_source(std::string_view source);

std::vector<Span> timeline_from_run(const Json& run, const Strings& node_order = {});
std::string render_gantt(const std::vector<Span>& timeline, int width = 100, int label_width = 0);
std::string gantt_from_run(const Json& run, const Strings& node_order = {}, int width = 100);

/// "3.2s", "12s", "1m22s", "2h05m"; empty for none.
std::string duration_text(std::optional<double> seconds);

}  // namespace qorvane::workflow::draw
