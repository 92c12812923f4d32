#include "base/memory_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"

namespace qorvane {

Fd memory_file(std::string_view content) {
  Fd file(memfd_create("input", MFD_CLOEXEC));
  if (!file || !write_all(file.get(), content) || lseek(file.get(), 0, SEEK_SET) != 0) throw OsError(errno);
  return file;
}

}  // namespace qorvane
