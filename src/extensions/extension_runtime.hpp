#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/locked.hpp"
#include "extensions/extension.hpp"

namespace qorvane::extensions {

/// What the program lends to extensions. Without a callback, the extension is told that it is missing.
struct Services {
  bool has_console = false;
  /// One model call. `options` may hold `lang`, `history`, `messages` and `tools_enabled`.
  std::function<Json(const std::string& message, const std::string& system_prompt, const Json& options)> chat;
  /// Has a line handled as if typed, and gives the reply or the reason. `report` takes progress texts.
  std::function<Outcome(const std::string& text, const std::string& conversation,
                        const std::function<void(const std::string&)>& report)>
      run_task;
  /// The command names, in lower case, that no extension may take.
  std::function<Strings()> reserved_commands = [] { return Strings{}; };
};

/// Loads approved extensions and calls what they register. Any thread may use it. While private files
/// are enabled, no extension code runs.
class ExtensionRuntime {
 public:
  using ExtensionPtr = std::shared_ptr<const Extension>;

  /// Called before the first load.
  void configure(Services services);

  /// Loads it afresh. A failure leaves nothing of it behind.
  Outcome load(const std::string& name);
  /// Withdraws all that it registered, then calls its `teardown`. Always succeeds.
  Outcome unload(const std::string& name);
  /// Loads each installed extension that is not loaded yet.
  std::vector<std::pair<std::string, Outcome>> load_installed();
  /// Null unless it is loaded.
  ExtensionPtr find(const std::string& name) const;

  /// Every extension's commands, by name.
  std::map<std::string, ExtensionCommand> commands() const;
  std::optional<ExtensionCommand> command(const std::string& name) const;
  /// Tells the event's observers, on this thread. Their failures are dropped.
  void emit(std::string_view event, const Json& payload) const;
  bool has_interceptors() const;
  /// The first answer of an interceptor to a shell command. Throws ScriptError for one that fails.
  std::optional<std::string> intercept_loop(const std::string& command, const script::Value& context) const;

  // What an extension's context calls. Each throws when it refuses.
  void register_command(const std::string& owner, const std::string& name, ExtensionCommand command);
  void register_tool(const std::string& owner, const script::Value& record);
  void register_skills(const std::string& owner, const std::string& subdirectory);
  void register_loop(const std::string& owner, const script::Value& handler);
  void subscribe(const std::string& owner, const std::string& event, const script::Value& handler);

 private:
  using Table = std::vector<ExtensionPtr>;

  /// Checks, runs and sets up. Returns the version.
  std::string start(const std::string& name);
  std::shared_ptr<const Table> table() const { return table_.get(); }
  /// Throws ValueError unless it is loaded or being set up.
  ExtensionPtr entry(const std::string& name) const;
  void change_table(const std::function<void(Table&)>& change);
  void change(const std::string& name, const std::function<void(Extension&)>& change);

  std::recursive_mutex load_mutex_;  ///< held while extension code is loaded or torn down
  int loads_ = 0;
  Locked<Services> services_;
  /// In load order. Replaced whole, so that readers run extension code without a lock.
  Locked<std::shared_ptr<const Table>> table_{std::make_shared<const Table>()};
};

ExtensionRuntime& get_runtime();

}  // namespace qorvane::extensions
