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

/// Told before a shipped file or folder is read, so that what reads it after the start finds only what the
/// program's guard vouches for. Set once, at start-up; it must not throw. It answers whether the file now stands as
/// vouched for (false: the look did not end in time).
using DataReadCheck = bool (*)(const Path& path);
void check_data_reads(DataReadCheck check);
/// Asks the check about a shipped file or folder that is about to be read; `data_text` and `data_json` ask at their
/// one read of a file.
bool vouch_for_data(const Path& path);
/// The bytes of a shipped file that is handed to another program, read once and vouched for before and after the
/// read, so that the program is given what was checked and never opens the path again. None when the file could not
/// be read as vouched for.
std::optional<std::string> read_vouched_data(const Path& path);

}  // namespace qorvane
