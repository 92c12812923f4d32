/*
 * Turns a run's stored JSON into two text charts, a one-line strip and a Gantt chart. Both begin
 * by building a Replay, which walks the events and then fills gaps from the history, the current
 * node and the pending pause. status_from_run and timeline_from_run put its result in node order,
 * the caller's ids first and then those that only the run knows. render_mini and render_gantt lay
 * that out as text without looking at the run again, so they also work on values built by hand.
 */
#include "workflow/draw/run_chart.hpp"

#include <cmath>
#include <set>

#include "base/utf8.hpp"
#include "workflow/chars.hpp"
#include "workflow/draw/canvas.hpp"

namespace qorvane::workflow::draw {
namespace {

/// The walk over a run's events, history, current node and pause that both charts share.
struct Replay {
  std::map<std::string, std::string> status;
  Strings status_order;  ///< in the order each node's status was first set
  // A node's first start and its latest end, in the unit of the events' createdAt. A node that
  // runs twice, at 5 to 8 and at 20 to 24, is thus one stretch from 5 to 24.
  std::map<std::string, double> start, end;
  Strings start_order;
  std::optional<double> latest;

  void set_status(const std::string& id, std::string value) {
    if (!status.contains(id)) status_order.push_back(id);
    status[id] = std::move(value);
  }

  explicit Replay(const Json& run) {
    std::map<std::string, double> paused_at, after_pause;
    Strings awaiting;  // paused nodes whose next event is still to come
    for (const Json& event : run["events"].items()) {
      const Json& at = event["createdAt"];
      // An event without a numeric time is skipped whole, so it sets no status either.
      if (!at.is_number()) continue;
      const double t = at.as_double();
      // The maximum rather than the last value, so events stored out of order cannot move it back.
      latest = latest ? std::max(*latest, t) : t;
      // Done before the event's node is looked at: an event that names no node still marks the
      // time by which a pause was over.
      for (const std::string& id : awaiting) after_pause[id] = t;
      awaiting.clear();
      const Json& payload = event["payload"];
      const Json& node = !payload["node"].is_null() ? payload["node"] : payload["stepId"];
      if (node.is_null() || (node.is_string() && node.str().empty())) continue;
      const std::string id = node.text();
      const std::string& type = event["type"].str();
      if (type == "node_started" || type == "step_started") {
        set_status(id, "running");
        if (!start.contains(id)) {
          start[id] = t;
          start_order.push_back(id);
        }
      } else if (type == "node_completed" || type == "step_completed") {
        set_status(id, "done");
        end[id] = t;
      } else if (type == "node_failed" || type == "step_failed") {
        set_status(id, "failed");
        end[id] = t;
      } else if (type == "workflow_paused") {
        set_status(id, "paused");
        paused_at[id] = t;
        // The node may have paused before. The time noted after that earlier pause, perhaps by
        // this very event a few lines up, must not pass for the end of the new one.
        after_pause.erase(id);
        awaiting.push_back(id);
      }
    }
    // Pauses are settled first, while "paused" can come only from an event. History and current
    // node then fill in only ids that have no status yet, so events win over them. The pending
    // interrupt goes last and overrides whatever stands, as the run is waiting there.
    passed_gates(run, paused_at, after_pause);
    for (const Json& id : run["history"].items()) {
      if (!status.contains(id.text())) set_status(id.text(), "done");
    }
    const Json& current = run["currentNode"];
    if (!current.is_null() && !current.text().empty() && !status.contains(current.text())) {
      set_status(current.text(), run["status"].str() == "failed" ? "failed" : "running");
    }
    const Json& paused = run["pendingInterrupt"]["node"];
    if (!paused.is_null() && !paused.text().empty()) set_status(paused.text(), "paused");
  }

