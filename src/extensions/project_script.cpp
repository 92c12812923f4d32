/*
 * Finds, approves and runs the current project's script, and keeps the handler it defines. Each
 * call compares file, stamp and trust generation with the last judged version; a difference makes
 * judge drop the old handler and ask for approval again.
 */
#include "extensions/project_script.hpp"

#include "base/data.hpp"
#include "foundation/project.hpp"
#include "safety/private_files.hpp"
#include "safety/trust_store.hpp"
#include "script/host.hpp"

namespace qorvane::extensions {

std::optional<script::Value> ProjectScript::handler(bool template_answers) {
  const Path file = foundation::project_file(options_.file_name);
  const std::optional<FileStamp> stamp = file_stamp(file);
  if (!stamp || !safety::private_files::check_native_execution()) return std::nullopt;

  // Held while the script and the callbacks run; the mutex is recursive, so a nested call on the
  // same thread does not deadlock.
  const std::lock_guard lock(mutex_);
  if (const Version version{file, *stamp, safety::trust::generation()}; version != version_) judge(version);
  if (pending_source_ && (template_answers || *pending_source_ != data_text("templates/" + options_.file_name))) {
    try {
      // The source is taken out before it runs, so a script that fails is not retried until its
      // version changes.
      const script::Source source{file, *std::exchange(pending_source_, std::nullopt)};
      if (script::Value defined = script::run_source(source).attr(options_.function); !defined.is_none()) {
        handler_ = std::move(defined);
      }
    } catch (const Interrupted&) {
      version_ = {};  // not the file's fault, so it is run again next time
      throw;
    } catch (const std::exception& error) {
      options_.on_failed(file, error);
    }
  }
  return handler_;
}

void ProjectScript::judge(const Version& version) {
  version_ = version;
  handler_.reset();
  pending_source_.reset();
  safety::trust::Execution execution = safety::trust::is_execution_allowed(version.file);
  if (execution.allowed) {
    pending_source_ = std::move(execution.source);
    return;
  }
  // The set outlives a change of version, so returning to an already reported state stays quiet.
  const std::string key = fmt::format("{}:{}:{}", version.file.native(), version.stamp.mtime_ns, execution.reason);
  if (refusals_.insert(key).second) options_.on_refused(version.file, execution.reason);
}

}  // namespace qorvane::extensions
