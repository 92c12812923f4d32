#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace qorvane::web {

class BrowserSession;

/// Where a frame's element lies: the frame, and the connection of the target whose document holds its element.
struct FrameOwner {
  std::string frame_id;
  std::string session;
};

/// A frame whose document the page's own scripts cannot read (one of another origin, at any depth), and where
/// scripts run in it.
struct ForeignFrame {
  std::string frame_id;
  std::string session;  ///< the connection of the target the frame lives in
  int64_t context = 0;  ///< a world of our own in the frame
  std::string url;
  /// The frame's element, then that of each frame run apart that it lies in, out to the page: each one's box is
  /// measured in the target that holds it.
  std::vector<FrameOwner> owners;
};

/// What the snapshot reads of frames of other origins, nested at any depth: at most so many, so deep, in so long,
/// so that a page that nests frames without end holds no snapshot.
inline constexpr size_t most_foreign_frames = 32;
inline constexpr size_t deepest_foreign_frame = 8;
inline constexpr Seconds foreign_frames_time = 15s;

/// What a job may do with the page. Only used on the session's worker.
class Page {
 public:
  explicit Page(BrowserSession& session) : session_(session) {}

  Json call(const std::string& method, const Json& params = Json::object(), Seconds timeout = 30s);
  /// The expression's value; a thrown exception is a BrowserError with its text.
  Json evaluate(const std::string& expression, Seconds timeout = 30s);
  /// Waits for "load", "domcontentloaded" or "networkidle" of the next document, in slices that see
  /// the interrupt. Returns false when the time ran out.
  void navigate(const std::string& url, const std::string& wait_until, Seconds timeout);
  /// Waits for "load" or "domcontentloaded" of the current document; false when `timeout` ran out first.
  bool reached(const std::string& wait_until, Seconds timeout);
  /// Waits until no request of the page has run for `quiet`; false when `timeout` ran out first.
  bool wait_for_network_idle(Seconds quiet, Seconds timeout);
  /// Back (-1) or forward (1) in the history.
  void history(int step, Seconds timeout);
  std::string url();
  std::string title();
  /// The HTTP status of the main document's last response; 0 before one came.
  int document_status() const;
  /// Waits until no request of the page has run for `quiet` and its text stayed the same across that
  /// time. False when `timeout` ran out first.
  bool wait_until_settled(Seconds quiet, Seconds timeout);
  /// The frames of the page that its scripts cannot read, at any depth within the bounds above, outer ones first,
  /// each with a world of our own to run scripts in. `left_out` counts those past the bounds.
  std::vector<ForeignFrame> foreign_frames(size_t* left_out = nullptr);
  /// The expression's value in the frame.
  Json evaluate_in(const ForeignFrame& frame, const std::string& expression, Seconds timeout = 30s);
  /// Where the frame's content begins in the page's viewport, once it has been scrolled into view.
  std::pair<double, double> frame_origin(const ForeignFrame& frame);
  /// Writes a PNG of the viewport or the whole page.
  void screenshot(const Path& path, bool full_page);
  void click_at(double x, double y);
  void press(const std::string& chord);
  void insert_text(const std::string& text, int delay_ms);
  /// Waits, unless the call is interrupted first: then throws Interrupted.
  void pause(Seconds duration);

  /// The interrupt of the call that runs the job.
  std::optional<Event> cancel;

 private:
  void await_document(const std::string& loader, const std::string& wait_until, Seconds timeout);

  BrowserSession& session_;
};

}  // namespace qorvane::web
