#pragma once

#include "tui/fragments.hpp"

namespace qorvane::ui::agents_view {

using tui::Fragment;
using namespace tui::fragments;

}  // namespace qorvane::ui::agents_view
