#pragma once

#include <sys/stat.h>

#include <string_view>

#include "base/files.hpp"

namespace qorvane {

/// Told of every `write_atomic` once its file is in place, with the bytes and the status of the very file
/// written (taken after the rename): how the program's own writes are told from others'. Set once, at
/// start-up; it must not throw.
using AtomicWriteObserver = void (*)(const Path& path, std::string_view bytes, const struct stat& written);
void observe_atomic_writes(AtomicWriteObserver observer);

/// Told of every `remove_file` that removed its name, with the path as it was given: the program's own removals,
/// told apart from others' as its writes are. Set once, at start-up; it must not throw.
using RemovalObserver = void (*)(const Path& path);
void observe_removals(RemovalObserver observer);

}  // namespace qorvane
