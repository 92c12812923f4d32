#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "tools/pager/page_table.hpp"

namespace qorvane::tools {

/// The definitions or headings in those lines of the file, each with its line number; at most 24.
Strings index_entries(const Path& path, LineRange lines);

/// What the model keeps of a page it has left: where it was, its index and the model's own note.
std::string render_stub(const Path& path, int64_t page, int64_t page_count, LineRange lines, std::string_view note);

}  // namespace qorvane::tools
