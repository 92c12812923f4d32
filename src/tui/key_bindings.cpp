/*
 * Keeps the bindings in one list and finds the one that a key runs. A key is joined to the
 * sequence begun before it, then tried as a full binding, as the start of a longer one, on its
 * own, and last against the bindings for any other key. `prefix_` carries a sequence from one call
 * to the next.
 */
#include "tui/key_bindings.hpp"

namespace qorvane::tui {

void KeyBindings::bind(std::string_view keys, std::function<void()> action, Condition enabled) {
  bind(keys, [action = std::move(action)](const Key&) { action(); }, std::move(enabled));
}

void KeyBindings::bind(std::string_view keys, std::function<void(const Key&)> action, Condition enabled) {
  // A blank separates the keys of a sequence, so the blank key needs a name.
  bindings_.push_back({std::string(keys == " " ? "space" : keys), std::move(action), std::move(enabled)});
}

void KeyBindings::bind_each(std::initializer_list<std::string_view> keys, const std::function<void()>& action,
                            const Condition& enabled) {
  for (const std::string_view name : keys) bind(name, action, enabled);
}

void KeyBindings::bind_other(std::function<void(const Key&)> action, Condition enabled) {
  bind("", std::move(action), std::move(enabled));
}

bool KeyBindings::binds(std::string_view key) const {
  return std::ranges::any_of(bindings_, [&](const Binding& b) { return b.keys == key && b.is_enabled(); });
}

bool KeyBindings::dispatch(const Key& key) {
  // Not asked in mid-sequence. If it declines, the bindings still get the key under its own name.
  if (intercept_ && prefix_.empty() && intercept_(key.name == "ctrl+j" ? Key{"enter"} : key)) return true;
  return dispatch_past_interceptor(key);
}

bool KeyBindings::dispatch_past_interceptor(const Key& key) {
  const std::string keys = std::exchange(prefix_, "") + key.name;
  // An enabled binding for "ctrl+x" alone therefore hides "ctrl+x ctrl+e".
  if (run(keys, key)) return true;
  const std::string prefix = keys + ' ';
  if (std::ranges::any_of(bindings_, [&](const Binding& b) { return b.keys.starts_with(prefix) && b.is_enabled(); })) {
    prefix_ = prefix;
    return true;
  }
  // The sequence led nowhere, so its start is dropped and this key tried afresh; `prefix_` is
  // empty by now, which ends the recursion.
  if (keys != key.name) return dispatch_past_interceptor(key);
  // An Enter typed before the application began has been turned into a line feed.
  if (key.name == "ctrl+j") return dispatch_past_interceptor({"enter"});
  return run("", key);
}

bool KeyBindings::run(std::string_view keys, const Key& key) {
  const auto found = std::find_if(bindings_.rbegin(), bindings_.rend(),
                                  [&](const Binding& binding) { return binding.keys == keys && binding.is_enabled(); });
  if (found == bindings_.rend()) return false;
  // A copy, as the action may bind further keys.
  const auto action = found->action;
  action(key);
  return true;
}

}  // namespace qorvane::tui
