#pragma once

/// The model's way into ZRN: the `zrn` tool.
namespace qorvane::workflow::zrn {

void register_zrn_tool();

}  // namespace qorvane::workflow::zrn
