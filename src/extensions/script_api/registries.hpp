#pragma once

#include "runtime/shell_session.hpp"
#include "runtime/state.hpp"
#include "script/value.hpp"

/// The program's records as Python code sees them.
namespace qorvane::extensions {

/// None for a null session.
script::Value session_value(const runtime::SessionPtr& session);
runtime::SessionPtr session_from(const script::Value& value);

/// Lends an agent's state to Python as a mapping. Assignments arrive at once; changes inside a
/// member that was read arrive when the loan ends.
class LentState {
 public:
  explicit LentState(const runtime::StatePtr& state);
  LentState(const LentState&) = delete;
  ~LentState();
  const script::Value& value() const { return mapping_; }

 private:
  script::Value mapping_;
};

}  // namespace qorvane::extensions
