#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "safety/trust_store.hpp"
#include "script/value.hpp"

/// The account's two hook files. One that is unreadable, refused or untrusted holds no hooks.
namespace qorvane::extensions::hooks {

struct HookFile {
  std::string name;  ///< of its approval
  Path path;

  safety::trust::ExtensionStatus status() const;
  /// True when there was an approval.
  bool revoke() const;
};
/// `hooks.py`, named "python".
HookFile function_file();
/// Whether the function file stopped the last start while it loaded: it is skipped until trusted again.
bool functions_skipped();
/// `hooks.json`, named "config".
HookFile list_file();

/// The entries of `hooks.json`. A missing file is written with its disabled examples.
std::shared_ptr<const Json::Array> hook_list();
bool is_enabled(const Json& entry);
/// The functions of `hooks.py`, by kind. The file is hashed at every call.
std::map<std::string, script::Value, std::less<>> hook_functions();

struct Loaded {
  size_t shell_hooks = 0;
  std::vector<std::string> python_hooks;
};
/// Reads both files afresh.
Loaded reload();

}  // namespace qorvane::extensions::hooks
