/*
 * Drives one browser page with debugging-protocol commands: it loads documents, runs scripts,
 * finds frames of other origins, takes pictures and sends mouse and key input. Page commands go to
 * the session's current target, while frame work names the target that holds the frame. The waits
 * read state kept by the session and clear its change event before each reading, so that a change
 * in between still wakes them. The frames that `foreign_frames` returns carry the context and
 * owner chain that `evaluate_in` and `frame_origin` need later.
 */
#include "web/browser/page.hpp"

#include <set>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "web/browser/session.hpp"

namespace qorvane::web {
namespace {

// The longest single sleep of a waiting loop. Each loop reads its state again after it, even when
// no event came.
constexpr Seconds wait_slice = 5s;

// Maps a caller's word to the protocol's event name, whose spelling must match exactly. Anything
// but the two words tested, a misspelt one included, means DOMContentLoaded.
std::string lifecycle_name(std::string_view wait_until) {
  if (wait_until == "load") return "load";
  if (wait_until == "networkidle") return "networkIdle";
  return "DOMContentLoaded";
}

// A script that throws still gets a successful protocol answer, with the exception inside it, so
// `CdpConnection::call` alone does not report it.
Json value_of(const Json& answer) {
  if (const Json& details = answer["exceptionDetails"]; details.is_object()) {
    throw BrowserError(details["exception"]["description"].str_or(details["text"].str_or("the script failed")));
  }
  return answer["result"]["value"];
}

/// The walk of the frames of other origins, through the frame tree of each target and into the frames that run
/// apart, each in a target of its own.
class ForeignWalk {
 public:
  struct Apart {
    std::string session;  ///< of the target it runs in
    std::string through;  ///< the connection it was attached through
  };

  // Keeps references to the page, the connection and `cancel`, so the walk must not outlive them.
  // Its time starts running here, through `deadline_`.
  ForeignWalk(Page& page, CdpConnection& cdp, std::string page_session, std::map<std::string, Apart> apart,
              const std::optional<Event>& cancel)
      : page_(page), cdp_(cdp), page_session_(std::move(page_session)), apart_(std::move(apart)), cancel_(cancel) {}

  /// Reads the target whose connection is `session`, whose own frame is of `depth` and has its element reached by
  /// `owners` (none for the page).
  void target(const std::string& session, size_t depth, const std::vector<FrameOwner>& owners) {
    const Json tree = call("Page.getFrameTree", Json::object(), session)["frameTree"];
    tree_below(session, tree, tree["frame"]["securityOrigin"].str(), depth, owners);
    // The frames of another site run apart, each attached through the target whose document holds it. One that the
    // browser attached by itself is the target's when its element is found here.
    for (const auto& [id, frame] : apart_) {
      // A frame is claimed before it is entered, so no frame run apart is read twice, even when
      // several targets could pass for its holder.
      if (claimed_.contains(id)) continue;
      // A frame attached through a known session belongs to that session alone. Only for an
      // unknown one is the browser asked, which costs a round trip for each target tried.
      const bool here = frame.through == session || (!is_known(frame.through) && holds(session, id));
      if (!here) continue;
      claimed_.insert(id);
      // Owners run from the innermost outwards. For a frame B inside a frame A of the page, both
      // run apart, the list is B in A's session, then A in the page's session.
      std::vector<FrameOwner> inner{{id, session}};
      inner.insert(inner.end(), owners.begin(), owners.end());
      // The tree of this target has no address for the frame, so `add` gets an empty one and
      // relies on what the frame itself reports. When reading its inner frames fails, the frame
      // itself stays in the list.
      if (add(id, "", frame.session, depth + 1, inner))
        best_effort("read the frames of a frame", [&] { target(frame.session, depth + 1, inner); });
    }
  }

  std::vector<ForeignFrame> frames;
  // Counts the frames turned away by a bound. Frames nested in one of those are never visited and
  // so not counted.
  size_t left_out = 0;

