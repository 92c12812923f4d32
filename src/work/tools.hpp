#pragma once

/// The tools with which the model keeps its books and ends its work.
namespace qorvane::work {

void register_work_tools();

}  // namespace qorvane::work
