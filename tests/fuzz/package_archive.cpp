#include <cstdint>
#include <cstdlib>

#include "base/error.hpp"
#include "base/files.hpp"
#include "extensions/package/archives.hpp"
#include "extensions/release/tarball.hpp"

using namespace qorvane;

namespace {

/// Whatever an archive holds, what it leaves behind lies inside the target and is no link.
void check_inside(const Path& target) {
  for (fs::recursive_directory_iterator at(target), end; at != end; ++at) {
    if (at->is_symlink() || !is_within(absolute_path(at->path()), absolute_path(target))) std::abort();
  }
}

}  // namespace

/// The input is an archive from outside: a package, or a release tarball.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Path root = make_temp_dir("fuzz-archive-");
  for (const bool tarball : {false, true}) {
    const Path target = root / (tarball ? "tar" : "zip");
    try {
      tarball ? extensions::extract_tarball(bytes, target) : extensions::extract_package_archive(bytes, target);
    } catch (const Error&) {
    }
    if (is_dir(target)) check_inside(target);
  }
  if (entry_exists(root.parent_path() / "escaped")) std::abort();
  try {
    for (const extensions::HeldEntry& entry : extensions::read_package_archive(bytes).entries) {
      const Path path(entry.path);
      if (path.empty() || path.is_absolute() || path.lexically_normal() != path || *path.begin() == "..") std::abort();
    }
  } catch (const Error&) {
  }
  remove_tree(root);
  return 0;
}
