/*
 * Reads whole regular files into strings, can report a missing one as no value, and turns raw
 * bytes into UTF-8 text.
 */
#include "tools/files/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::tools {

RegularFile RegularFile::open(const Path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) throw OsError(errno, path.native());
  if (S_ISDIR(status.st_mode)) throw OsError(EISDIR, path.native());
  if (!S_ISREG(status.st_mode)) throw OsError("Not a regular file: " + quote_literal(path.native()), ENOTSUP);
  // O_NONBLOCK keeps the open from waiting if a FIFO has taken the file's place since the stat.
  return {open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY), status.st_size};
}

std::string read_regular_file(const Path& path) { return read_all(RegularFile::open(path).fd.get()); }

std::optional<std::string> read_if_present(const Path& path) try {
  return read_regular_file(path);
} catch (const OsError& error) {
  // Only ENOENT counts as absence; a directory (EISDIR) or a denied read still throws.
  if (error.code() != ENOENT) throw;
  return std::nullopt;
}

std::string as_text(std::string bytes) {
  if (!is_valid_utf8(bytes)) bytes = decode_lossy(bytes);
  return contains(bytes, "\r") ? normalize_newlines(bytes) : std::move(bytes);
}

}  // namespace qorvane::tools
