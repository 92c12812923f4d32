/*
 * Keeps the state of a browsing run consistent as rows load, the filter changes and actions run.
 * Loaded items pass through filter into rows_, select clamps the index, and sync_detail brings the
 * matching detail from the cache or the loader. rows_ points into items_, so whatever replaces the
 * items must filter again before a row is read. Keys, not indexes, carry the selection and the
 * shown detail across a reload.
 */
#include "ui/browser/model.hpp"

#include "tui/fit.hpp"

namespace qorvane::ui {

UIActionResult failure_result(std::string_view label, const std::exception& error) {
  return {.message = fmt::format("{} failed: {}", label, describe(error)), .message_style = "class:error"};
}

// `given` is moved into `options` first, and the other initializers read `options`. The initial
// key sits in last_key_, where the first reload finds it because no row is selected yet.
BrowserModel::BrowserModel(BrowserOptions given)
    : options(std::move(given)), detail(options.collapsible_detail), last_key_(options.initial_key) {
  if (options.open_on_detail) mode = focus = Pane::detail;
  search.on_change = [this] { on_search_changed(); };
}

void BrowserModel::resize(tui::Size size) {
  const bool was_wide = is_wide();
  size_ = size;
  detail.body_height = std::max(size.rows - chrome_rows, 4);
  // The narrow list loads no detail, so growing to the wide layout has to fetch one.
  if (is_wide() && !was_wide && !detail.detail()) sync_detail();
}

void BrowserModel::reload() {
  // Copied before the items go away. After a failed load the list is empty, and the next reload
  // falls back on last_key_ to find a row again.
  const std::string key = selected_item() ? selected_item()->key : last_key_;
  std::vector<UIItem> loaded;
  try {
    loaded = options.load_items();
    set_status("");
  } catch (const std::exception& error) {
    set_status("Could not load items: " + describe(error), "class:error");
  }
  items_ = std::move(loaded);
  haystacks_.clear();
  for (const UIItem& item : items_) haystacks_.push_back(case_fold(item.haystack()));
  filter(key);
}

void BrowserModel::refresh_live() {
  const auto key = detail_key_;
  const int scroll = detail.scroll;
  auto [message, style] = std::pair(status, status_style);
  // Forgetting the shown key makes sync_detail load again instead of returning early. A successful
  // reload clears the status, so the old one is put back below; a failed one leaves its error in
  // place.
  drop_details();
  reload();
  if (key && detail_key_ == key) detail.scroll = scroll;
  if (status.empty()) set_status(std::move(message), std::move(style));
}

/// Without a key the selection goes to the first row.
void BrowserModel::filter(const std::optional<std::string>& select_key) {
  const std::string query = trim(case_fold(list_query_));
  rows_.clear();
  for (size_t i = 0; i < items_.size(); ++i) {
    if (tui::fuzzy_match(haystacks_[i], query)) rows_.push_back(&items_[i]);
  }
  if (!select_key) return select(0);
  const auto found = std::ranges::find(rows_, *select_key, &UIItem::key);
  // If the key is gone, the old index stands and select clamps it: when index 4 was the last of 5
  // rows and that row goes, index 3 is selected.
  select(found == rows_.end() ? selected_ : static_cast<int>(found - rows_.begin()));
}

const UIItem* BrowserModel::selected_item() const { return rows_.empty() ? nullptr : rows_[selected_]; }

void BrowserModel::select(int index) {
  // The outer max comes last so that an empty list, whose upper bound is -1, yields 0.
  selected_ = std::max(std::min(index, static_cast<int>(rows_.size()) - 1), 0);
  list_scroll = std::min(list_scroll, selected_);
  sync_detail();
}

void BrowserModel::view_selected() {
  mode = focus = Pane::detail;
  sync_detail(true);
}

void BrowserModel::back_to_list() { mode = focus = Pane::list; }

// Makes the detail pane match the selection. The shown key saves work when nothing changed, the
// cache serves rows seen before, and `force` bypasses both.
void BrowserModel::sync_detail(bool force) {
  const UIItem* item = selected_item();
  if (!item || !options.load_detail) {
    find_key_.reset();
    return show_detail(nullptr, std::nullopt);
  }
  if (!force && detail_key_ == item->key) return;
  // The narrow list shows no detail, so none is loaded.
  if (!force && !is_wide() && mode == Pane::list) return show_detail(nullptr, std::nullopt);

  last_key_ = item->key;
  auto& cached = detail_cache_[item->key];
  if (force || !cached) cached = load_detail(*item);
  // A find survives a reload of its own row but is dropped when another row takes over.
  if (find_key_ && find_key_ != item->key) detail.find("");
  find_key_ = item->key;
  show_detail(cached, item->key);
}

std::shared_ptr<UIDetail> BrowserModel::load_detail(const UIItem& item) const {
  try {
    return std::make_shared<UIDetail>(options.load_detail(item));
  } catch (const std::exception& error) {
    // A failure becomes a detail like any other and is cached too, until a forced load or
    // drop_details. UIDetail::text makes at least one line, so front() is valid.
    auto failure = std::make_shared<UIDetail>(UIDetail::text(item.title, "Could not load detail: " + describe(error)));
    failure->lines.front().style = "class:error";
    return failure;
  }
}

void BrowserModel::show_detail(std::shared_ptr<UIDetail> content, std::optional<std::string> key) {
  detail.show(std::move(content));
  detail_key_ = std::move(key);
}

void BrowserModel::drop_details() {
  detail_cache_.clear();
  detail_key_.reset();
}

void BrowserModel::execute_action(const UIAction& action) {
  // A copy: the handler may have the rows reloaded.
  const auto item = selected_copy();
  if (!item && !action.allow_empty) return;
  if (!action.handler) return close({action.name, item, item ? item->payload : std::any()});

  UIActionResult result;
  try {
    result = action.handler(item ? &*item : nullptr);
  } catch (const std::exception& error) {
    result = failure_result(action.label, error);
  }
  if (result.detail) {
    const auto content = std::make_shared<UIDetail>(std::move(*result.detail));
    if (item) detail_cache_[item->key] = content;
    show_detail(content, item ? std::optional(item->key) : std::nullopt);
    mode = focus = Pane::detail;
  }
  if (result.refresh) {
    drop_details();
    reload();
  }
  // Set after the reload, which writes the status itself.
  set_status(std::move(result.message), std::move(result.message_style));
  if (result.close) close({action.name, item, std::move(result.value)});
}

void BrowserModel::primary() {
  const UIItem* item = selected_item();
  if (!item) return;
  const auto action = std::ranges::find(options.actions, options.primary_action, &UIAction::name);
  if (action != options.actions.end()) {
    execute_action(*action);
  } else if (options.primary_action != "view") {
    close({options.primary_action, *item, item->payload});
  } else {
    view_selected();
  }
}

void BrowserModel::close(UIOutcome result) {
  // Stored before on_close, because ResourceBrowser::run returns it once the application exits.
  outcome = std::move(result);
  if (on_close) on_close();
}

void BrowserModel::set_status(std::string text, std::string style) {
  status = std::move(text);
  status_style = std::move(style);
}

void BrowserModel::open_search() {
  if (!options.searchable) return;
  search_active = true;
  search_scope = !help_open && detail.detail() && detail_active() ? Pane::detail : Pane::list;
  scroll_before_search_ = detail.scroll;
  search.set_text(search_scope == Pane::detail ? detail.query() : list_query_);
  if (search_scope == Pane::detail) detail.find(search.text());
}

void BrowserModel::on_search_changed() {
  if (search_scope == Pane::detail) {
    detail.find(search.text());
  } else if (std::exchange(list_query_, search.text()) != search.text()) {
    // Reached only when the text differs, as exchange returns the previous query. A new filter
    // starts at the first row.
    filter(std::nullopt);
  }
}

void BrowserModel::cancel_search() {
  search.set_text("");
  if (search_scope == Pane::detail) detail.scroll = scroll_before_search_;
  search_active = false;
}

void BrowserModel::toggle_help() {
  help_open = !help_open;
  if (help_open) {
    // Both are swapped, since the wide layout goes by focus and the narrow one by mode.
    focus_before_help_ = std::exchange(focus, Pane::detail);
    mode_before_help_ = std::exchange(mode, Pane::detail);
  } else {
    focus = focus_before_help_;
    mode = mode_before_help_;
  }
}

std::optional<AssistantRequest> BrowserModel::begin_assistant() {
  const std::string prompt = trim(assistant.text());
  if (prompt.empty() || assistant_busy) return std::nullopt;
  assistant.set_text("");  // the next command starts on an empty line
  assistant_cancel.clear();
  assistant_busy = true;
  set_status(options.assistant_label == "AI" ? "AI is inspecting the selected context…" : "Applying command…");
  // The item and the detail are copied into the request, so the handler can work on them in
  // another thread while the model changes.
  return AssistantRequest{selected_copy(), detail.detail() ? std::optional(*detail.detail()) : std::nullopt, prompt,
                          assistant_cancel};
}

void BrowserModel::finish_assistant(UIActionResult result) {
  if (result.detail) {
    // Without a key the answer belongs to no row, so the next sync_detail does not mistake it for
    // the row's own detail.
    show_detail(std::make_shared<UIDetail>(std::move(*result.detail)), std::nullopt);
    detail.scroll = 0;
    focus = Pane::detail;
    if (!is_wide()) mode = Pane::detail;
  }
  if (result.refresh) reload();
  set_status(or_default(result.message, options.assistant_label + " complete"), std::move(result.message_style));
  assistant_busy = false;
}

void BrowserModel::leave_assistant() {
  assistant_active = false;
  // Cancelling only asks: the assistant stays busy, and takes no new prompt, until
  // finish_assistant is called.
  if (!assistant_busy) return;
  assistant_cancel.set();
  set_status(fmt::format("Cancelling {}…", to_lower(options.assistant_label)));
}

std::optional<UIItem> BrowserModel::selected_copy() const {
  return selected_item() ? std::optional(*selected_item()) : std::nullopt;
}

}  // namespace qorvane::ui
