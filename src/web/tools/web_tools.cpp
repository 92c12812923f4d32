/*
 * Carries the calls to web.fetch, web.search and identity.list from JSON arguments to a tool
 * result. Fetch and search read their arguments, hand a request to the fetching or searching code,
 * and wrap what came back with `untrusted_content`, so page text reaches the model inside marks
 * while the tool's own remarks stand outside them. Both fit their output to a budget taken from
 * the call's state. `identity_list` reads saved logins and needs no wrapping step.
 */
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/tool_registry.hpp"
#include "terminal/tools/common.hpp"
#include "tools/catalog/wire.hpp"
#include "web/fetch.hpp"
#include "web/identities.hpp"
#include "web/search.hpp"
#include "web/tools/families.hpp"
#include "web/untrusted.hpp"

namespace qorvane::web {
namespace {

using runtime::ToolCtx;
using runtime::ToolResult;

// Added to the measured length when a fetch reports its size: a finished text of 5000 characters
// is reported as 5600.
constexpr int64_t result_margin_chars = 600;

// Any transport other than the two named here, an empty one included, is described as the plain
// request.
std::string rung_name(std::string_view transport) {
  if (transport == "browser") return "a rendered browser page (browser)";
  if (transport == "archive") return "an archive snapshot (archive)";
  return "the plain request (plain)";
}

ToolResult web_fetch(const Json& args, ToolCtx& ctx) {
  const std::string url = runtime::text_arg(args, "url");
  if (url.empty()) return runtime::missing_argument("url");
  const int64_t budget = runtime::thread_chars("web_fetch", ctx.state.get());
  // The `max_bytes` argument ends up as a limit in characters. Without it the thread's budget
  // applies, and the timeout is 15 seconds within a range of 1 to 300.
  FetchRequest request{.url = url,
                       .max_chars = runtime::int_arg(args, "max_bytes", budget, 1),
                       .timeout = Seconds(runtime::int_arg(args, "timeout", 15, 1, 300)),
                       .identity = runtime::text_arg(args, "identity"),
                       .allow_local = local_access_allowed(),
                       .cancel = terminal::abort_event_of(ctx)};
  FetchOutcome page = fetch_page(request);
  if (!page.ok) {
    ToolResult failed = runtime::tool_error(page.error, {{"blocked", page.blocked}, {"attempts", page.attempts}});
    if (page.unlock_pending) failed.set("unlock_pending", true);
    return failed;
  }
  std::string note = page.note;
  // The page's own note comes first and the notice about the cut follows it, parted by a space
  // only when there is something to part.
  if (page.truncated) {
    if (!note.empty()) note += " ";
    note +=
        (fmt::format("The page's text has {} characters; the first {} are shown. The whole text is saved at {}: "
                     "read on with fs.read.",
                     page.total_chars, request.max_chars, page.full_text_path));
    note = tools::rewrite_tool_refs(note);
  }
  // The title is the page's own words, so it stays inside the page's marks.
  const std::string body = page.title.empty() ? page.text : fmt::format("Title: {}\n\n{}", page.title, page.text);
  std::string text = fmt::format("Read by {}.\n{}", rung_name(page.transport), untrusted_content(page.final_url, body));
  if (!note.empty()) text += "\n" + note;
  ToolResult result = runtime::tool_ok(text, {{"final_url", page.final_url},
                                              {"title", page.title},
                                              {"truncated", page.truncated},
                                              {"transport", page.transport},
                                              {"note", note}});
  if (page.truncated) result.set("full_text_path", page.full_text_path);
  // Measured on the finished text, so the rung line, the marks, the title and the note all count,
  // not just the page's words.
  result.set(runtime::result_flag::budget_chars, int64_t(char_count(text)) + result_margin_chars);
  return result;
}

// Gives each result a number, its title, and then its address and snippet on lines indented by
// three spaces. A result with no snippet takes two lines instead of three, and an empty list gives
// an empty string.
std::string format_results(const Json& results) {
  Strings lines;
  int number = 0;
  for (const Json& item : results.items()) {
    lines.push_back(fmt::format("{}. {}\n   {}", ++number, item["title"].str(), item["url"].str()));
    if (const std::string snippet = item["snippet"].str(); !snippet.empty()) lines.back() += "\n   " + snippet;
  }
  return join(lines, "\n");
}

ToolResult web_search(const Json& args, ToolCtx& ctx) {
  SearchQuery query{.query = runtime::text_arg(args, "query"),
                    .max_results = int(runtime::int_arg(args, "max_results", 10, 1, 20)),
                    .region = runtime::text_arg(args, "region"),
                    .timelimit = runtime::text_arg(args, "timelimit"),
                    .engines = args["engines"].strings(),
                    .cancel = terminal::abort_event_of(ctx)};
  if (query.query.empty()) return runtime::missing_argument("query");
  // A single `engine` replaces the whole `engines` list rather than joining it.
  if (const std::string engine = runtime::text_arg(args, "engine"); !engine.empty()) query.engines = {engine};
  Json outcome = search(query);
  if (!outcome["ok"].as_bool()) {
    return runtime::tool_error(outcome["error"].str(), {{"engines_available", outcome["engines_available"]},
                                                        {"attempts", outcome["attempts"]}});
  }
  const Json& results = outcome["result"];
  std::string text = untrusted_content(
      "a web search for " + quote_literal(query.query) + " (" + outcome["engine"].str() + ")", format_results(results));
  const int64_t budget = runtime::tool_result_chars("web.search", ctx.state.get());
  if (int64_t(char_count(text)) > budget) {
    // Cut inside the marks, so that the notice stands however short the room is.
    const std::string shown = first_chars(format_results(results), size_t(std::max<int64_t>(budget - 400, 200)));
    text = untrusted_content("a web search for " + quote_literal(query.query), shown + "\n[results cut]");
  }
  // Only the text is cut to the budget; the `results` field carries the full list.
  return runtime::tool_ok(
      text, {{"results", results}, {"engine", outcome["engine"]}, {"engines_available", outcome["engines_available"]}});
}

ToolResult identity_list(const Json&, ToolCtx&) {
  Json logins = Json::array();
  Strings lines;
  for (const std::string& name : identity_names()) {
    const auto identity = find_identity(name);
    // A name can be listed and yet have no identity to load; it is left out instead of failing the
    // whole list.
    if (!identity) continue;
    // -1 stands for an unknown age, which becomes null in the data and no remark in the text. A
    // capture 216000 seconds ago gives 2.5 days; a capture time ahead of the clock also counts as
    // unknown.
    const double age_days = identity->captured_at > 0 ? (unix_time() - identity->captured_at) / 86400 : -1;
    logins.push_back(Json::object({{"name", name},
                                   {"domains", Json(identity->domains)},
                                   {"captured_at", identity->captured_at},
                                   {"age_days", age_days < 0 ? Json() : Json(std::round(age_days * 10) / 10)}}));
    lines.push_back(fmt::format("{}: {}{}", name, join(identity->domains, ", "),
                                age_days < 0 ? "" : fmt::format(" (captured {:.1f} days ago)", age_days)));
  }
  if (lines.empty())
    return runtime::tool_ok("No saved logins. The user saves one with /identity capture.", {{"identities", logins}});
  return runtime::tool_ok(join(lines, "\n"), {{"identities", logins}});
}

}  // namespace

void register_fetch_tools() {
  runtime::bind_tools("web", {{"web.fetch", web_fetch}, {"web.search", web_search}, {"identity.list", identity_list}});
}

}  // namespace qorvane::web
