#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace qorvane {

/// A nameless file, ready to be read from its start. Unlike a pipe, it needs nobody to keep feeding it. Throws OsError.
Fd memory_file(std::string_view content);

/// The seals that keep a memory file's bytes as they are for as long as it exists.
inline constexpr int all_seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

/// A memory file named `name` that holds `content` and can no longer change, close-on-exec; none if that could not
/// be made. It is read back once sealed, since any process of the account may have written to it through `/proc`
/// before the seal.
Fd sealed_memory_file(const char* name, std::string_view content);

/// What each sealed memory file named `name` that the process `pid` holds open says, in the order of its
/// descriptors, each of at most `most` bytes: what that process wrote, since nothing can have changed it once sealed.
std::vector<std::string> sealed_memory_files_of(pid_t pid, const char* name, size_t most);

}  // namespace qorvane
