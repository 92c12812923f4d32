#pragma once

#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"

/// The files shipped under `data/`, found relative to the running executable.
namespace qorvane {

const Path& executable_path();
Path data_path(std::string_view relative);
/// A shipped file's exact content, read once. Throws OsError when the installation lacks it.
const std::string& data_text(std::string_view relative);
/// As `data_text`, without the final line end: for prompts and messages.
std::string data_prompt(std::string_view relative);
const Json& data_json(std::string_view relative);

}  // namespace qorvane
