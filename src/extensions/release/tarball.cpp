#include "extensions/release/tarball.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/error.hpp"
#include "base/text.hpp"
#include "extensions/package/archive_error.hpp"

namespace qorvane::extensions {

void extract_tarball(std::string_view data, const Path& target) {
  make_dirs(target);
  const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
    throw Error(fmt::format("Not a gzip-compressed tar archive: {}", archive_error(reader.get())));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) throw Error(fmt::format("Bad tar archive: {}", archive_error(reader.get())));
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    if (contains(name, "..") || name.starts_with("/")) throw Error("Unsafe archive path: " + name);
    const mode_t type = archive_entry_filetype(entry);
    if (name.empty() || archive_entry_hardlink(entry) || (type != AE_IFDIR && type != AE_IFREG)) continue;
    const Path destination = target / name;
    if (type == AE_IFDIR) {
      make_dirs(destination);
      continue;
    }
    make_dirs(destination.parent_path());
    std::string content;
    char buffer[64 * 1024];
    while (true) {
      const la_ssize_t got = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (got < 0) throw Error(fmt::format("Bad tar archive: {}", archive_error(reader.get())));
      if (got == 0) break;
      content.append(buffer, static_cast<size_t>(got));
    }
    remove_file(destination);
    write_bytes(destination, content, (archive_entry_perm(entry) & S_IXUSR) != 0 ? 0777 : 0666);
  }
}

}  // namespace qorvane::extensions