 private:
  /// The frames in one target's tree: one of another origin than the frame around it is read, and so are those of
  /// other origins inside it. Each is measured in the target, whose own frame `owners` reach.
  void tree_below(const std::string& session, const Json& tree, const std::string& origin, size_t depth,
                  const std::vector<FrameOwner>& owners) {
    for (const Json& child : tree["childFrames"].items()) {
      const Json& frame = child["frame"];
      const std::string id = frame["id"].str();
      const std::string own_origin = frame["securityOrigin"].str();
      if (apart_.contains(id)) continue;  // its own target says what it holds
      // The comparison is with the frame directly around, not with the page. In a page of origin a
      // holding b, which holds a again, both inner frames are added. A frame of its parent's
      // origin is not added and does not deepen the count, but its children are still looked at.
      if (own_origin == origin) {
        tree_below(session, child, origin, depth, owners);
        continue;
      }
      std::vector<FrameOwner> inner{{id, session}};
      inner.insert(inner.end(), owners.begin(), owners.end());
      // The children get `owners`, not `inner`: they are drawn in the same target, and a box
      // measured there already counts from that target's own corner. Adding this frame's offset as
      // well would count it twice.
      if (add(id, frame["url"].str() + frame["urlFragment"].str(), session, depth + 1, std::move(inner)))
        tree_below(session, child, own_origin, depth + 1, owners);
    }
  }

  /// Makes a world of our own in the frame; false when it is past the bounds or has gone.
  bool add(const std::string& id, const std::string& url, const std::string& session, size_t depth,
           std::vector<FrameOwner> owners) {
    if (depth > deepest_foreign_frame || frames.size() >= most_foreign_frames || deadline_.expired()) {
      ++left_out;
      return false;
    }
    try {
      // An isolated world shares the document with the page's scripts but not their global
      // variables, so neither side disturbs the other. The context ends when the frame loads
      // another document.
      const Json world =
          call("Page.createIsolatedWorld", Json::object({{"frameId", id}, {"worldName", "qorvane-snapshot"}}), session);
      ForeignFrame frame{.frame_id = id,
                         .session = session,
                         .context = world["executionContextId"].as_int(),
                         .url = url,
                         .owners = std::move(owners)};
      // This also proves that the new context answers: if it throws, the frame is not listed.
      frame.url = or_default(page_.evaluate_in(frame, "location.href", within(10s)).str(), url);  // where it is now
      frames.push_back(std::move(frame));
      return true;
    } catch (const Error&) {
      return false;  // a frame that went away has nothing to read
    }
  }

  bool is_known(const std::string& session) const {
    return session == page_session_ ||
           std::ranges::any_of(apart_, [&](const auto& each) { return each.second.session == session; });
  }

  // The browser answers with an error when the frame's element is not in that target, so the
  // success of the call is the test.
  bool holds(const std::string& session, const std::string& frame_id) {
    return best_effort("find the owner of a frame",
                       [&] { call("DOM.getFrameOwner", Json::object({{"frameId", frame_id}}), session); });
  }

  // Cuts a timeout to what is left of the whole walk: with 4 s left, 10 s becomes 4 s. The floor
  // of 0.1 s keeps the timeout positive once the time is up.
  Seconds within(Seconds most) const { return std::max<Seconds>(std::min(most, deadline_.remaining()), 0.1s); }

  Json call(const std::string& method, const Json& params, const std::string& session) {
    return cdp_.call(method, params, session, within(10s), cancel_);
  }

  Page& page_;
  CdpConnection& cdp_;
  std::string page_session_;
  std::map<std::string, Apart> apart_;  ///< by frame id
  const std::optional<Event>& cancel_;
  std::set<std::string> claimed_;
  const Deadline deadline_{foreign_frames_time};
};

}  // namespace

// The current target is looked up for every command, so a later call follows the session to
// another page.
Json Page::call(const std::string& method, const Json& params, Seconds timeout) {
  return session_.cdp_->call(method, params, session_.current_page().session, timeout, cancel);
}

// A promise is awaited within `timeout`, and its result comes back by value, so the expression
// must yield something that can be written as JSON.
Json Page::evaluate(const std::string& expression, Seconds timeout) {
  return value_of(
      call("Runtime.evaluate",
           Json::object(
               {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}}),
           timeout));
}

// Works on a copy of the session's frame targets, so a frame attached during the walk is not seen.
// `left_out` may be null.
std::vector<ForeignFrame> Page::foreign_frames(size_t* left_out) {
  const std::string own = session_.current_page().session;
  std::map<std::string, ForeignWalk::Apart> apart;
  for (const auto& [id, frame] : session_.frame_targets_.get())
    apart.emplace(id, ForeignWalk::Apart{frame.session, frame.parent});
  ForeignWalk walk(*this, *session_.cdp_, own, std::move(apart), cancel);
  walk.target(own, 0, {});
  if (left_out) *left_out = walk.left_out;
  return std::move(walk.frames);
}

