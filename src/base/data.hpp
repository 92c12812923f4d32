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
/// Asks the check about a shipped file or folder that is about to be read. A file is read through
/// `read_vouched_data` instead: a process left running could change it between the look and a read by its path.
bool vouch_for_data(const Path& path);
/// The bytes of a shipped file, read once and vouched for before and after the read, and kept only if the path
/// still holds the very file that was read: whoever uses them (this program, or another that it hands them to) is
/// given what was checked and never opens the path again. None when the file could not be read as vouched for.
std::optional<std::string> read_vouched_data(const Path& path);
/// As `read_vouched_data`, for a reader that cannot go on without the file. Throws OsError.
std::string vouched_data_bytes(const Path& path);

}  // namespace qorvane
