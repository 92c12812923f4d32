#pragma once

#include <memory>
#include <string>
#include <string_view>

struct VTerm;

namespace qorvane::terminal {

/// The picture that a real terminal would show for a session's raw output.
class TerminalPreview {
 public:
  /// One line for each row, without trailing blanks. `text` is the whole output; when it has only
  /// grown since the last call, just the new part is interpreted.
  std::string render(std::string_view text, int columns = 100, int rows = 24);

 private:
  void start_over(int columns, int rows);
  std::string row_text(int row) const;

  std::shared_ptr<VTerm> emulator_;
  std::string fed_;
  int columns_ = 0;
  int rows_ = 0;
};

}  // namespace qorvane::terminal