// A context id has meaning only in its own target, hence the frame's session rather than the
// page's.
Json Page::evaluate_in(const ForeignFrame& frame, const std::string& expression, Seconds timeout) {
  return value_of(session_.cdp_->call("Runtime.evaluate",
                                      Json::object({{"expression", expression},
                                                    {"contextId", frame.context},
                                                    {"returnByValue", true},
                                                    {"awaitPromise", true},
                                                    {"userGesture", true}}),
                                      frame.session, timeout, cancel));
}

// Sums the offsets of the owners. If A's content begins at (100, 50) in the page and B's at (20,
// 30) in A, the result for B is (120, 80). Without owners it is (0, 0).
std::pair<double, double> Page::frame_origin(const ForeignFrame& frame) {
  // From the page inwards: each frame run apart is scrolled into view and measured in the target that holds it.
  double x = 0;
  double y = 0;
  for (auto owner = frame.owners.rbegin(); owner != frame.owners.rend(); ++owner) {
    const auto in_target = [&](const std::string& method, const Json& params) {
      return session_.cdp_->call(method, params, owner->session, 30s, cancel);
    };
    const int64_t element =
        in_target("DOM.getFrameOwner", Json::object({{"frameId", owner->frame_id}}))["backendNodeId"].as_int();
    // Must come before the measuring, because scrolling moves the box.
    best_effort("scroll a frame into view",
                [&] { in_target("DOM.scrollIntoViewIfNeeded", Json::object({{"backendNodeId", element}})); });
    // The content box is a list of corner coordinates, and its first two numbers are the first
    // corner, inside border and padding.
    const Json content = in_target("DOM.getBoxModel", Json::object({{"backendNodeId", element}}))["model"]["content"];
    x += content[0].as_double();
    y += content[1].as_double();
  }
  // A scroll reaches the browser's picture of where each frame lies, by which it sends a click on, only with the next
  // frame drawn in each target that scrolled.
  for (const FrameOwner& owner : frame.owners) {
    // The first callback runs just before a frame is drawn and the second before the next one, so
    // by then one frame has passed. A target that is not being drawn may never call back, hence
    // the short limit.
    best_effort("wait for a frame to be drawn", [&] {
      session_.cdp_->call("Runtime.evaluate",
                          Json::object({{"expression",
                                         "new Promise(r => requestAnimationFrame(() => "
                                         "requestAnimationFrame(r)))"},
                                        {"awaitPromise", true}}),
                          owner.session, 2s, cancel);
    });
  }
  return {x, y};
}

void Page::pause(Seconds duration) {
  if (duration <= 0s) return;
  if (cancel && cancel->wait_for(duration)) throw Interrupted{};
  if (!cancel) std::this_thread::sleep_for(duration);
}

void Page::await_document(const std::string& loader, const std::string& wait_until, Seconds timeout) {
  const std::string wanted = lifecycle_name(wait_until);
  const Deadline deadline(timeout);
  while (true) {
    // Clearing after the reading instead could wipe out an event that arrived in between, and the
    // loop would sleep a whole slice for nothing.
    session_.lifecycle_changed_.clear();
    {
      const auto lifecycle = session_.lifecycle_.lock();
      // Events count only for the wanted loader, so those of the previous document cannot end the
      // wait. An empty loader accepts whichever document is there.
      if ((loader.empty() || lifecycle->loader == loader) && lifecycle->events.contains(wanted)) return;
    }
    // Checked after the state, so a page already there succeeds even with a timeout of zero.
    if (deadline.expired()) {
      throw TimeoutError(fmt::format("the page did not reach '{}' within {:.0f} s", wait_until, timeout.count()));
    }
    const Seconds slice = std::min(wait_slice, deadline.remaining());
    const Event wake = cancel ? Event::any_of({session_.lifecycle_changed_, *cancel}) : session_.lifecycle_changed_;
    wake.wait_for(slice);
    if (cancel && cancel->is_set()) throw Interrupted{};
  }
}

// Bound to the document present at the call: if another replaces it, the wait runs out and the
// answer is false. Only a timeout becomes false; other errors pass through.
bool Page::reached(const std::string& wait_until, Seconds timeout) {
  const std::string loader = session_.lifecycle_.lock()->loader;
  try {
    await_document(loader, wait_until, timeout);
    return true;
  } catch (const TimeoutError&) {
    return false;
  }
}

