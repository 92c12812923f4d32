#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "tools/pager/page_table.hpp"

namespace qorvane::tools {

/// Which lines of a file to deliver, and in what form.
struct Window {
  LineRange lines;
  bool line_numbers = true;
  int64_t max_bytes = 0;

  bool operator==(const Window&) const = default;
};

struct WindowBody {
  std::string text;
  int64_t lines_returned = 0;
  std::optional<int64_t> total_lines;  ///< none for an empty file, and for a huge one not read to its end
  bool truncated = false;              ///< lines of the file follow
  bool byte_truncated = false;         ///< the byte cap cut the window
};

/// Throws OsError.
WindowBody read_window(const Path& path, const Window& window);

/// A window of one version of a file.
struct BodyKey {
  std::string path;
  Json fingerprint;
  Window window;

  bool operator==(const BodyKey&) const = default;
};

/// The pages delivered lately, shared by all agents of the process.
void cache_body(const BodyKey& key, const WindowBody& body);
std::optional<WindowBody> cached_body(const BodyKey& key);

}  // namespace qorvane::tools
