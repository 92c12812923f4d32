/*
 * Keeps one process-wide switching flag behind a recursive mutex, which an Admission holds for its
 * whole life, so no other thread can flip the flag while work is being admitted.
 */
#include "foundation/admission.hpp"

#include "foundation/accounts.hpp"

namespace qorvane::foundation::accounts {
namespace {

std::recursive_mutex gate;
bool switching = false;

}  // namespace

Admission::Admission() : lock_(gate) {}

Admission::operator bool() const { return !switching; }

void freeze_admissions(const std::function<bool()>& check_idle) {
  const std::lock_guard lock(gate);
  if (!check_idle()) throw AccountError("An Agent is running; account switch cancelled");
  switching = true;
}

void cancel_transition() {
  const std::lock_guard lock(gate);
  switching = false;
}

}  // namespace qorvane::foundation::accounts