bool Page::wait_for_network_idle(Seconds quiet, Seconds timeout) {
  const Deadline deadline(timeout);
  while (!deadline.expired()) {
    session_.network_changed_.clear();
    bool idle = false;
    {
      std::lock_guard lock(session_.captures_mutex_);
      idle = session_.captures_.requests.empty();
    }
    // With nothing in flight the sleep is the quiet spell itself; otherwise it is just a wait for
    // the next change.
    const Seconds slice = std::min(idle ? quiet : wait_slice, deadline.remaining());
    const Event wake = cancel ? Event::any_of({session_.network_changed_, *cancel}) : session_.network_changed_;
    const bool changed = wake.wait_for(slice);
    if (cancel && cancel->is_set()) throw Interrupted{};
    // A sleep cut short by the deadline proves nothing: with `quiet` at 2 s and 0.5 s left, the
    // result is false.
    if (idle && !changed && slice >= quiet) return true;
  }
  return false;
}

int Page::document_status() const { return session_.document_status_; }

// Settled means that the markup is the same before and after a quiet spell of the network. Each
// difference starts another spell, so at least one is always waited for.
bool Page::wait_until_settled(Seconds quiet, Seconds timeout) {
  const Deadline deadline(timeout);
  std::string before = evaluate("document.documentElement ? document.documentElement.outerHTML : ''").str();
  while (!deadline.expired()) {
    if (!wait_for_network_idle(quiet, deadline.remaining())) return false;
    std::string now = evaluate("document.documentElement ? document.documentElement.outerHTML : ''").str();
    if (now == before) return true;
    before = std::move(now);
  }
  return false;
}

void Page::navigate(const std::string& url, const std::string& wait_until, Seconds timeout) {
  // Cleared before the command, so that a refusal found after a failure is not left over from an
  // earlier navigation.
  session_.last_refusal_.set({});
  session_.document_status_ = 0;
  const Json answer = call("Page.navigate", Json::object({{"url", url}}), timeout);
  if (const std::string error = answer["errorText"].str(); !error.empty()) {
    if (const std::string refused = session_.last_refusal_.get(); !refused.empty()) {
      throw BrowserError("refused: " + refused);
    }
    throw BrowserError(fmt::format("cannot open {}: {}", url, error));
  }
  // A move within the same document, such as to a fragment, has no loader id and nothing to wait
  // for.
  if (answer.has("loaderId")) await_document(answer["loaderId"].str(), wait_until, timeout);
}

void Page::history(int step, Seconds timeout) {
  const Json history = call("Page.getNavigationHistory");
  const int64_t target = history["currentIndex"].as_int() + step;
  if (target < 0 || target >= int64_t(history["entries"].size())) {
    throw BrowserError(step < 0 ? "there is no page to go back to" : "there is no page to go forward to");
  }
  // Must be read before the command, or a fast new document would be taken for the old one.
  std::string before = session_.lifecycle_.lock()->loader;
  call("Page.navigateToHistoryEntry", Json::object({{"entryId", history["entries"][target]["id"]}}));
  const Deadline deadline(timeout);
  while (session_.lifecycle_.lock()->loader == before && !deadline.expired()) {
    session_.lifecycle_changed_.clear();
    if (session_.lifecycle_.lock()->loader != before) break;
    const Event wake = cancel ? Event::any_of({session_.lifecycle_changed_, *cancel}) : session_.lifecycle_changed_;
    wake.wait_for(std::min(wait_slice, deadline.remaining()));
    if (cancel && cancel->is_set()) throw Interrupted{};
    // A page kept in the back-forward cache comes back without a new document.
    if (evaluate("location.href").str() == history["entries"][target]["url"].str()) return;
  }
  const std::string loader = session_.lifecycle_.lock()->loader;
  if (loader != before) await_document(loader, "domcontentloaded", deadline.remaining());
}

std::string Page::url() { return evaluate("location.href").str(); }
std::string Page::title() { return evaluate("document.title").str(); }

