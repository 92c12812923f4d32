#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::zrt {

const std::string_view tool_description =
    "Compile or run a .zrt multi-agent workflow. Syntax: optional file-level \"@line [in(...), out(...)]\" "
    "declares inputs and outputs; \"#agent# [in(...), out(...)] { steps }\" a named agent. \"(p.md)#agent#\" or "
    "\"#agent#(p.md)\" binds a prompt file; \"#agent@model#\" pins a model; \"#agent:high#\" or "
    "\"#agent@model:low#\" pins thinking effort (auto, none, low, medium, high, max), which nested agents inherit "
    "until they pin their own: use none for mechanical steps, high for judgement steps, auto to let the backend "
    "choose, and leave it out to inherit. \"// ... //\" is a parallel block of whole agents, not a comment; ``` ... "
    "``` is a comment; \"->\" marks ordered "
    "steps. Bind inputs, never write in(prompt) in text: @line [in(prompt)] #a# [in(prompt = $input.prompt), "
    "out(d: file)] { -> Read $self.prompt, write d.md -> agent_return({ \"d\": \"d.md\" }) }. With out(...), "
    "agent_return({ \"name\": value }) is the last step; declared outputs are the only structured data parent "
    "scopes, later agents or ZRN nodes (#agent.name) see; parallel agents see them only after the block. "
    "agent_send and agent_receive message the parent and own children. action=compile parses and validates without "
    "executing.";

const std::string_view comm_tools =
    "Communication tools:\n"
    "- agent_send(to, message): send a runtime mailbox message to your parent or to one of your own children.\n"
    "- agent_receive(from, timeout?): wait for a message from a specific member (60 s by default).\n"
    "- agent_return({ \"name\": value }): submit your declared outputs; it does not stop you.\n"
    "Mailbox messages are process coordination only. Data meant for later agents or for ZRN must be declared in "
    "out(...) and included under the same key in agent_return.";

}  // namespace qorvane::workflow::zrt
