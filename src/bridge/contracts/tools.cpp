/*
 * Binds the `contract.*` handlers as thin adapters over the contract store. Each lambda in
 * `register_contract_tools` takes its arguments out of the JSON and hands them to a store function
 * together with the context's directory. `contract_tool` wraps that lambda: it runs it, turns
 * store and file errors into failed results, and announces a change that went through. Nothing is
 * kept here between calls; the directory and the acting agent come from the `ToolCtx` of the call.
 */
#include "bridge/contracts/tools.hpp"

#include "bridge/contracts/contract_store.hpp"
#include "bridge/contracts/notify.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::bridge::contracts {
namespace {

using runtime::text_arg;
using runtime::ToolCtx;
using runtime::ToolResult;

// The agent id is appended so that the store can tell callers apart: `planner` becomes
// `cli:planner`, while a call without an agent id is plain `cli`.
std::string actor_of(const ToolCtx& ctx) { return ctx.agent_id.empty() ? "cli" : "cli:" + ctx.agent_id; }

using StoreCall = std::function<Json(const Json& args, const ToolCtx& ctx)>;

/// The store's refusals and file errors become failed results; a change that succeeded is announced.
runtime::ToolHandler contract_tool(StoreCall call, std::string change = {}) {
  // Both values move into the closure because the handler outlives this call. An empty `change`
  // marks a tool that announces nothing, as for status, read, drift and mock.
  return [call = std::move(call), change = std::move(change)](const Json& args, ToolCtx& ctx) -> ToolResult {
    Json result;
    try {
      result = call(args, ctx);
    } catch (const ContractError& error) {
      return Json::object({{"ok", false}, {"error", error.what()}});
    } catch (const OsError& error) {
      return Json::object({{"ok", false}, {"error", fmt::format("contract file error: {}", error.what())}});
    }
    // Reached only when the call did not throw, and a verification with `ok` false sends no
    // notice. The return value of `push` is ignored, so a lost notice does not alter the tool's
    // answer.
    if (!change.empty() && result["ok"].truthy()) push(change, result);
    if (!result["ok"].truthy() && !result.has("error")) {
      // A verification that found problems, or a drift check with findings: the findings are the answer.
      Json findings = result;
      // Only the copy loses the flag: `{"ok": false, "missing": 2}` becomes `{"ok": false,
      // "missing": 2, "result": {"missing": 2}}`. A result that already carries an `error` is left
      // as it came.
      findings.erase("ok");
      result.set("result", findings);
    }
    return result;
  };
}

// Empty entries are skipped, so a list of nothing but empty strings reaches `implement` as no
// files.
Strings files_arg(const Json& args) {
  Strings files;
  for (const Json& each : args["files"].items())
    if (!each.str().empty()) files.push_back(each.str());
  return files;
}

}  // namespace

void register_contract_tools() {
  runtime::bind_tools(
      "contract", {{"contract.status",
                    contract_tool([](const Json&, const ToolCtx& ctx) { return contract_status(ctx.directory()); })},
                   {"contract.read", contract_tool([](const Json& args, const ToolCtx& ctx) {
                      return read(text_arg(args, "operation"), text_arg(args, "state"), ctx.directory());
                    })},
                   {"contract.propose", contract_tool(
                                            [](const Json& args, const ToolCtx& ctx) {
                                              // A definition left out is passed on as an empty
                                              // object, so `propose` is not handed null for it.
                                              const Json& definition = args["definition"];
                                              return propose(text_arg(args, "operation"),
                                                             definition.is_null() ? Json::object() : definition,
                                                             actor_of(ctx), text_arg(args, "note"), ctx.directory());
                                            },
                                            "proposed")},
                   {"contract.agree", contract_tool(
                                          [](const Json& args, const ToolCtx& ctx) {
                                            return agree(text_arg(args, "operation"), actor_of(ctx),
                                                         text_arg(args, "note"), ctx.directory());
                                          },
                                          "agreed")},
                   {"contract.implement", contract_tool(
                                              [](const Json& args, const ToolCtx& ctx) {
                                                return implement(text_arg(args, "operation"), actor_of(ctx),
                                                                 files_arg(args), text_arg(args, "baseUrl"),
                                                                 text_arg(args, "note"), ctx.directory());
                                              },
                                              "implemented")},
                   {"contract.verify", contract_tool(
                                           [](const Json& args, const ToolCtx& ctx) {
                                             return verify(text_arg(args, "operation"), text_arg(args, "baseUrl"),
                                                           ctx.directory());
                                           },
                                           "verified")},
                   {"contract.drift", contract_tool([](const Json& args, const ToolCtx& ctx) {
                      return drift(runtime::flag_arg(args, "mark"), ctx.directory());
                    })},
                   {"contract.mock", contract_tool([](const Json& args, const ToolCtx& ctx) {
                      return mock_response(text_arg(args, "operation"), ctx.directory());
                    })}});
}

}  // namespace qorvane::bridge::contracts