void Page::screenshot(const Path& path, bool full_page) {
  Json params = Json::object({{"format", "png"}});
  if (full_page) {
    const Json metrics = call("Page.getLayoutMetrics");
    // The CSS size is preferred because the clip is given in CSS pixels.
    const Json& size = metrics["cssContentSize"].is_object() ? metrics["cssContentSize"] : metrics["contentSize"];
    params.set("captureBeyondViewport", true)
        .set("clip",
             Json::object({{"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}}));
  }
  const auto png = base64_decode(call("Page.captureScreenshot", params, 60s)["data"].str());
  // Decoding comes before any folder or file is touched, so a bad answer leaves an existing
  // picture as it was.
  if (!png) throw BrowserError("the browser sent a picture that cannot be read");
  make_dirs(path.parent_path());
  write_atomic(path, *png);
}

// The point counts from the corner of the page's viewport; one inside a frame run apart needs
// `frame_origin` added first. The move comes first so that the page sees the pointer arrive before
// the press.
void Page::click_at(double x, double y) {
  const auto mouse = [&](const char* type, int count) {
    call("Input.dispatchMouseEvent",
         Json::object({{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", count}}));
  };
  call("Input.dispatchMouseEvent", Json::object({{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
  mouse("mousePressed", 1);
  mouse("mouseReleased", 1);
}

void Page::press(const std::string& chord) {
  struct Named {
    std::string_view key;
    std::string_view code;
    int key_code;
    std::string_view text;
  };
  static constexpr Named named[] = {
      {"Enter", "Enter", 13, "\r"},
      {"Tab", "Tab", 9, ""},
      {"Escape", "Escape", 27, ""},
      {"Backspace", "Backspace", 8, ""},
      {"Delete", "Delete", 46, ""},
      {"ArrowUp", "ArrowUp", 38, ""},
      {"ArrowDown", "ArrowDown", 40, ""},
      {"ArrowLeft", "ArrowLeft", 37, ""},
      {"ArrowRight", "ArrowRight", 39, ""},
      {"Home", "Home", 36, ""},
      {"End", "End", 35, ""},
      {"PageUp", "PageUp", 33, ""},
      {"PageDown", "PageDown", 34, ""},
      {"Space", "Space", 32, " "},
      {" ", "Space", 32, " "},
  };
  Strings parts = split(chord, "+");
  // Here the last plus is the key, not a separator: "ctrl++" becomes "ctrl" and "+".
  if (chord.ends_with("++")) parts = {chord.substr(0, chord.size() - 2), "+"};
  std::string key = parts.empty() ? chord : parts.back();
  // The protocol's bit mask: "ctrl+shift+a" gives 2 | 8 = 10.
  int modifiers = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string modifier = to_lower(parts[i]);
    if (modifier == "alt")
      modifiers |= 1;
    else if (modifier == "control" || modifier == "ctrl")
      modifiers |= 2;
    else if (modifier == "meta" || modifier == "cmd" || modifier == "command")
      modifiers |= 4;
    else if (modifier == "shift")
      modifiers |= 8;
    else
      throw BrowserError("unknown modifier '" + parts[i] + "'");
  }
  Json event = Json::object({{"modifiers", modifiers}});
  const auto match =
      std::ranges::find_if(named, [&](const Named& each) { return to_lower(each.key) == to_lower(key); });
  if (match != std::end(named)) {
    event.set("key", match->key).set("code", match->code).set("windowsVirtualKeyCode", match->key_code);
    // Text goes along only with no modifier or Shift alone. Shift+Enter has 8 & ~8 = 0 and keeps
    // its text; Ctrl+Enter leaves 2 and acts as a shortcut.
    if (!match->text.empty() && (modifiers & ~8) == 0) event.set("text", match->text);
  } else if (char_count(key) == 1) {
    // A character of several bytes leaves `c` at zero and so gets no key code; its text alone
    // carries it.
    const char c = key.size() == 1 ? key[0] : '\0';
    const bool letter = std::isalpha(static_cast<unsigned char>(c));
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "shift+a" sends key "A", code "KeyA" and key code 65. Shift changes letters only, so
    // "shift+1" still sends "1".
    event.set("key", (modifiers & 8) && letter ? std::string(1, upper) : key);
    if (letter) event.set("code", std::string("Key") + upper);
    if (c) event.set("windowsVirtualKeyCode", letter ? std::toupper(c) : int(c));
    if ((modifiers & ~8) == 0) event.set("text", event["key"].str());
  } else {
    throw BrowserError("unknown key '" + key + "'");
  }
  Json down = event;
  // A "keyDown" with text also types the character, while "rawKeyDown" only reports the key.
  down.set("type", event.has("text") ? "keyDown" : "rawKeyDown");
  call("Input.dispatchKeyEvent", down);
  Json up = event;
  up.erase("text");
  up.set("type", "keyUp");
  call("Input.dispatchKeyEvent", up);
}

// Inserts text without key events, so a page that listens for keys needs `press`. With a delay, a
// cancel between characters leaves the text partly entered.
void Page::insert_text(const std::string& text, int delay_ms) {
  if (delay_ms <= 0) {
    call("Input.insertText", Json::object({{"text", text}}));
    return;
  }
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    // Moves `at` past one whole character, so none is cut apart: "né" goes from 0 to 1 to 3.
    next_char(text, at);
    call("Input.insertText", Json::object({{"text", text.substr(start, at - start)}}));
    pause(std::chrono::duration<double>(delay_ms / 1000.0));
  }
}

}  // namespace qorvane::web
