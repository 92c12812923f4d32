#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/json.hpp"
#include "net/url.hpp"

/// Fetching a page for the model: the plain request first, then a rendered browser page, then an
/// archive snapshot, each rung tried only when the one before it was blocked.
namespace qorvane::web {

struct FetchRequest {
  std::string url;
  int64_t max_chars = 0;  ///< characters of text kept; 0 keeps all
  Seconds timeout = 15s;
  std::string identity;  ///< a saved login whose cookies go along inside its own domains
  bool allow_local = false;
  std::optional<Event> cancel;
  std::string user_agent;   ///< empty: that of a browser
  bool use_cookies = true;  ///< send the cookie jar's cookies for the host and keep what it sets
};

struct FetchOutcome {
  bool ok = false;
  std::string text;  ///< readable text, at most `max_chars` of it
  std::string final_url;
  std::string title;
  bool truncated = false;
  std::string full_text_path;  ///< where a cut text was kept whole
  int64_t total_chars = 0;
  std::string transport;  ///< "plain", "browser" or "archive"
  std::string note;
  std::string error;
  bool blocked = false;         ///< every rung met a refusal or a challenge
  bool unlock_pending = false;  ///< a browser waits on a challenge that the user must clear
  Json attempts = Json::array();
};

/// A page as a browser showed it. Set by the browser once it can render pages.
struct RenderedPage {
  std::string html;
  std::string content_type;  ///< of the document the browser shows
  std::string final_url;
  std::string title;
  bool challenge = false;  ///< the page still waits on a check that only a person can pass
  std::string session;     ///< the browser session that shows it
  bool kept = false;       ///< the session stays open for a person to clear the check
  int status = 0;          ///< of the document's response; 0 when none was seen
  bool settled = true;     ///< the page's requests and text had come to rest when it was read
};
/// What a rendering is asked for. Every wait inside it ends with `cancel`, and it ends within `timeout`.
struct RenderRequest {
  std::string url;
  Seconds timeout = 15s;
  bool allow_local = false;
  std::optional<Event> cancel;
};
using PageRenderer = std::function<RenderedPage(const RenderRequest& request)>;
void set_page_renderer(PageRenderer renderer);

FetchOutcome fetch_page(const FetchRequest& request);

/// One answer to a plain GET.
struct FetchedBody {
  int status = 0;
  std::string url;  ///< after the redirects
  std::string content_type;
  std::string body;  ///< raw bytes
};
/// One GET of `request.url` without the ladder: redirects followed by hand, the address rule applied
/// to every hop. Throws ValueError for a refused address or too many redirects, and `net`'s errors.
FetchedBody fetch_body(const FetchRequest& request);

/// Whether an answer is a check for browsers rather than the page itself: a refusal (403, 429, 503) that
/// carries a check's mark, or an HTML page that holds little else than such a check. A page that merely
/// mentions or embeds a captcha, and any answer that is not HTML, is read as the page it is.
bool looks_like_challenge(int status, std::string_view content_type, std::string_view body);

/// Whether a setting lets the web tools reach servers on this machine.
bool local_access_allowed();

using net::resolve_url;

}  // namespace qorvane::web
