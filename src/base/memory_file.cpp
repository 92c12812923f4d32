#include "base/memory_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.hpp"

namespace qorvane {

Fd memory_file(std::string_view content) {
  Fd file(memfd_create("input", MFD_CLOEXEC));
  if (!file || !write_all(file.get(), content) || lseek(file.get(), 0, SEEK_SET) != 0) throw OsError(errno);
  return file;
}

Fd sealed_memory_file(const char* name, std::string_view content) {
  constexpr int attempts = 3;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Fd file(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return {};
    if (!write_all(file.get(), content) || fcntl(file.get(), F_ADD_SEALS, all_seals) != 0) return {};
    std::string back(content.size() + 1, '\0');
    if (pread(file.get(), back.data(), back.size(), 0) == static_cast<ssize_t>(content.size()) &&
        std::string_view(back).substr(0, content.size()) == content) {
      return file;
    }
  }
  return {};
}

}  // namespace qorvane
