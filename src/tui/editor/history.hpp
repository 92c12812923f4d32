#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace qorvane::tui {

/// The lines accepted so far, oldest first, kept in a file that several processes append to: one JSON string a line.
/// The file is read in the background, and no failure of it is reported. For one thread.
class History {
 public:
  /// Whether a line may be kept. It is asked again before a stored line is offered.
  using Filter = std::function<bool(std::string_view)>;

  /// Without a file, the lines live in memory only.
  explicit History(Path file = {}, Filter admits = {});

  /// Skips a blank line and a repeat of the newest one.
  void add(const std::string& line);

  size_t size() const { return entries().size(); }
  const std::string& at(size_t index) const { return entries()[index]; }
  /// The nearest entry before, or after, `index` that holds `part`.
  std::optional<size_t> before(size_t index, std::string_view part = "") const;
  std::optional<size_t> after(size_t index, std::string_view part = "") const;
  /// How the newest entry that begins with `text` goes on, to the end of that line. Never waits for the file.
  std::string suggestion(std::string_view text) const;

 private:
  Strings& entries() const;
  bool admits(std::string_view line) const { return !admits_ || admits_(line); }

  Path file_;
  Filter admits_;
  std::shared_ptr<Strings> entries_ = std::make_shared<Strings>();  ///< the loader's until `loaded_` is set
  Event loaded_;
};

}  // namespace qorvane::tui
