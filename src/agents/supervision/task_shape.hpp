#pragma once

#include <string_view>

#include "base/enum_names.hpp"
#include "base/text.hpp"

/// What the wording of a task says about how to organise the work. No model is asked here.
namespace qorvane::agents::supervision::auto_pilot {

enum class Strategy {
  simple,
  monitor,        ///< watching a background process
  parallel_hint,  ///< independent parts
  pipeline_hint,  ///< ordered phases
  pipeline,       ///< a phase workflow does the ordering already
};
inline constexpr EnumNames<Strategy, 5> strategies{{"simple", "monitor", "parallel_hint", "pipeline_hint", "pipeline"}};

Strategy classify_task(std::string_view task, bool has_active_workflow);

/// Cuts a task of parts or phases at its connecting words. Two to six pieces, or none.
Strings split_by_wording(std::string_view task, Strategy strategy);
/// The list of subtasks in a model's reply, however loosely it is written; empty when there is none.
Strings parse_subtask_json(std::string_view reply);

}  // namespace qorvane::agents::supervision::auto_pilot
