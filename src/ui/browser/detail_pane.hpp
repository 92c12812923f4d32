#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/browser/records.hpp"

namespace qorvane::ui {

/// The reading position in one detail: scrolling, folded sections and the find. A "line" is an index into the detail's
/// lines; a "position" counts only the visible ones.
class DetailPane {
 public:
  /// Bytes of a line's sanitised text.
  struct Match {
    int line = 0;
    size_t start = 0;
    size_t end = 0;
  };

  explicit DetailPane(bool may_fold) : may_fold_(may_fold) {}

  /// Shows a detail, or none, from its start line. The find is run again on it.
  void show(std::shared_ptr<UIDetail> detail);
  const UIDetail* detail() const { return detail_.get(); }
  bool collapsible() const { return detail_ && detail_->collapsible; }
  bool folding() const { return may_fold_ && collapsible(); }

  std::vector<int> visible_lines() const;
  std::vector<int> headings() const;
  /// The section that a line lies in; -1 before the first heading.
  int section_of(int line) const;
  int selected_section() const { return section_; }

  void move(int delta);
  /// To the next or previous heading, or changed line of a diff, wrapping around.
  void jump_anchor(bool forward);
  /// Folds or unfolds the section that this heading line starts.
  void toggle_section(int line);
  void toggle_selected_section();
  void toggle_all_sections();
  /// Unfolds the first folded section.
  void read_next();

  /// Finds every occurrence, literally and without regard to case, and goes to the first. Empty: no find.
  void find(std::string query);
  void jump_match(int delta);
  const std::string& query() const { return query_; }
  const std::vector<Match>& matches() const { return matches_; }
  /// -1 without a match.
  int current_match() const { return match_; }

  int scroll = 0;        ///< the first position drawn
  int body_height = 23;  ///< the rows of the pane that lines may take

 private:
  void rebuild_matches();
  void go_to_section(int section);
  int position_of(int line) const;

  bool may_fold_;
  std::shared_ptr<UIDetail> detail_;
  int cursor_ = 0;
  int section_ = 0;
  std::string query_;
  std::vector<Match> matches_;
  int match_ = -1;
};

}  // namespace qorvane::ui
