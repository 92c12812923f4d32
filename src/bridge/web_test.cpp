// The remote web test: browser test flows, each against its own address, in one throwaway session.

#include <set>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "bridge/browser_work.hpp"
#include "bridge/registry.hpp"
#include "foundation/runtime_config.hpp"

namespace qorvane::bridge {
namespace {

// Builds the line that the user is asked to approve. The set names a repeated address once, in
// sorted order, while the count covers the whole array: three tests on two addresses read "3
// test(s) against" and two names.
std::string approval_text(const Json& tests) {
  std::set<std::string> targets;
  for (const Json& test : tests.items()) {
    if (!test.is_object()) continue;
    targets.insert(test["target"].is_null() ? "?" : first_chars(test["target"].text(), 80));
  }
  return fmt::format("WEBTEST: {} test(s) against {}", tests.size(), join(targets, ", "));
}

/// The report's row of one flow that ran.
Json flow_row(const std::string& name, const Json& flow) {
  // Translates the tool's keys into the report's. "passed" may be false here: the flow ran, but a
  // step or check did not hold.
  return Json::object({{"name", name},
                       {"passed", flow["pass"].as_bool()},
                       {"failedAt", flow["failed_at"]},
                       {"steps", flow["steps"]},
                       {"text", flow["result"]},
                       {"screenshot", flow["screenshot"]},
                       {"errors", flow["errors"]}});
}

// For a test that gave no flow result. Its "passed" is false, so it counts against the total like
// a failed flow.
Json fatal_row(const std::string& name, std::string reason) {
  return Json::object({{"name", name}, {"passed", false}, {"fatal", std::move(reason)}});
}

/// One test as a flow that first goes to its target, where loopback addresses are allowed.
Json run_flow(const Json& test, const std::string& name, const std::string& target, const std::string& session,
              runtime::ToolCtx& ctx) {
  // Navigation comes first so that the test's own steps start on the target page. Only this step
  // is given allow_local here; the others are passed on as they came.
  Json steps = Json::array({Json::object({{"action", "navigate"}, {"url", target}, {"allow_local", true}})});
  for (const Json& step : test["steps"].items()) steps.push_back(step);
  const Json flow =
      call_tool("browser.test_flow",
                Json::object({{"session", session},
                              {"steps", std::move(steps)},
                              {"check_errors", test.has("checkErrors") ? test["checkErrors"].truthy() : true},
                              {"screenshot_on_failure", true},
                              {"clear_captures", true}}),
                ctx);
  // "ok" tells whether the tool worked, "pass" whether the test did; only a missing "ok" makes the
  // row fatal.
  return flow["ok"].as_bool() ? flow_row(name, flow) : fatal_row(name, "test_flow error: " + flow["error"].text());
}

/// Runs the tests in order and returns the report; stops at a browser that cannot be opened.
Json run_tests(AgentRegistry& registry, const std::string& req_id, const Json& tests, const std::string& session,
               runtime::ToolCtx& ctx, bool& opened) {
  // opened belongs to the caller, which has to know about an open browser even when an exception
  // leaves this function halfway.
  Json report = Json::array();
  for (size_t index = 0; index < tests.size(); ++index) {
    const Json& test = tests[index];
    if (!test.is_object()) continue;
    // Numbered by place in the array, counting skipped entries too: an unnamed third entry is
    // "test-3".
    const std::string name = or_default(test["name"].text(), fmt::format("test-{}", index + 1));
    const std::string target = trim(test["target"].text());
    const Json& steps = test["steps"];
    // Checked before the browser is opened, so a list of unusable tests never starts one. The bad
    // test gets its row and the rest still run.
    if (target.empty() || !steps.is_array() || steps.empty()) {
      report.push_back(fatal_row(name, "test needs 'target' (url) and non-empty 'steps'"));
      continue;
    }
    if (!opened) {
      // Read only when the browser opens, so the first runnable test sets the width for the whole
      // session.
      const int64_t width = whole_number(test, "viewportWidth", 1280);
      const Json open =
          call_tool("browser.open",
                    Json::object({{"url", "about:blank"}, {"name", session}, {"width", width}, {"height", 900}}), ctx);
      if (!open["ok"].as_bool()) {
        report.push_back(fatal_row(name, "browser.open failed: " + open["error"].text()));
        // The remaining tests would need the same browser, so they are left out and get no row.
        break;
      }
      opened = true;
    }
    registry.push(req_id, "webtest-progress", fmt::format("running '{}' ({} step(s))", name, steps.size()));
    report.push_back(run_flow(test, name, target, session, ctx));
  }
  return report;
}

}  // namespace

// Validates first, then asks for consent, and only then starts background work. Results go out
// through push_final, since this call returns before the tests have finished.
void AgentRegistry::handle_webtest(const std::string& req_id, const Json& payload) {
  const Json& tests = payload["tests"];
  if (!tests.is_array() || tests.empty()) return push_final(req_id, "fail", "missing 'tests' in webtest payload");
  if (!consented(req_id, approval_text(tests), "webtest")) return;
  const std::string session = work_name("webtest-", req_id);
  // The work owns its copies; the request's place in its group is given back as it starts.
  run_in_background(
      session, [self = shared_from_this(), req_id, tests, session, ctx = approved_tool_context(base_deps_)]() mutable {
        bool opened = false;
        try {
          const Json report = run_tests(*self, req_id, tests, session, ctx, opened);
          if (opened) close_work_session(session, ctx);
          const auto passed =
              std::ranges::count_if(report.items(), [](const Json& row) { return row["passed"].as_bool(); });
          // An empty report, as when no entry is an object, is a failure and not "all passed". One
          // pass in two rows sends "fail" with "webtest: 1/2 test(s) passed".
          const bool success = !report.empty() && passed == static_cast<int64_t>(report.size());
          self->push_final(req_id, success ? "success" : "fail",
                           fmt::format("webtest: {}/{} test(s) passed", passed, report.size()),
                           Json::object({{"report", report}}));
        } catch (const std::exception& error) {
          // An exception skips the close above, so an opened session is closed here, before the
          // final answer goes out.
          if (opened) close_work_session(session, ctx);
          self->push_final(req_id, "fail", fmt::format("handler exception: {}", error.what()));
        }
      });
}

}  // namespace qorvane::bridge
