#include "base/data.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>

#include "base/fd.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"

namespace qorvane {
namespace {

std::atomic<DataReadCheck> data_read_check = nullptr;

/// The cache is not held while a file loads, so that one thread's large file does not hold up another's small one.
/// Two threads may load the same file at once: the first to finish keeps its value.
template <class Value, class Load>
const Value& load_once(std::string_view relative, const Load& load) {
  static Locked<std::map<std::string, Value, std::less<>>> cache;
  {
    const auto loaded = cache.lock();
    if (const auto found = loaded->find(relative); found != loaded->end()) return found->second;
  }
  Value value = load(vouched_data_bytes(data_path(relative)));
  return cache.lock()->try_emplace(std::string(relative), std::move(value)).first->second;
}

}  // namespace

const Path& executable_path() {
  static const Path path = real_path("/proc/self/exe");
  return path;
}

Path data_path(std::string_view relative) {
  static const Path root = real_path(executable_path().parent_path() / "../share/qorvane");
  return root / relative;
}

const std::string& data_text(std::string_view relative) {
  return load_once<std::string>(relative, [](std::string bytes) { return bytes; });
}

std::string data_prompt(std::string_view relative) { return remove_suffix(data_text(relative), "\n"); }

const Json& data_json(std::string_view relative) {
  return load_once<Json>(relative, [](const std::string& bytes) { return Json::parse(bytes); });
}

void check_data_reads(DataReadCheck check) { data_read_check = check; }

bool vouch_for_data(const Path& path) {
  const DataReadCheck check = data_read_check;
  return !check || check(path);
}

namespace {

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino && one.st_size == other.st_size &&
         one.st_mtim.tv_sec == other.st_mtim.tv_sec && one.st_mtim.tv_nsec == other.st_mtim.tv_nsec &&
         one.st_ctim.tv_sec == other.st_ctim.tv_sec && one.st_ctim.tv_nsec == other.st_ctim.tv_nsec;
}

/// None when the file could not be read as vouched for; an error that opening or reading it raised passes on.
std::optional<std::string> read_vouched(const Path& path) {
  // A file changed during the read is taken again: the look after it has put it back.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!vouch_for_data(path)) return std::nullopt;
    struct stat read{};
    const Fd file = open_file(path, O_RDONLY | O_NOFOLLOW);
    std::string bytes = read_all(file.get());
    if (::fstat(file.get(), &read) != 0) return std::nullopt;
    if (!vouch_for_data(path)) return std::nullopt;
    struct stat now{};
    if (::lstat(path.c_str(), &now) == 0 && same_file(now, read)) return bytes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_vouched_data(const Path& path) {
  try {
    return read_vouched(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

std::string vouched_data_bytes(const Path& path) {
  std::optional<std::string> bytes = read_vouched(path);
  if (!bytes) throw OsError(fmt::format("{} could not be read as this installation holds it", path.native()), EAGAIN);
  return std::move(*bytes);
}

}  // namespace qorvane
