#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Fitting a long output into the room it has in the model's context. Sizes are characters.
namespace qorvane::runtime {

/// `header`, `body` and `footer` in at most `max_chars`. A body that is too long loses its middle to
/// a marker that names the file holding all of it.
std::string truncate_middle(std::string_view body, int64_t max_chars, std::string_view header = {},
                            std::string_view footer = {});

/// Keeps the text under the project's `outputs/`, named after its content, so that the same output is
/// always described the same way. Returns the path; empty when it cannot be written.
std::string save_full_output(std::string_view body);

}  // namespace qorvane::runtime
