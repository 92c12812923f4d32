/*
 * Hashes a file through one 64 KiB buffer, after making sure that it is a regular file.
 */
#include "base/file_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/fd.hpp"
#include "base/hash.hpp"

namespace qorvane {

std::optional<std::string> sha256_file_hex(const Path& path) {
  // `O_NONBLOCK` keeps a FIFO from blocking the open. A failed open leaves -1, which `fstat`
  // rejects.
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status{};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  Sha256 digest;
  std::array<char, 65536> piece;
  while (const ssize_t count = read(file.get(), piece.data(), piece.size())) {
    if (count > 0) {
      digest.update({piece.data(), static_cast<size_t>(count)});
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return to_hex(digest.finish());
}

}  // namespace qorvane
