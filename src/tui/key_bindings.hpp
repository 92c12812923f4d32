#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.hpp"

namespace qorvane::tui {

/// What keys do. Of the enabled bindings for a key, the one made last acts.
class KeyBindings {
 public:
  using Condition = std::function<bool()>;

  /// `keys` is a key name, or several joined by blanks for a sequence ("ctrl+x ctrl+e").
  void bind(std::string_view keys, std::function<void()> action, Condition enabled = {});
  void bind(std::string_view keys, std::function<void(const Key&)> action, Condition enabled = {});
  void bind_each(std::initializer_list<std::string_view> keys, const std::function<void()>& action,
                 const Condition& enabled = {});
  /// For keys that no binding takes, such as typed text and pastes.
  void bind_other(std::function<void(const Key&)> action, Condition enabled = {});

  /// Sees every key before the bindings do, and takes it by answering true.
  void intercept(std::function<bool(const Key&)> first) { intercept_ = std::move(first); }

  /// Whether an enabled binding names this key itself; a binding for any other key does not count.
  bool binds(std::string_view key) const;
  /// False when nothing took the key. A line feed that is not bound counts as Enter.
  bool dispatch(const Key& key);
  /// As `dispatch`, past the interceptor.
  bool dispatch_past_interceptor(const Key& key);

 private:
  struct Binding {
    std::string keys;  ///< empty: any other key
    std::function<void(const Key&)> action;
    Condition enabled;

    bool is_enabled() const { return !enabled || enabled(); }
  };
  bool run(std::string_view keys, const Key& key);

  std::function<bool(const Key&)> intercept_;
  std::vector<Binding> bindings_;
  std::string prefix_;  ///< the keys of a sequence so far, each followed by a blank
};

}  // namespace qorvane::tui
