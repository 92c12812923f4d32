#include "base/data.hpp"

#include <fcntl.h>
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
  const Path path = data_path(relative);
  vouch_for_data(path);
  Value value = load(path);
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
  return load_once<std::string>(relative, [](const Path& path) { return read_bytes(path); });
}

std::string data_prompt(std::string_view relative) { return remove_suffix(data_text(relative), "\n"); }

const Json& data_json(std::string_view relative) {
  return load_once<Json>(relative, [](const Path& path) { return Json::parse(read_bytes(path)); });
}

void check_data_reads(DataReadCheck check) { data_read_check = check; }

bool vouch_for_data(const Path& path) {
  const DataReadCheck check = data_read_check;
  return !check || check(path);
}

std::optional<std::string> read_vouched_data(const Path& path) {
  // A file changed during the read is taken again: the look after it has put it back.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!vouch_for_data(path)) return std::nullopt;
    struct stat read{};
    std::string bytes;
    try {
      const Fd file = open_file(path, O_RDONLY | O_NOFOLLOW);
      bytes = read_all(file.get());
      if (::fstat(file.get(), &read) != 0) return std::nullopt;
    } catch (const OsError&) {
      return std::nullopt;
    }
    if (!vouch_for_data(path)) return std::nullopt;
    struct stat now{};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == read.st_dev && now.st_ino == read.st_ino &&
        now.st_size == read.st_size && now.st_mtim.tv_sec == read.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == read.st_mtim.tv_nsec && now.st_ctim.tv_sec == read.st_ctim.tv_sec &&
        now.st_ctim.tv_nsec == read.st_ctim.tv_nsec)
      return bytes;
  }
  return std::nullopt;
}

}  // namespace qorvane
