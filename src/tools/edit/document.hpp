#pragma once

#include <string>
#include <string_view>

namespace qorvane::tools {

struct Edit {
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

struct EditOutcome {
  enum class Status { applied, ambiguous, not_found };
  Status status = Status::not_found;
  size_t count = 0;           ///< the replacements made, or the occurrences of an ambiguous anchor
  std::string_view strategy;  ///< how an applied anchor was matched

  bool applied() const { return status == Status::applied; }
};

/// A file's text under edit. Anchors are matched as if every line ended with LF; lines that an edit
/// does not touch keep their own endings, and new lines get the one that the file mostly uses.
class Document {
 public:
  explicit Document(std::string bytes);

  /// Changes nothing unless the edit applies. The anchor must not be empty.
  EditOutcome apply(const Edit& edit);

  /// With LF line ends.
  const std::string& text() const { return text_; }
  /// As it is to be stored.
  const std::string& bytes() const { return bytes_; }

 private:
  void replace(std::string_view from, std::string_view to);

  std::string bytes_;
  std::string text_;
  std::string_view line_end_;
};

}  // namespace qorvane::tools
