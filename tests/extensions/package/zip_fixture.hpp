#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

/// Builds archives in memory with whatever names and kinds of entry a test needs.
namespace qorvane::test {

struct ZipMember {
  std::string name;
  std::string content;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string link_target;
};

/// A ZIP, or with `tarball` a gzip-compressed tar.
inline std::string make_zip(const std::vector<ZipMember>& members, bool tarball = false) {
  archive* writer = archive_write_new();
  if (tarball) {
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  } else {
    archive_write_set_format_zip(writer);
  }
  std::vector<char> buffer(64 * 1024 * 1024);
  size_t used = 0;
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const ZipMember& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_filetype(entry, member.type);
    archive_entry_set_perm(entry, member.perm);
    if (!member.link_target.empty()) archive_entry_set_symlink(entry, member.link_target.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, member.content.data(), member.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return {buffer.data(), used};
}

}  // namespace qorvane::test
