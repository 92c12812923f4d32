#pragma once

/// The model's way into ZRT: the `zrt` tool, and the mail tools of workflow agents.
namespace qorvane::workflow::zrt {

void register_workflow_tools();

}  // namespace qorvane::workflow::zrt
