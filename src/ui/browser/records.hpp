#pragma once

#include <any>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event.hpp"
#include "tui/application.hpp"

/// What a command fills in to show a collection in the resource browser. A style is "class:" and a class of
/// `data/ui/browser_styles.json`.
namespace qorvane::ui {

/// The line styles that carry structure: sections, and the anchors of a diff.
inline constexpr const char* heading_style = "class:detail.heading";
inline constexpr const char* added_style = "class:detail.add";
inline constexpr const char* deleted_style = "class:detail.delete";

enum class LineState { none, ok, failed };

struct UILine {
  std::string text;
  std::string style = "class:detail";
  LineState state = LineState::none;
};

/// Only `diff` changes the drawing: its anchors are the changed lines, and it is never drawn as a timeline.
enum class DetailKind { plain, diff, document, code, sections, timeline };

struct UIDetail {
  std::string title;
  std::string subtitle;
  std::vector<UILine> lines;
  int start_line = 0;
  DetailKind kind = DetailKind::plain;
  bool collapsible = false;
  std::set<int> expanded_sections;

  /// A line for each line of the content; "(empty)" when it has none.
  static UIDetail text(std::string title, std::string_view content, std::string subtitle = "",
                       const std::string& style = "class:detail");
};

/// Its texts are drawn without escape sequences and markup.
struct UIItem {
  std::string key;
  std::string title;
  std::string subtitle;
  std::string status;
  std::string status_style = "class:muted";
  std::string badge;
  std::any payload;
  std::string search_text;  ///< matched by the filter, not shown
  std::string ordinal;      ///< with its own trailing gap

  /// The text that the filter is matched against.
  std::string haystack() const;
};

struct UIActionResult {
  std::string message;
  std::string message_style = "class:success";
  bool refresh = false;
  bool close = false;
  std::any value;
  std::optional<UIDetail> detail;
};

struct UIAction {
  std::string key;  ///< q, tab, enter, escape and / are never bound
  std::string name;
  std::string label;
  /// The item is null only with `allow_empty`. Without a handler the action closes the browser.
  std::function<UIActionResult(const UIItem* item)> handler;
  bool allow_empty = false;
};

struct UIOutcome {
  std::string action = "cancel";
  std::optional<UIItem> item;
  std::any value;
};

struct AssistantRequest {
  std::optional<UIItem> item;
  std::optional<UIDetail> detail;
  std::string prompt;
  Event cancel;
};

enum class Presentation { operations, document, timeline };

struct BrowserOptions {
  std::string title;
  /// Both loaders may throw; the failure is shown.
  std::function<std::vector<UIItem>()> load_items;
  std::function<UIDetail(const UIItem&)> load_detail;
  std::vector<UIAction> actions;
  std::string primary_action = "view";
  std::string primary_label = "View";
  bool searchable = true;
  Seconds refresh_interval = 0s;  ///< 0: no live refresh
  std::string empty_message = "Nothing here yet.";
  std::string initial_key;
  Presentation presentation = Presentation::operations;
  std::optional<std::pair<std::string, std::string>> pane_labels;
  bool collapsible_detail = false;
  bool open_on_detail = false;
  /// Runs on a worker that may outlive the browser, so it owns all that it captures.
  std::function<UIActionResult(const AssistantRequest&)> assistant_handler;
  std::string assistant_placeholder = "Ask about this context";
  std::string assistant_label = "AI";
  std::optional<tui::Tty> tty;
};

/// Without escape sequences, markup and control characters other than line feeds and tabs.
std::string plain(std::string_view text);

}  // namespace qorvane::ui
