/*
 * Keeps bytes in anonymous memfd files. One function returns a file for a reader to start on at
 * once, one returns a file sealed against change, and the last walks another process's descriptors
 * in `/proc` to collect the sealed texts it holds. The two that deal with seals share the mask
 * `all_seals`.
 */
#include "base/memory_file.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace qorvane {

Fd memory_file(std::string_view content) {
  Fd file(memfd_create("input", MFD_CLOEXEC));
  // Writing leaves the file offset at the end, so without the seek a reader would get end of file
  // at once.
  if (!file || !write_all(file.get(), content) || lseek(file.get(), 0, SEEK_SET) != 0) throw OsError(errno);
  return file;
}

Fd sealed_memory_file(const char* name, std::string_view content) {
  constexpr int attempts = 3;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Fd file(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return {};
    if (!write_all(file.get(), content) || fcntl(file.get(), F_ADD_SEALS, all_seals) != 0) return {};
    // One byte longer than the content, so that surplus bytes show: for 5 bytes of content the
    // buffer takes 6, and only a read of exactly 5 passes.
    std::string back(content.size() + 1, '\0');
    if (pread(file.get(), back.data(), back.size(), 0) == static_cast<ssize_t>(content.size()) &&
        std::string_view(back).substr(0, content.size()) == content) {
      return file;
    }
  }
  return {};
}

std::vector<std::string> sealed_memory_files_of(pid_t pid, const char* name, size_t most) {
  std::vector<std::string> found;
  const std::string expected = fmt::format("/memfd:{} (deleted)", name);
  for (const Path& entry : list_dir(fmt::format("/proc/{}/fd", pid))) {
    std::error_code error;
    if (fs::read_symlink(entry, error).native() != expected) continue;
    const Fd file(::open(entry.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status{};
    if (!file || (::fcntl(file.get(), F_GET_SEALS) & all_seals) != all_seals || ::fstat(file.get(), &status) != 0 ||
        status.st_size <= 0 || static_cast<size_t>(status.st_size) > most)
      continue;
    // Sealed, so its size is that of what its process wrote.
    std::string text(static_cast<size_t>(status.st_size), '\0');
    if (::pread(file.get(), text.data(), text.size(), 0) == status.st_size) found.push_back(std::move(text));
  }
  return found;
}

}  // namespace qorvane