  /// A manual node that was resumed gets no event of its own: the run's history names it, and it ended
  /// when the resume's checkpoint was taken, or failing that at the next event after its pause.
  void passed_gates(const Json& run, const std::map<std::string, double>& paused_at,
                    const std::map<std::string, double>& after_pause) {
    const std::string pending = run["pendingInterrupt"]["node"].text();
    std::set<std::string> history;
    for (const Json& id : run["history"].items()) history.insert(id.text());
    for (const auto& [id, at] : paused_at) {
      // Three things keep a node paused or leave it alone: a later event gave it another status,
      // it is the pause still pending, or the history does not name it.
      if (status[id] != "paused" || id == pending || !history.contains(id)) continue;
      std::optional<double> resumed;
      for (const Json& checkpoint : run["checkpoints"].items()) {
        const Json& when = checkpoint["createdAt"];
        // Takes the first matching checkpoint not older than the node's last pause; an older one
        // belongs to an earlier pass through the same node.
        if (checkpoint["label"].str() != "interrupt_resumed" || checkpoint["payload"]["node"].text() != id ||
            !when.is_number() || when.as_double() < at)
          continue;
        resumed = when.as_double();
        break;
      }
      if (!resumed && after_pause.contains(id)) resumed = after_pause.at(id);
      status[id] = "done";
      // With a pause at 10, a resume checkpoint at 25 gives an end of 25; without one, a next
      // event at 27 gives 27. The end never falls before the pause.
      end[id] = std::max(at, resumed.value_or(latest.value_or(at)));
    }
  }
};

void add_once(Strings& order, std::set<std::string>& seen, const std::string& id) {
  if (seen.insert(id).second) order.push_back(id);
}

std::string segments(const RunStatus& status, const Strings& ids, bool durations) {
  Strings parts;
  // An id without a recorded status counts as pending, and a pending node shows no duration.
  for (const std::string& id : ids) {
    const auto found = status.status.find(id);
    const std::string st = found == status.status.end() ? "pending" : found->second;
    std::string part = fmt::format("{}{}", status_icon(st), id);
    const auto d = status.duration.find(id);
    if (durations && st != "pending" && d != status.duration.end()) part += " " + duration_text(d->second);
    parts.push_back(std::move(part));
  }
  return join(parts, " ─ ");
}

bool fits(const std::string& line, int width) { return static_cast<int>(char_count(line)) <= width; }

std::string pad(std::string text, int width) {
  const int have = static_cast<int>(char_count(text));
  if (have < width) text += std::string(width - have, ' ');
  return text;
}

std::string cut(const std::string& text, int width) {
  const std::u32string chars = to_utf32(text);
  if (static_cast<int>(chars.size()) <= width) return text;
  // The clamp matters for a negative width, which would turn into a huge length when converted to
  // an unsigned count.
  return to_utf8(std::u32string_view(chars).substr(0, std::max(0, width)));
}

}  // namespace

std::string duration_text(std::optional<double> seconds) {
  if (!seconds) return "";
  const double s = *seconds;
  if (s < 10) return fmt::format("{:.1f}s", s);
  if (s < 60) return fmt::format("{}s", static_cast<int64_t>(std::nearbyint(s)));
  // From a minute on, fractions and smaller units are dropped, not rounded: 82.9 gives "1m22s" and
  // 7500 gives "2h05m".
  const auto whole = static_cast<int64_t>(s);
  if (whole < 3600) return fmt::format("{}m{:02}s", whole / 60, whole % 60);
  return fmt::format("{}h{:02}m", whole / 3600, whole % 3600 / 60);
}

RunStatus status_from_run(const Json& run, const Strings& node_order) {
  const Replay replay(run);
  RunStatus out;
  out.status = replay.status;
  out.overall = run["status"].str();
  std::set<std::string> seen;
  for (const std::string& id : node_order) add_once(out.order, seen, id);
  for (const std::string& id : replay.status_order) add_once(out.order, seen, id);
  for (const auto& [id, started] : replay.start) {
    const auto end = replay.end.find(id);
    // A node with no end is measured up to the latest event, not the present time, so the same
    // stored run always gives the same figure. Started at 100 with a latest event at 130, it shows
    // 30 seconds.
    const double until = end != replay.end.end() ? end->second : replay.latest.value_or(started);
    out.duration[id] = std::max(0.0, until - started);
  }
  return out;
}

// Tries ever shorter forms and returns the first that fits: all nodes with durations, all without,
// then the leading done nodes folded into a count, with and without durations. Three done nodes
// before a running one become "…+3" and that one. If nothing fits, the unfolded rest is truncated,
// without the count.
std::string render_mini(const RunStatus& status, int width) {
  if (status.order.empty()) return "";
  for (const bool durations : {true, false}) {
    std::string line = segments(status, status.order, durations);
    if (fits(line, width)) return line;
  }
  size_t done = 0;
  while (done < status.order.size()) {
    const auto found = status.status.find(status.order[done]);
    if (found == status.status.end() || found->second != "done") break;
    ++done;
  }
  // When every node is done there is no rest to show, so the whole list is kept for the truncation
  // below.
  const Strings rest(status.order.begin() + static_cast<std::ptrdiff_t>(done < status.order.size() ? done : 0),
                     status.order.end());
  if (done > 0 && done < status.order.size()) {
    for (const bool durations : {true, false}) {
      std::string line = fmt::format("…+{} {}", done, segments(status, rest, durations));
      if (fits(line, width)) return line;
    }
  }
  return truncate(segments(status, rest, false), width);
}

std::string mini_from_run(const Json& run, const Strings& node_order, int width) {
  return render_mini(status_from_run(run, node_order), width);
}

Strings node_order_from_source(std::string_view source) {
  const Chars text = to_utf32(source);
  const CharsView s(text);
  Strings order;
  std::set<std::string> seen;
  // Reads `#name#` at an index and returns the name with the index just past its closing mark. An
  // empty name, or a blank before the closing mark, gives none.
  const auto name_at = [&](size_t at) -> std::optional<std::pair<std::string, size_t>> {
    if (at >= s.size() || s[at] != U'#') return std::nullopt;
    size_t end = at + 1;
    while (end < s.size() && s[end] != U'#' && !is_blank_char(s[end])) ++end;
    if (end == at + 1 || end >= s.size() || s[end] != U'#') return std::nullopt;
    return std::pair{utf8(s.substr(at + 1, end - at - 1)), end + 1};
  };
  const auto skip = [&](size_t at) {
    while (at < s.size() && is_blank_char(s[at])) ++at;
    return at;
  };
  // Declarations go first: a parenthesis whose content ends in ".zrt", followed by a name. Nodes
  // that appear only in edges come after them, in the order of the second scan.
  for (size_t open = s.find(U'('); open != CharsView::npos; open = s.find(U'(', open + 1)) {
    const size_t close = s.find(U')', open + 1);
    if (close == CharsView::npos) break;
    if (!s.substr(open + 1, close - open - 1).ends_with(U".zrt")) continue;
    if (const auto name = name_at(skip(close + 1))) add_once(order, seen, name->first);
  }
  // Moves on by one mark, not past the whole edge, so that in `#a# -> #b# -> #c#` the target b is
  // read again as the source of the next edge.
  for (size_t at = s.find(U'#'); at != CharsView::npos; at = s.find(U'#', at + 1)) {
    const auto from = name_at(at);
    if (!from) continue;
    const size_t arrow = skip(from->second);
    if (!starts_at(s, arrow, U"->") && !starts_at(s, arrow, U"=>")) continue;
    const auto to = name_at(skip(arrow + 2));
    if (!to) continue;
    add_once(order, seen, from->first);
    add_once(order, seen, to->first);
  }
  return order;
}

std::vector<Span> timeline_from_run(const Json& run, const Strings& node_order) {
  const Replay replay(run);
  Strings order;
  std::set<std::string> seen;
  for (const std::string& id : node_order) add_once(order, seen, id);
  for (const std::string& id : replay.start_order) add_once(order, seen, id);
  for (const std::string& id : replay.status_order) add_once(order, seen, id);
  std::vector<Span> spans;
  for (const std::string& id : order) {
    // A node that never started keeps both times empty, and the chart draws it as a dotted row.
    Span span{.id = id};
    const auto st = replay.status.find(id);
    span.status = st == replay.status.end() ? "pending" : st->second;
    if (const auto started = replay.start.find(id); started != replay.start.end()) {
      span.start = started->second;
      if (const auto ended = replay.end.find(id); ended != replay.end.end()) {
        span.end = ended->second;
      } else if (span.status == "running" && replay.latest && *replay.latest >= started->second) {
        span.end = replay.latest;
      } else {
        // A started node that neither ended nor runs gets a span of no length, which still gives
        // it an end.
        span.end = started->second;
      }
    }
    spans.push_back(std::move(span));
  }
  return spans;
}

// Each span that has a start must have an end too, as it is read unchecked; timeline_from_run
// keeps to this. A label_width of 0 means fit to the longest id.
std::string render_gantt(const std::vector<Span>& timeline, int width, int label_width) {
  if (timeline.empty()) return "";
  std::optional<double> t0, t1;
  for (const Span& span : timeline) {
    if (!span.start) continue;
    t0 = t0 ? std::min(*t0, *span.start) : *span.start;
    t1 = t1 ? std::max(*t1, *span.end) : *span.end;
  }
  Strings lines;
  if (!t0) {
    for (const Span& span : timeline) lines.push_back(fmt::format("{} {}", status_icon(span.status), span.id));
    return join(lines, "\n");
  }
  // Keeps the range above zero, as it is divided by below; a run of a single instant is drawn on a
  // scale of one second.
  if (*t1 <= *t0) t1 = *t0 + 1;
  int lw = label_width;
  if (lw == 0) {
    for (const Span& span : timeline) lw = std::max(lw, static_cast<int>(char_count(span.id)) + 2);
  }
  // The bar never has fewer than 12 cells, even if that exceeds the width. The durations after the
  // bars are not counted in the width.
  const int bw = std::max(12, width - lw - 1);
  lines.push_back(fmt::format("{} 0{}{}", pad("node", lw), std::string(bw - 2, ' '), duration_text(*t1 - *t0)));
  for (const Span& span : timeline) {
    std::string bar;
    if (!span.start) {
      bar = repeat("·", bw);
    } else {
      const double range = *t1 - *t0;
      // Times map to cells 0 to bw - 1. With 91 cells over 60 seconds, a node from 15 to 45 gets
      // x0 = 22 and x1 = 67: 22 dots, 46 filled cells, 23 dots. As x1 is at least x0, even an
      // instant fills one cell.
      const int x0 = static_cast<int>((*span.start - *t0) / range * (bw - 1));
      const int x1 = std::max(x0, static_cast<int>((*span.end - *t0) / range * (bw - 1)));
      bar = repeat("·", x0) + repeat(gantt_fill(span.status), x1 - x0 + 1) + repeat("·", std::max(0, bw - x1 - 1));
    }
    const std::string label = pad(cut(fmt::format("{}{}", status_icon(span.status), span.id), lw), lw);
    const std::string duration = span.start ? duration_text(*span.end - *span.start) : "";
    lines.push_back(trim_right(fmt::format("{} {} {}", label, bar, duration)));
  }
  return join(lines, "\n");
}

std::string gantt_from_run(const Json& run, const Strings& node_order, int width) {
  return render_gantt(timeline_from_run(run, node_order), width);
}

}  // namespace qorvane::workflow::draw
