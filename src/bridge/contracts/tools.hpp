#pragma once

namespace qorvane::bridge::contracts {

/// The `contract.*` tools.
void register_contract_tools();

}  // namespace qorvane::bridge::contracts
