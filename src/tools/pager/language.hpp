#pragma once

#include <string_view>

#include "base/files.hpp"

namespace qorvane::tools {

/// The kinds of file whose structure the pager knows.
enum class Language { other, python, script, markdown };

Language language_of(const Path& path);
/// Whether a top-level definition or a heading begins with the text.
bool starts_section(Language language, std::string_view text);

}  // namespace qorvane::tools
