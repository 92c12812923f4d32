/*
 * Carries out the browser.* tools on shared browser sessions. A typical action checks its
 * arguments, asks the policy through `check_action`, then hands a job to `on_page`, which finds
 * the session, runs the job on its page, turns browser failures into tool errors and adds news of
 * tabs and dialogs. Snapshots number the page's elements and tell the session which frame holds
 * each ref; click, type and select rely on that later. `test_flow` runs the same handlers in
 * sequence on one session and judges their results.
 */
#include <map>
#include <random>
#include <set>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/result_text.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/policy.hpp"
#include "terminal/tools/common.hpp"
#include "tools/catalog/wire.hpp"
#include "tools/files/gate.hpp"
#include "web/address_rule.hpp"
#include "web/browser/page_scripts.hpp"
#include "web/browser/registry.hpp"
#include "web/fetch.hpp"
#include "web/tools/families.hpp"
#include "web/untrusted.hpp"

namespace qorvane::web {
namespace {

using runtime::int_arg;
using runtime::text_arg;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;
namespace scripts = page_scripts;

// Limits only the snapshot added after an action. A longer one is cut, and `format_snapshot` saves
// the whole text to a file.
constexpr int64_t auto_snapshot_chars = 3000;

// Without a newline `find` returns npos, and `substr` then yields the whole text.
std::string first_line_of(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

/// Runs of blank lines become one, and every line loses its trailing blanks.
std::string collapse_blank_lines(std::string_view text) {
  Strings kept;
  for (const std::string& line : split(text, "\n")) {
    std::string trimmed = trim_right(line);
    // A blank line is dropped when it follows another or opens the text. The lines `a`, blank,
    // blank, `b` thus become `a`, blank, `b`.
    if (trimmed.empty() && (kept.empty() || kept.back().empty())) continue;
    kept.push_back(std::move(trimmed));
  }
  return trim(join(kept, "\n"), "\n");
}

// This is the text the user is asked to approve, so a long script is cut to 200 characters.
std::string describe_action(std::string_view action, const std::string& url, const std::string& script) {
  std::string text = fmt::format("browser {}", action);
  if (!url.empty()) text += " " + url;
  if (!script.empty()) text += ": " + first_chars(script, 200);
  return text;
}

// `session` wins over `name` when a call gives both.
std::string session_name(const Json& args) { return text_arg(args, "session", text_arg(args, "name")); }

SessionPtr find_session(const Json& args) {
  const std::string name = session_name(args);
  return name.empty() ? get_default_browser_session() : get_browser_session(name);
}

ToolResult no_session(const Json& args) {
  const std::string name = session_name(args);
  return tool_error(name.empty() ? "no browser session is open: start one with browser.open"
                                 : fmt::format("no browser session is named '{}' (see browser._debug_list)", name));
}

/// The browser policy, which may have the user approve the action. No value: go ahead.
std::optional<ToolResult> check_action(std::string_view action, const std::string& url, const std::string& script,
                                       const ToolCtx& ctx, const std::string& summary = {}) {
  // `summary` goes to the policy alone; the question put to the user is built by `describe_action`
  // from the address and the script.
  const auto decision =
      safety::evaluate_browser_action(action, url, script, {.cwd = ctx.directory(), .agent_id = ctx.agent_id}, summary);
  // A denial is final and comes first: the user is not asked to overrule it.
  if (decision.denied()) return tool_error(decision.reason, {{"status", "policy_denied"}});
  if (!decision.needs_approval()) return std::nullopt;
  // There may be no `deps` at all. A set `ask` therefore also proves that `ctx.deps` can be used
  // below.
  const auto& ask = ctx.deps ? ctx.deps->request_command_approval : nullptr;
  const std::string no_channel = decision.reason + " (approval required but no approval channel available)";
  if (!ask) return tool_error(no_channel);
  if (ask(describe_action(action, url, script), decision.reason)) return std::nullopt;
  // A false answer can also mean that nobody was there to give one. That is reported as a missing
  // channel and does not carry the `user_denied` flag.
  if (ctx.deps->nobody_to_ask()) return tool_error(no_channel);
  return tool_error(fmt::format("the user refused the browser action '{}'", action),
                    {{runtime::result_flag::user_denied, true}});
}

// Either the call or the general setting is enough to allow local addresses.
bool allow_local(const Json& args) { return runtime::flag_arg(args, "allow_local") || local_access_allowed(); }

/// A short pause of a person's pace before a click or a key.
void human_delay(Page& page) {
  const double low = foundation::config_number("browser_action_delay_min");
  // The distribution needs its lower bound not to exceed the upper one. With a minimum of 0.5 and
  // a maximum of 0.2, both become 0.5.
  const double high = std::max(low, foundation::config_number("browser_action_delay_max"));
  // One generator for each thread, seeded at its first use, so calls on different threads share no
  // state.
  static thread_local std::mt19937 random{std::random_device{}()};
  page.pause(Seconds(std::uniform_real_distribution<double>(low, high)(random)));
}

/// The selector of `selector` or `ref`; empty when neither is given.
std::string target_of(const Json& args) {
  // The selector wins when both are given; `frame_of` and `describe_target` keep to the same
  // order, and the three must agree.
  if (const std::string selector = text_arg(args, "selector"); !selector.empty()) return selector;
  const Json& ref = args["ref"];
  // A blank ref counts as none, so the caller answers that it needs a target instead of searching
  // for an empty one.
  if (ref.is_null() || (ref.is_string() && trim(ref.str()).empty())) return {};
  // Refs may come as the snapshot prints them: `[12]` becomes `12`.
  return scripts::ref_selector(trim(ref.text(), " []"));
}

std::string describe_target(const Json& args) {
  return text_arg(args, "selector").empty() ? "ref " + args["ref"].text() : text_arg(args, "selector");
}

/// The frame of another origin that the call's ref lies in, if it lies in one.
std::optional<ForeignFrame> frame_of(BrowserSession& session, const Json& args) {
  // A selector is looked up in the page itself; only a ref can point into a frame of another
  // origin.
  if (!text_arg(args, "selector").empty() || args["ref"].is_null()) return std::nullopt;
  // Trimmed exactly as in `target_of`, so that the frame and the selector are found for the same
  // number.
  return session.frame_of_ref(trim(args["ref"].text(), " []"));
}

/// Runs a script where the element is: in the page, or in the frame that holds it.
Json run_at(Page& page, const std::optional<ForeignFrame>& frame, const std::string& script, Seconds timeout = 30s) {
  return frame ? page.evaluate_in(*frame, script, timeout) : page.evaluate(script, timeout);
}

/// The element's centre in the page's coordinates, scrolled into view.
Json locate(Page& page, const std::optional<ForeignFrame>& frame, const std::string& selector, int64_t timeout_ms,
            const Json& args) {
  // The script gets the wait itself, and the call around it 5 s more, so that the script can
  // report a miss before the call times out: 10,000 ms gives 15 s.
  Json box =
      run_at(page, frame, scripts::locate(selector, timeout_ms), Seconds(static_cast<double>(timeout_ms) / 1000.0 + 5));
  // Thrown rather than returned, since callers use the box at once; `on_page` makes it the tool's
  // error.
  if (!box.is_object()) {
    throw BrowserError(fmt::format("no visible element matches {} (take a new browser.snapshot for fresh refs)",
                                   describe_target(args)));
  }
  // A script in a frame measures from the frame's corner, while clicks use the page's. An element
  // at (10, 20) in a frame at (300, 100) is clicked at (310, 120).
  if (frame) {
    const auto [x, y] = page.frame_origin(*frame);
    box.set("x", box["x"].as_double() + x).set("y", box["y"].as_double() + y);
  }
  return box;
}

/// The snapshot of the page with those of the frames of other origins in it, at any depth, numbered on; the
/// session learns which frame each of their refs lies in.
Json take_snapshot(BrowserSession& session, Page& page) {
  // The page itself is read first, so its own refs start the numbering and the frames carry on
  // from there.
  Json taken = page.evaluate(scripts::snapshot());
  Json refs = taken["refs"];
  Json parts = taken["parts"];
  std::set<std::string> read;
  std::map<std::string, ForeignFrame> in_frames;
  // Handed to `foreign_frames` to fill, then raised below for each frame that time did not allow.
  size_t left_out = 0;
  // One deadline covers all frames together, so that a page with many slow ones cannot hold up the
  // snapshot for each in turn.
  const Deadline reading(foreign_frames_time);
  for (const ForeignFrame& frame : page.foreign_frames(&left_out)) {
    if (reading.expired()) {
      ++left_out;
      continue;
    }
    // If 12 refs are taken, the frame starts at 13; three elements in it become 13 to 15 and are
    // entered in `in_frames` under those numbers.
    const int64_t first = int64_t(refs.size()) + 1;
    Json inner;
    try {
      // A frame gets at most 10 s, or what is left of the deadline, but no less than 0.1 s: with 3
      // s left it gets 3 s, with 0.02 s left it gets 0.1 s.
      inner = page.evaluate_in(frame, scripts::snapshot(first, "frame " + frame.url),
                               std::max<Seconds>(std::min<Seconds>(10s, reading.remaining()), 0.1s));
    } catch (const BrowserError&) {
      // Not counted as left out, because the page no longer shows it.
      continue;  // a frame that went away meanwhile
    } catch (const TimeoutError&) {
      ++left_out;  // a frame whose script never ends
      continue;
    }
    for (const Json& line : inner["refs"].items()) refs.push_back(line);
    // The keys are strings because `frame_of` looks a ref up by its text.
    for (int64_t ref = first; ref < int64_t(refs.size()) + 1; ++ref) in_frames.emplace(std::to_string(ref), frame);
    for (const Json& part : inner["parts"].items()) parts.push_back(part);
    // Must be the same label that was given to the snapshot script above, since the filter below
    // compares it with `where`.
    read.insert("frame " + frame.url);
  }
  // A frame that one snapshot names as another site's and another reads is shown read.
  Json shown = Json::array();
  for (const Json& part : parts.items()) {
    // A part stays unless it is marked foreign and its label was read; without this the text would
    // say of one frame both that it was read and that it was not.
    if (!(part["foreign"].as_bool() && read.contains(part["where"].str()))) shown.push_back(part);
  }
  // Each snapshot hands over its own map, even an empty one, because its numbering starts afresh.
  session.set_frame_refs(std::move(in_frames));
  taken.set("refs", std::move(refs)).set("parts", std::move(shown));
  if (left_out > 0) taken.set("frames_left_out", int64_t(left_out));
  return taken;
}

// `cut` tells the caller whether the text was shortened. A `max_chars` of 0 or less means no
// limit.
std::string format_snapshot(const Json& snapshot, int64_t max_chars, bool& cut) {
  std::string text = fmt::format("URL: {}\nTitle: {}\n", snapshot["url"].str(), snapshot["title"].str());
  const auto refs = snapshot["refs"].strings();
  if (!refs.empty()) text += "Interactive elements:\n" + join(refs, "\n") + "\n";
  text += "Text:\n" + collapse_blank_lines(snapshot["text"].str());
  for (const Json& part : snapshot["parts"].items()) {
    const std::string where = part["where"].str();
    // A foreign part that is still here was not read, so only its place is named. Other parts
    // appear only when some text remains after blank lines are collapsed.
    if (part["foreign"].as_bool()) {
      text += fmt::format("\n[{}: another site's page, which the snapshot does not read]", where);
    } else if (const std::string shown = collapse_blank_lines(part["text"].str()); !shown.empty()) {
      text += fmt::format("\nText in {}:\n{}", where, shown);
    }
  }
  if (const int64_t left = snapshot["frames_left_out"].as_int(); left > 0) {
    text += fmt::format("\n[{} more {} of other sites not read: a snapshot reads at most {}, {} deep, within {} s]",
                        left, left == 1 ? "frame" : "frames", most_foreign_frames, deepest_foreign_frame,
                        int64_t(foreign_frames_time.count()));
  }
  // Measured in characters, not bytes, to match `first_chars` below; a cut by bytes could split a
  // UTF-8 character.
  cut = max_chars > 0 && int64_t(char_count(text)) > max_chars;
  if (!cut) return text;
  // Saved before the cut, so the note can say where the rest is. The note comes on top of
  // `max_chars`, so the returned text is a little longer than the limit.
  const std::string saved = runtime::save_full_output(text);
  return first_chars(text, size_t(max_chars)) +
         fmt::format("\n[snapshot cut at {} characters; the whole snapshot is saved at {}]", max_chars, saved);
}

/// The snapshot after an action, once the action's wait has passed.
ToolResult with_auto_snapshot(ToolResult result, BrowserSession& session, Page& page) {
  // Not passed on: a cut is already announced at the end of the text.
  bool cut = false;
  const Json snapshot = take_snapshot(session, page);
  const std::string shown =
      untrusted_content(snapshot["url"].str(), format_snapshot(snapshot, auto_snapshot_chars, cut));
  result.set("snapshot", shown);
  // The snapshot is joined to the action's own message, since `result` is the text that the model
  // reads.
  result.set("result", result["result"].str() + "\nThe page now:\n" + shown);
  return result;
}

/// The page's title, which the page wrote, marked as its words.
std::string titled(const std::string& url, const std::string& title) {
  return untrusted_content(url, "Title: " + (title.empty() ? std::string("(no title)") : title));
}

/// Names the dialogs that the page opened, and how each was answered, in the text the model reads.
ToolResult with_dialogs(ToolResult result, BrowserSession& session) {
  const Json dialogs = session.take_dialogs();
  if (dialogs.empty()) return result;
  Strings lines;
  for (const Json& dialog : dialogs.items()) {
    const std::string type = dialog["type"].str();
    const std::string kind = type == "alert"          ? "an alert"
                             : type == "confirm"      ? "a confirm dialog"
                             : type == "prompt"       ? "a prompt"
                             : type == "beforeunload" ? "a leave-page question"
                                                      : "a dialog";
    lines.push_back(fmt::format("The page showed {} {}, which was {}.", kind, quote_literal(dialog["message"].str()),
                                dialog["accepted"].as_bool() ? "accepted" : "dismissed"));
  }
  // The messages are the page's words: they reach the model marked as such.
  const std::string named = untrusted_content("the page's dialogs", join(lines, "\n"));
  // A failed call has its message under `error`, and the dialogs must be added there to be read. A
  // result without `ok` is treated as a success.
  const char* key = result["ok"].as_bool(true) ? "result" : "error";
  // A string is taken as it is and null as nothing; other values are dumped as JSON, so that
  // adding the dialogs does not lose them.
  const std::string said = result[key].is_string() ? result[key].str()
                           : result[key].is_null() ? ""
                                                   : result[key].dump();
  result.set(key, said.empty() ? named : said + "\n" + named);
  result.set("dialogs", dialogs);
  return result;
}

/// Names the tabs that the page opened or closed, which the session now shows or left.
ToolResult with_tab_changes(ToolResult result, BrowserSession& session, Page& page) {
  // Needs the live page for its address, so it runs inside the session's job, unlike
  // `with_dialogs`.
  const Json changes = session.take_tab_changes();
  if (changes.empty()) return result;
  Strings lines;
  for (const Json& change : changes.items()) {
    if (change["opened"].as_bool()) {
      // The address is that of the page as it is now, which is why `on_page` waits for the new
      // tab's document first.
      lines.push_back("A new tab opened: " + shown_url(page.url()) +
                      ". It is the session's page now; browser.close closes it and returns to the page before.");
    } else {
      lines.push_back("The tab closed; the session is back at " + shown_url(page.url()) + ".");
    }
  }
  const char* key = result["ok"].as_bool(true) ? "result" : "error";
  const std::string said = result[key].is_string() ? result[key].str() : "";
  const std::string told = tools::rewrite_tool_refs(join(lines, "\n"));
  result.set(key, said.empty() ? told : said + "\n" + told);
  result.set("tabs", changes);
  return result;
}

/// After an action that may open a tab: a tab that opened is waited for until its document has come, so that
/// what the action reports is the new page.
void await_opened_tab(BrowserSession& session, Page& page, int before) {
  // `before` must be read ahead of the action: a tab is noticed only as a difference between the
  // two counts.
  if (session.tabs_opened() == before) return;
  page.reached("domcontentloaded", 10s);
}

/// Runs `job` on the session's page; a browser failure is the tool's error.
template <class Job>
ToolResult on_page(const Json& args, ToolCtx& ctx, Job job) {
  const SessionPtr session = find_session(args);
  if (!session) return no_session(args);
  // An ended browser is reported by name, before a job is started that could not reach it.
  if (!session->is_alive()) return tool_error(fmt::format("the browser of session '{}' has ended", session->name()));
  ToolResult result;
  try {
    result = session->run(
        [&](Page& page) {
          // The order matters: count the tabs, do the job, wait for a new tab, then name the
          // changes. Naming them before the wait could give an address that has not loaded yet.
          const int tabs = session->tabs_opened();
          ToolResult done = job(*session, page);
          await_opened_tab(*session, page, tabs);
          return with_tab_changes(std::move(done), *session, page);
        },
        terminal::abort_event_of(ctx));
  } catch (const BrowserError& error) {
    result = tool_error(error.what(), {{"session", session->name()}});
  } catch (const TimeoutError& error) {
    result = tool_error(error.what(), {{"session", session->name()}});
  }
  // Added after the handlers above, so that a failed action also tells of its dialogs, which may
  // be what held it up.
  return with_dialogs(std::move(result), *session);
}

ToolResult open_session(const Json& args, ToolCtx& ctx) {
  const std::string url = text_arg(args, "url", "about:blank");
  const bool local = allow_local(args);
  // The blank page skips both checks. For other addresses they come before the start, so that a
  // refused address does not launch a browser.
  if (url != "about:blank") {
    if (auto refused = check_action("navigate", url, "", ctx)) return *refused;
    if (const std::string reason = check_url(url, local); !reason.empty()) return tool_error(reason);
  }
  const std::string name = text_arg(args, "name", unused_session_name());
  SessionPtr session;
  try {
    // Esc while the browser starts ends the start, as it ends every browser tool.
    session =
        std::make_shared<BrowserSession>(name, StackOptions{.width = int(int_arg(args, "width", 1280, 200, 7680)),
                                                            .height = int(int_arg(args, "height", 800, 200, 4320)),
                                                            .cancel = terminal::abort_event_of(ctx)});
  } catch (const Error& error) {
    return tool_error(fmt::format("cannot start a browser: {}", error.what()));
  }
  session->allow_local = local;
  // Registered before the first page loads, so the session can still be used or closed when that
  // page fails.
  register_browser_session(session);
  std::string live_view =
      session->rfb_port() > 0 ? fmt::format("VNC port {}", session->rfb_port()) : "no live view (no VNC port)";
  // A negative display number means that there is none; the result then holds null for it.
  if (session->display() >= 0) live_view += fmt::format(", display :{}", session->display());
  const std::string opened =
      fmt::format("Browser session '{}' is open: CDP endpoint {}, {}.", name, session->cdp_endpoint(), live_view);
  ToolResult result =
      tool_ok(opened, {{"name", name},
                       {"cdp_endpoint", session->cdp_endpoint()},
                       {"vnc_port", session->rfb_port()},
                       {"display", session->display() < 0 ? Json() : Json(fmt::format(":{}", session->display()))}});
  if (url == "about:blank") return result;
  // A page that fails to open does not fail the call: the browser runs, the result stays ok, and
  // `navigation_error` tells what happened.
  try {
    session->run(
        [&](Page& page) {
          page.navigate(url, "domcontentloaded", 60s);
          const std::string title = page.title();
          // Read after loading, because redirects may have led elsewhere than `url`.
          const std::string now = shown_url(page.url());
          result.set("url", now).set("title", title);
          result.set("result", fmt::format("{}\nPage: {}\n{}", opened, now, titled(now, title)));
          // The job writes to `result` through its capture, so what it returns here is not used.
          return Json();
        },
        terminal::abort_event_of(ctx));
  } catch (const Error& error) {
    result.set("navigation_error", error.what());
    result.set("result", fmt::format("{}\nThe page did not open: {}", opened, error.what()));
  }
  return with_dialogs(std::move(result), *session);
}

ToolResult close_session(const Json& args, ToolCtx& ctx) {
  const std::string name = session_name(args);
  const SessionPtr session = name.empty() ? get_default_browser_session() : get_browser_session(name);
  if (!session) return no_session(args);
  // A tab that the page opened closes first, back to the page that was shown before it.
  if (session->is_alive() && session->close_tab()) {
    return on_page(args, ctx, [](BrowserSession& shown, Page& page) {
      // Takes the news before `with_tab_changes` would, which would otherwise report the same
      // closing a second time.
      shown.take_tab_changes();  // this closing is said here
      const std::string now = shown_url(page.url());
      return tool_ok(tools::rewrite_tool_refs(fmt::format(
                         "Closed the tab; session '{}' is back at {}. browser.close again closes the session.",
                         shown.name(), now)),
                     {{"name", shown.name()}, {"url", now}});
    });
  }
  // `session` still holds the object after it leaves the registry, so its name can be used in the
  // reply.
  close_browser_session(session->name());
  return tool_ok(fmt::format("Browser session '{}' is closed.", session->name()), {{"name", session->name()}});
}

ToolResult list_sessions(const Json&, ToolCtx&) {
  Strings lines;
  Json sessions = Json::array();
  for (const SessionPtr& session : browser_sessions()) {
    // Sessions whose browser has ended are listed as well, marked so, since their names are still
    // registered.
    const bool alive = session->is_alive();
    lines.push_back(fmt::format("{}  {}  cdp {}  vnc {}{}", session->name(), alive ? "alive" : "ended",
                                session->cdp_endpoint(),
                                session->rfb_port() ? std::to_string(session->rfb_port()) : "none",
                                session->display() >= 0 ? fmt::format("  display :{}", session->display()) : ""));
    sessions.push_back(Json::object({{"name", session->name()}, {"alive", alive}, {"vnc_port", session->rfb_port()}}));
  }
  return tool_ok(lines.empty() ? "No browser session is open." : join(lines, "\n"), {{"sessions", sessions}});
}

ToolResult navigate(const Json& args, ToolCtx& ctx) {
  const std::string url = text_arg(args, "url");
  if (url.empty()) return runtime::missing_argument("url");
  // Both checks run before the session is looked up, so a refused address is reported even when no
  // browser is open.
  if (auto refused = check_action("navigate", url, "", ctx)) return *refused;
  const bool local = allow_local(args);
  if (const std::string reason = check_url(url, local); !reason.empty()) return tool_error(reason);
  return on_page(args, ctx, [&](BrowserSession& session, Page& page) {
    // Set before loading and overwritten by each navigation, so `allow_local` given to one call
    // does not carry over to the next.
    session.allow_local = local;
    page.navigate(url, text_arg(args, "wait_until", "domcontentloaded"), Seconds(int_arg(args, "timeout", 60, 1, 600)));
    const std::string now = shown_url(page.url());
    const std::string title = page.title();
    return tool_ok(fmt::format("Now at {}.\n{}", now, titled(now, title)), {{"url", now}, {"title", title}});
  });
}

ToolResult click(const Json& args, ToolCtx& ctx) {
  const std::string selector = target_of(args);
  if (selector.empty()) return tool_error("browser.click needs a `selector` or a `ref`");
  // The policy gets the target as the model named it, before the page is touched.
  if (auto refused = check_action("click", "", "", ctx, "Click element: " + describe_target(args))) return *refused;
  return on_page(args, ctx, [&](BrowserSession& session, Page& page) {
    human_delay(page);
    // The argument is in seconds, the script's wait in milliseconds: the default of 10 becomes
    // 10,000.
    const Json box = locate(page, frame_of(session, args), selector, int_arg(args, "timeout", 10, 0, 300) * 1000, args);
    // Counted just before the click, for the wait further down.
    const int tabs = session.tabs_opened();
    page.click_at(box["x"].as_double(), box["y"].as_double());
    ToolResult clicked = tool_ok(fmt::format("Clicked {} ({}).", describe_target(args), box["tag"].str()));
    // Without the setting the click returns at once; `on_page` still waits for a tab that it
    // opened.
    if (!foundation::config_flag("browser_auto_snapshot")) return clicked;
    page.pause(foundation::config_seconds("browser_post_action_wait"));
    // Comes before the snapshot, which would otherwise describe a new tab that has not loaded. The
    // wait in `on_page` would be too late for that.
    await_opened_tab(session, page, tabs);
    return with_auto_snapshot(std::move(clicked), session, page);
  });
}

ToolResult type_text(const Json& args, ToolCtx& ctx) {
  const std::string selector = target_of(args);
  if (selector.empty()) return tool_error("browser.type needs a `selector` or a `ref`");
  // Tests the type and not the content, so an empty string is accepted and only a missing text is
  // refused.
  if (!args["text"].is_string()) return runtime::missing_argument("text");
  // The policy learns how many characters are typed and where, not what they are.
  const std::string typing =
      fmt::format("Type {} chars into {}", char_count(args["text"].str()), describe_target(args));
  if (auto refused = check_action("type", "", "", ctx, typing)) return *refused;
  return on_page(args, ctx, [&](BrowserSession& session, Page& page) {
    human_delay(page);
    const auto frame = frame_of(session, args);
    const Json box = locate(page, frame, selector, int_arg(args, "timeout", 10, 0, 300) * 1000, args);
    // The keys go to the frame that has the focus: a frame of another origin gets it as a person gives it.
    if (frame) page.click_at(box["x"].as_double(), box["y"].as_double());
    // Between finding the element and giving it the focus the page may have removed it. Typing on
    // would send the keys to whatever else has the focus.
    if (run_at(page, frame, scripts::focus(selector, runtime::flag_arg(args, "clear", true))).is_null()) {
      throw BrowserError("the element went away before it could be typed into");
    }
    page.insert_text(args["text"].str(), int(int_arg(args, "delay", 0, 0, 2000)));
    return tool_ok(fmt::format("Typed {} characters into {}.", char_count(args["text"].str()), describe_target(args)));
  });
}

ToolResult select_option(const Json& args, ToolCtx& ctx) {
  const std::string selector = target_of(args);
  if (selector.empty()) return tool_error("browser.select needs a `selector` or a `ref`");
  // Either one will do; the policy's summary shows the value when both are given.
  if (!args["value"].is_string() && !args["label"].is_string())
    return tool_error("browser.select needs a `value` or a `label`");
  const std::string choice =
      fmt::format("Select '{}' in {}", text_arg(args, "value", text_arg(args, "label")), describe_target(args));
  if (auto refused = check_action("select", "", "", ctx, choice)) return *refused;
  return on_page(args, ctx, [&](BrowserSession& session, Page& page) {
    human_delay(page);
    const auto frame = frame_of(session, args);
    // Called for its wait and its error, so the returned box is ignored. The wait is fixed at 10
    // s.
    locate(page, frame, selector, 10'000, args);
    const Json chosen = run_at(page, frame, scripts::select(selector, args["value"], args["label"]));
    // The element was there but the choice failed, so the script's own reason becomes the error.
    if (!chosen["ok"].as_bool()) return tool_error(chosen["error"].str());
    return tool_ok(fmt::format("Selected '{}'.", chosen["label"].str()), {{"value", chosen["value"]}});
  });
}

ToolResult press_key(const Json& args, ToolCtx& ctx) {
  const std::string key = text_arg(args, "key");
  // A lone space is a real key, but can come out of `text_arg` empty, so the raw argument is
  // looked at too. The lines below then put the space back.
  if (key.empty() && args["key"].str() != " ") return runtime::missing_argument("key");
  if (auto refused = check_action("press_key", "", "", ctx, "Press key: " + (key.empty() ? " " : key))) return *refused;
  return on_page(args, ctx, [&](BrowserSession&, Page& page) {
    human_delay(page);
    page.press(key.empty() ? " " : key);
    return tool_ok(fmt::format("Pressed {}.", key.empty() ? "Space" : key));
  });
}

ToolResult evaluate(const Json& args, ToolCtx& ctx) {
  const std::string script = text_arg(args, "script");
  if (script.empty()) return runtime::missing_argument("script");
  // The script goes to the policy whole, and its beginning to the user when approval is needed.
  if (auto refused = check_action("evaluate", "", script, ctx)) return *refused;
  return on_page(args, ctx, [&](BrowserSession& session, Page& page) {
    const Json value = page.evaluate(script);
    // A string is shown without JSON quotes; other values are dumped. The `value` field keeps the
    // original type.
    const std::string shown = value.is_string() ? value.str() : value.dump();
    return tool_ok(untrusted_content("a script on " + page.url(), shown),
                   {{"value", value}, {"session", session.name()}});
  });
}

ToolResult scroll(const Json& args, ToolCtx& ctx) {
  return on_page(args, ctx, [&](BrowserSession&, Page& page) {
    const Json at =
        page.evaluate(scripts::scroll(text_arg(args, "selector"), int_arg(args, "x", 0), int_arg(args, "y", 0)));
    // Null stands for a selector that matched nothing.
    if (at.is_null()) throw BrowserError("no element matches " + text_arg(args, "selector"));
    return tool_ok(fmt::format("Scrolled to {}, {}.", at["x"].as_int(), at["y"].as_int()),
                   {{"x", at["x"]}, {"y", at["y"]}});
  });
}

ToolResult get_url(const Json& args, ToolCtx& ctx) {
  return on_page(args, ctx, [](BrowserSession&, Page& page) { return tool_ok(shown_url(page.url())); });
}

ToolResult get_title(const Json& args, ToolCtx& ctx) {
  return on_page(args, ctx, [](BrowserSession&, Page& page) {
    const std::string title = page.title();
    return tool_ok(untrusted_content(page.url(), title), {{"title", title}});
  });
}

ToolResult wait_for(const Json& args, ToolCtx& ctx) {
  const std::string selector = text_arg(args, "selector");
  if (selector.empty()) return runtime::missing_argument("selector");
  const std::string state = text_arg(args, "state", "visible");
  const int64_t timeout = int_arg(args, "timeout", 15, 0, 600);
  return on_page(args, ctx, [&](BrowserSession&, Page& page) {
    // In slices, so that an interrupt ends the wait within one of them.
    for (int64_t left = timeout * 1000;;) {
      // A timeout of 12 s runs as slices of 5,000, 5,000 and 2,000 ms. Each call gets 5 s more
      // than its slice, so that the script can answer first.
      const int64_t slice = std::min<int64_t>(left, 5000);
      if (page.evaluate(scripts::wait_for(selector, state, slice), Seconds(static_cast<double>(slice) / 1000.0 + 5))
              .as_bool()) {
        return tool_ok(fmt::format("{} is {}.", selector, state));
      }
      left -= slice;
      // Tested after the script has run, so a timeout of 0 still looks once.
      if (left <= 0) break;
      // Thrown as an interrupt, not returned as an error: the wait was stopped and did not fail.
      if (page.cancel && page.cancel->is_set()) throw Interrupted{};
    }
    return tool_error(fmt::format("{} did not become {} within {} s", selector, state, timeout));
  });
}

ToolResult go_back(const Json& args, ToolCtx& ctx) {
  return on_page(args, ctx, [](BrowserSession&, Page& page) {
    // Steps count from the present page in the browser's history: -1 is the page before, 1 in
    // `go_forward` the page after.
    page.history(-1, 30s);
    const std::string now = shown_url(page.url());
    return tool_ok(now, {{"url", now}, {"title", page.title()}});
  });
}

ToolResult go_forward(const Json& args, ToolCtx& ctx) {
  return on_page(args, ctx, [](BrowserSession&, Page& page) {
    page.history(1, 30s);
    const std::string now = shown_url(page.url());
    return tool_ok(now, {{"url", now}, {"title", page.title()}});
  });
}

ToolResult query(const Json& args, ToolCtx& ctx) {
  const std::string selector = text_arg(args, "selector");
  if (selector.empty()) return runtime::missing_argument("selector");
  return on_page(args, ctx, [&](BrowserSession&, Page& page) {
    const Json found =
        page.evaluate(scripts::query(selector, int_arg(args, "limit", 20, 1, 500), text_arg(args, "attribute")));
    Strings lines;
    for (const Json& item : found["items"].items()) {
      // An item that is not an object is a bare value and is listed as it is; objects are written
      // out like a tag with its attributes and text.
      if (!item.is_object()) {
        lines.push_back(item.text());
        continue;
      }
      Strings attributes;
      for (const auto& [key, value] : item["attributes"].members())
        attributes.push_back(key + "=" + quote_literal(value.str()));
      lines.push_back(fmt::format("<{}{}{}> {}", item["tag"].str(), attributes.empty() ? "" : " ",
                                  join(attributes, " "), item["text"].str()));
    }
    const std::string text = fmt::format("{} element(s) match.\n{}", found["count"].as_int(), join(lines, "\n"));
    return tool_ok(untrusted_content(page.url(), text), {{"count", found["count"]}, {"items", found["items"]}});
  });
}

ToolResult snapshot(const Json& args, ToolCtx& ctx) {
  // The default comes from the result budget for this tool, so an unqualified call fits the space
  // its result is given.
  const int64_t max_chars =
      int_arg(args, "max_chars", runtime::tool_result_chars("browser.snapshot", ctx.state.get()), 200);
  return on_page(args, ctx, [&](BrowserSession& session, Page& page) {
    const Json taken = take_snapshot(session, page);
    bool cut = false;
    const std::string text = untrusted_content(taken["url"].str(), format_snapshot(taken, max_chars, cut));
    ToolResult result = tool_ok(
        text, {{"url", shown_url(taken["url"].str())}, {"title", taken["title"]}, {"refs", taken["refs"].size()}});
    if (cut) result.set("truncated", true);
    // Counted on the wrapped text, which is longer than `max_chars` once the marking and the note
    // of a cut are added.
    result.set(runtime::result_flag::budget_chars, int64_t(char_count(text)) + 400);
    return result;
  });
}

Path screenshot_path(const Json& args, const ToolCtx& ctx, const std::string& session) {
  const std::string given = text_arg(args, "path");
  // A relative path is taken from the call's directory, and `~` is expanded first.
  if (!given.empty()) return absolute_path(expand_user(given), ctx.directory());
  // Named to the second, and numbered on from there, so that a second picture keeps the first.
  const std::string stem = fmt::format("{}-{}", session, format_local("%Y%m%d-%H%M%S", unix_time()));
  Path path = screenshots_dir() / (stem + ".png");
  // Taken names move on to the next number: `stem.png`, then `stem-2.png`, then `stem-3.png`.
  for (int number = 2; entry_exists(path); ++number) path = screenshots_dir() / fmt::format("{}-{}.png", stem, number);
  return path;
}

ToolResult screenshot(const Json& args, ToolCtx& ctx) {
  const SessionPtr session = find_session(args);
  if (!session) return no_session(args);
  // The session is looked up here as well as in `on_page`, because its name is part of the default
  // file name.
  const Path path = screenshot_path(args, ctx, session->name());
  // Only a path given in the call can point anywhere on the disk, so only that one goes through
  // the file-write policy; generated names stay in `screenshots_dir`.
  if (!text_arg(args, "path").empty()) {
    if (auto refused = tools::check_file_write_policy(path, ctx, "a PNG screenshot of the browser page"))
      return *refused;
  }
  return on_page(args, ctx, [&](BrowserSession&, Page& page) {
    page.screenshot(path, runtime::flag_arg(args, "full_page"));
    return tool_ok(tools::rewrite_tool_refs(
                       fmt::format("Saved the screenshot to {}. You cannot see it: use browser.snapshot to read the "
                                   "page, or image.describe to ask about the picture.",
                                   path.native())),
                   {{"path", path.native()}});
  });
}

ToolResult get_console(const Json& args, ToolCtx&) {
  // Reads what the session has gathered and does not go through `on_page`, so it does not ask
  // whether the browser still runs.
  const SessionPtr session = find_session(args);
  if (!session) return no_session(args);
  const Json messages = session->console(text_arg(args, "level", "all"));
  Strings lines;
  for (const Json& message : messages.items())
    lines.push_back(fmt::format("[{}] {}", message["level"].str(), message["text"].str()));
  return tool_ok(lines.empty() ? "No console messages." : untrusted_content("the page's console", join(lines, "\n")),
                 {{"messages", messages}});
}

std::string digest_text(const Json& digest) {
  if (digest["clean"].as_bool()) return "No script exceptions, console errors or failed requests.";
  Strings lines;
  for (const Json& each : digest["exceptions"].items())
    lines.push_back("exception: " + first_line_of(each["text"].str()));
  for (const Json& each : digest["console_errors"].items()) lines.push_back("console error: " + each["text"].str());
  for (const Json& each : digest["failed_requests"].items()) {
    // A request that got an answer is shown by its HTTP status, one that got none by its error.
    lines.push_back(fmt::format("request {}: {}", each["url"].str(),
                                each.has("status") ? "HTTP " + each["status"].text() : each["error"].str()));
  }
  return join(lines, "\n");
}

ToolResult get_errors(const Json& args, ToolCtx&) {
  const SessionPtr session = find_session(args);
  if (!session) return no_session(args);
  const Json digest = session->error_digest();
  ToolResult result = tool_ok(untrusted_content("the page's errors", digest_text(digest)));
  // Puts the digest's own fields beside the text, so a program can read them without parsing it.
  result.merge(digest);
  return result;
}

ToolResult expect(const Json& args, ToolCtx& ctx) {
  Json conditions = Json::object();
  if (const std::string selector = target_of(args); !selector.empty()) conditions.set("selector", selector);
  for (const char* key : {"text", "state", "url_contains", "title_contains"}) {
    if (args[key].is_string()) conditions.set(key, args[key]);
  }
  // Tests whether there is a number, not its value, so a count of 0 is kept as a condition.
  if (args["count"].to_int()) conditions.set("count", *args["count"].to_int());
  if (conditions.empty()) return tool_error("browser.expect needs a selector, a ref, url_contains or title_contains");
  return on_page(args, ctx, [&](BrowserSession&, Page& page) {
    const Json verdict = page.evaluate(scripts::expect(conditions));
    const bool pass = verdict["pass"].as_bool();
    // A failure quotes what the page shows instead.
    const std::string detail = verdict["detail"].str();
    // An expectation that is not met is still a call that worked: `ok` is true and `pass` is
    // false. `test_flow` therefore looks at both.
    return tool_ok(pass ? "pass: " + detail : "fail:\n" + untrusted_content(page.url(), detail),
                   {{"pass", pass}, {"detail", detail}});
  });
}

using Handler = ToolResult (*)(const Json&, ToolCtx&);

// The actions that a flow may use. Opening, closing and flows themselves are not among them, so a
// flow cannot nest or swap its session. An unknown name gives null.
Handler step_handler(std::string_view action) {
  static const std::pair<std::string_view, Handler> handlers[] = {
      {"navigate", navigate},    {"click", click},         {"type", type_text},
      {"select", select_option}, {"press_key", press_key}, {"scroll", scroll},
      {"wait_for", wait_for},    {"evaluate", evaluate},   {"expect", expect}};
  for (const auto& [name, handler] : handlers) {
    if (name == action) return handler;
  }
  return nullptr;
}

ToolResult test_flow(const Json& args, ToolCtx& ctx) {
  if (!args["steps"].is_array() || args["steps"].empty())
    return tool_error("`steps` must be a non-empty list of steps");
  const SessionPtr session = find_session(args);
  if (!session) return no_session(args);
  // Done before the first step, so that errors from earlier browsing do not fail this flow.
  if (runtime::flag_arg(args, "clear_captures", true)) session->clear_captures();
  Json steps = Json::array();
  Json failed_at;
  Strings report;
  for (size_t index = 0; index < args["steps"].size(); ++index) {
    // A copy, because the session's name is written into it below.
    Json step = args["steps"][index];
    const std::string action = step["action"].str();
    const Handler handler = step_handler(action);
    ToolResult outcome;
    if (!step.is_object() || !handler) {
      outcome = tool_error(fmt::format("unknown action '{}'", action));
    } else {
      // Overrides a session named in the step, so that every step acts on the one whose errors and
      // screenshot are reported.
      step.set("session", session->name());
      // The handler is the one behind the single tool, so its argument and policy checks apply to
      // each step too.
      outcome = handler(step, ctx);
    }
    // Only `expect` sets `pass`; for other steps the default of true leaves the decision to `ok`.
    const bool pass = outcome["ok"].as_bool() && outcome["pass"].as_bool(true);
    // The detail is the error of a failed call, else the verdict of an expectation, else the first
    // line of the result, which leaves out a snapshot that follows a click.
    const std::string detail = !outcome["ok"].as_bool() ? outcome["error"].str()
                               : outcome["detail"].is_string()
                                   ? (outcome["pass"].as_bool(true) ? "pass: " : "fail: ") + outcome["detail"].str()
                                   : first_line_of(outcome["result"].text());
    steps.push_back(Json::object({{"step", int64_t(index)}, {"action", action}, {"pass", pass}, {"detail", detail}}));
    // The report counts from 1 for reading, while `step` and `failed_at` count from 0: the third
    // step is `3.` here and 2 in the data.
    report.push_back(fmt::format("{}. {} {}: {}", index + 1, action, pass ? "passed" : "FAILED", detail));
    // The first failure ends the flow, as later steps usually build on earlier ones; they are
    // absent from `steps`.
    if (outcome[runtime::result_flag::user_denied].as_bool() || !pass) {
      failed_at = int64_t(index);
      break;
    }
  }
  Json errors;
  // Looked at only when every step passed, so a failed flow shows the step that broke it and
  // leaves `errors` null.
  if (failed_at.is_null() && runtime::flag_arg(args, "check_errors", true)) {
    const Json digest = session->error_digest();
    if (!digest["clean"].as_bool()) {
      errors = digest;
      report.push_back("Runtime errors fail the flow:\n" + digest_text(digest));
    }
  }
  const bool pass = failed_at.is_null() && errors.is_null();
  Json shot;
  if (!pass && runtime::flag_arg(args, "screenshot_on_failure", true)) {
    // No path is given, so the picture gets a generated name. If it cannot be taken, `shot` stays
    // null and the flow's verdict stands.
    const ToolResult taken = screenshot(Json::object({{"session", session->name()}}), ctx);
    if (taken["ok"].as_bool()) shot = taken["path"];
  }
  // What the steps found quotes the pages: titles, texts, dialogs and errors.
  Strings shown{pass ? "The flow passed." : "The flow FAILED.",
                untrusted_content("the flow's pages", join(report, "\n"))};
  if (shot.is_string()) shown.push_back("Screenshot: " + shot.str());
  // Like `expect`, a failed flow returns ok, and the verdict is in `pass`.
  return tool_ok(
      join(shown, "\n"),
      {{"pass", pass}, {"failed_at", failed_at}, {"steps", steps}, {"screenshot", shot}, {"errors", errors}});
}

}  // namespace

Path screenshots_dir() { return foundation::active_home() / "screenshots"; }

void register_browser_tools() {
  // The `_debug_` names of open and close share their handlers with the plain ones, so a change to
  // either handler affects both names.
  runtime::bind_tools("browser", {{"browser.open", open_session},
                                  {"browser._debug_open", open_session},
                                  {"browser.close", close_session},
                                  {"browser._debug_close", close_session},
                                  {"browser._debug_list", list_sessions},
                                  {"browser.navigate", navigate},
                                  {"browser.click", click},
                                  {"browser.type", type_text},
                                  {"browser.select", select_option},
                                  {"browser.press_key", press_key},
                                  {"browser.evaluate", evaluate},
                                  {"browser.scroll", scroll},
                                  {"browser.get_url", get_url},
                                  {"browser.get_title", get_title},
                                  {"browser.wait_for", wait_for},
                                  {"browser.go_back", go_back},
                                  {"browser.go_forward", go_forward},
                                  {"browser.query", query},
                                  {"browser.snapshot", snapshot},
                                  {"browser.screenshot", screenshot},
                                  {"browser.get_console", get_console},
                                  {"browser.get_errors", get_errors},
                                  {"browser.expect", expect},
                                  {"browser.test_flow", test_flow}});
}

}  // namespace qorvane::web
