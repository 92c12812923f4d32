/*
 * Walks a package folder recursively and fingerprints it by hashing one line per regular file, in
 * walk order, so a change of that order changes the result.
 */
#include "extensions/package/integrity.hpp"

#include "base/error.hpp"
#include "base/file_hash.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"

namespace qorvane::extensions {

void walk_package(const Path& directory, const std::function<void(const Path&)>& visit,
                  const std::function<bool(const Path&)>& descend) {
  for (const Path& entry : list_dir(directory)) {
    visit(entry);
    // The visit comes before the descent, so a folder is reported ahead of its contents. Without
    // the link test, a link to a parent folder could send the walk round in circles.
    if (!is_link(entry) && is_dir(entry) && (!descend || descend(entry))) walk_package(entry, visit, descend);
  }
}

std::string package_path(const Path& path, const Path& root) { return relative_path(path, root).generic_string(); }

std::string compute_integrity(const Path& directory) {
  Strings lines;
  walk_package(directory, [&](const Path& entry) {
    if (is_link(entry) || !is_file(entry)) return;
    const auto digest = sha256_file_hex(entry);
    if (!digest) throw OsError(fmt::format("cannot read {}", entry.native()), EIO);
    lines.push_back(fmt::format("{}:{}", package_path(entry, directory), *digest));
  });
  return sha256_hex(join(lines, "\n"));
}

}  // namespace qorvane::extensions
