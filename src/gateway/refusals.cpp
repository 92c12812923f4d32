/*
 * Turns a non-success HTTP response from the gateway or a direct route into a retry decision and a
 * one-line failure text. Both look up the body's `code` in one table of billing refusals:
 * is_transient to stop resending what cannot succeed, refusal_result to put the table's wording
 * before the server's own. A body that is not a JSON object falls back to a line built from the
 * status alone.
 */
#include "gateway/refusals.hpp"

#include "base/lenient_json.hpp"
#include "base/lists.hpp"
#include "gateway/answers.hpp"
#include "gateway/origins.hpp"
#include "gateway/provider.hpp"

namespace qorvane::gateway {
namespace {

struct BillingRefusal {
  std::string_view code;
  std::string_view headline;
  std::string_view page;  ///< on the official site
  bool is_final = false;
};

// Rows that leave `is_final` unset may be sent again when they arrive with a 429 or a 5xx. An
// empty page means that no address is added to the remedy.
constexpr BillingRefusal billing_refusals[] = {
    {"insufficient_balance", "Balance exhausted", "/settings", true},
    {"quota_exhausted", "Membership allowance used up", "/dashboard", true},
    {"quota_exceeded", "Membership allowance used up", "/dashboard", true},
    {"model_not_in_funding_pool", "Model not available for this payment", "", true},
    {"billing_busy", "Billing busy"},
    {"billing_unavailable", "Billing temporarily unavailable"},
};

const BillingRefusal* find_billing_refusal(std::string_view code) {
  return find_by(billing_refusals, &BillingRefusal::code, code);
}

Json body_of(const net::HttpResponse& response) { return Json::parse_or_null(response.body); }

/// A refusal that says no more than its status.
std::string bare_refusal(int status, const std::optional<routes::DirectRoute>& route) {
  if (status == 401) {
    return fmt::format("Request refused: {} refused the key (HTTP 401)", route ? route->name : "the gateway");
  }
  return fmt::format("{}: HTTP {}", status < 500 ? "Request refused" : "Server Error", status);
}

}  // namespace

bool is_transient(const net::HttpResponse& response) {
  if (response.status != 429 && response.status < 500) return false;
  const Json body = body_of(response);
  // A provider refuses a key whose quota is spent with a 429 too, and goes on refusing it.
  if (body["error"]["code"] == "insufficient_quota") return false;
  // A code outside the table finds no row, so an ordinary 429 or 503 counts as transient.
  const BillingRefusal* billing = find_billing_refusal(body["code"].text());
  return !billing || !billing->is_final;
}

std::string format_billing_refusal(const std::string& code, const Json& body) {
  const BillingRefusal* refusal = find_billing_refusal(code);
  if (!refusal) return {};
  std::string remedy = trim(body["remedy"].text());
  const std::string page = fmt::format("{}{}", QORVANE_BASE, refusal->page);
  // The server's remedy may already name the page; it is added only when it does not.
  if (!refusal->page.empty() && !contains(remedy, page))
    remedy = join_present({remedy, "Check it at " + page + "."}, " ");
  const std::string cause = join_present({std::string(refusal->headline), trim(body["detail"].text())}, ": ");
  return join_present({cause, remedy}, " — ");
}

ChatResult refusal_result(const net::HttpResponse& response, const std::optional<routes::DirectRoute>& route) {
  // Answered before the body is read, so nothing that a redirect's body says reaches the message.
  if (response.status >= 300 && response.status < 400) {
    return ChatResult::failure("Backend redirect refused: cross-origin credential forwarding is disabled.");
  }
  const Json body = body_of(response);
  if (!body.is_object()) return ChatResult::failure(bare_refusal(response.status, route));
  const std::string code = body["code"].text();
  if (std::string line = format_billing_refusal(code, body); !line.empty()) return ChatResult::failure(line, code);

  const std::string reason = route ? routes::error_message(body) : first_text(body, {"detail", "error"});
  std::string message = (route ? route->name + ": " : "") + or_default(reason, body_excerpt(response));
  const std::string title = or_default(first_text(body, {"title"}), body["error"].str());
  // Without a route, a 503 with error "busy" and detail "try later" takes the detail as its
  // message and the error as its title, giving "Server Error: busy: try later".
  if (!contains(message, title)) message = title + ": " + message;
  if (body["remedy"].truthy()) message += " — " + body["remedy"].text();
  return ChatResult::failure((response.status < 500 ? "Request refused: " : "Server Error: ") + message, code);
}

}  // namespace qorvane::gateway
