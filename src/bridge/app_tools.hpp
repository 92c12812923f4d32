#pragma once

namespace qorvane::bridge {

/// Registers the `app.*` tools, through which the model lists, writes, trusts, starts and stops hosted applications.
void register_app_tools();

}  // namespace qorvane::bridge
