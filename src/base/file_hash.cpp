#include "base/file_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "base/fd.hpp"
#include "base/hash.hpp"

namespace qorvane {

std::optional<std::string> sha256_file_hex(const Path& path) {
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status{};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  // Fetched once: looking the algorithm up costs more than hashing a small file.
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), sha256, nullptr) != 1) return std::nullopt;
  std::array<char, 65536> piece;
  while (const ssize_t count = read(file.get(), piece.data(), piece.size())) {
    if (count > 0) {
      EVP_DigestUpdate(context.get(), piece.data(), static_cast<size_t>(count));
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  std::string digest(static_cast<size_t>(EVP_MD_get_size(sha256)), '\0');
  EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), nullptr);
  return to_hex(digest);
}

}  // namespace qorvane
