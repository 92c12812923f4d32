#pragma once

#include <cstdint>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "foundation/runtime_config.hpp"

/// The budget tuning page: one self-contained HTML file that shows what one request's budget did with
/// each block, re-runs the budget arithmetic in the browser when a share changes, and exports the
/// changed values as a `.config` file.
namespace qorvane::context {

/// How much of a block's original and compressed text the page carries, in characters.
inline constexpr size_t budget_page_text_limit = 200'000;

/// The object the page is drawn from. `rows` are a request's `_budget_rows`, `window` its
/// `_budget_window`; the gateway's own block never appears.
Json budget_page_data(const Json& rows, const Json& window,
                      const std::vector<foundation::SettingDescription>& described, int64_t newest_index);

/// Writes the page to `target`, creating its folder. Throws OsError.
Path write_budget_page(const Json& data, const Path& target);

}  // namespace qorvane::context
