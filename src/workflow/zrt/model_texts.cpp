#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::zrt {

const std::string_view tool_description =
    "Compile or run a .zrt multi-agent workflow file. Syntax: an optional file-level line "
    "\"@line [in(...), out(...)]\" declares the workflow's inputs and outputs. "
    "\"#agent# [in(...), out(...)] { steps }\" declares a named agent with optional structured input and output. "
    "\"(prompt.md)#agent#\" or \"#agent#(prompt.md)\" binds a custom system prompt file. "
    "\"#agent@model#\" pins a backend model from the available model table. An optional \":gear\" suffix "
    "(\"#agent:high#\", \"#agent@model:low#\") pins thinking effort, one of auto, none, low, medium, high, max; nested "
    "agents inherit it until they pin their own. Use none for mechanical steps, high for judgement steps, auto to let "
    "the backend choose, and omit it to inherit. \"// ... //\" is a parallel block that holds complete agents only; "
    "it is not a comment. \"->\" marks an ordered todo item inside the current agent run. A ``` ... ``` block is a "
    "comment. Binding example: @line [in(prompt)] #architect# [in(prompt = $input.prompt), out(design: file)] { -> "
    "Read $self.prompt and write the design to design.md -> agent_return({ \"design\": \"design.md\" }) }. Never "
    "write in(prompt) in body text: bind with [in(prompt = $input.prompt)] and read $self.prompt. Write each step of a "
    "multi-step body with \"->\"; when out(...) is declared, agent_return is the final \"->\" step. agent_send and "
    "agent_receive serve runtime mailbox coordination with the parent and own children; "
    "agent_return({ \"name\": value }) submits formal structured results. Declared out(...) values are the only "
    "structured values visible to parent scopes, later agents or ZRN nodes (#agent.name). Parallel agents are "
    "isolated while they run and read declared outputs only after the block. action=compile parses and validates "
    "without executing.";

const std::string_view comm_tools =
    "Communication tools:\n"
    "- agent_send(to, message): send a runtime mailbox message to your parent or to one of your own children.\n"
    "- agent_receive(from, timeout?): wait for a message from a specific member (60 s by default).\n"
    "- agent_return({ \"name\": value }): submit your declared outputs; it does not stop you.\n"
    "Mailbox messages are process coordination only. Data meant for later agents or for ZRN must be declared in "
    "out(...) and included under the same key in agent_return.";

}  // namespace qorvane::workflow::zrt
