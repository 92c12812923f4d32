#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/supervision/side_call.hpp"
#include "base/thread.hpp"
#include "engine/side_model.hpp"
#include "engine/turn.hpp"

/// What the watchers of a turn work with.
namespace qorvane::agents::supervision {

/// One judgement at a time, made beside the turn. Nothing ever waits for it: one that outlasts its
/// turn is abandoned.
template <class T>
class BackgroundPass {
 public:
  /// What the work throws becomes the failure "<error_label>: <error>".
  BackgroundPass(std::string thread_name, std::string error_label)
      : thread_name_(std::move(thread_name)), error_label_(std::move(error_label)) {}

  /// From `start` until the finding has been collected.
  bool under_way() const { return finding_ != nullptr; }

  /// The work owns all that it captures.
  void start(std::function<Finding<T>()> work) {
    const auto finding = std::make_shared<Finding<T>>();
    ended_ = run_in_background(thread_name_, [finding, work = std::move(work), label = error_label_] {
      try {
        *finding = work();
      } catch (const std::exception& error) {
        finding->failure = label + ": " + error.what();
      }
    });
    finding_ = finding;
  }

  /// The finding, once, after the work has ended.
  std::optional<Finding<T>> collect() {
    if (!finding_ || !ended_.is_set()) return std::nullopt;
    return std::move(*std::exchange(finding_, nullptr));
  }

 private:
  std::string thread_name_;
  std::string error_label_;
  std::shared_ptr<Finding<T>> finding_;
  Event ended_;
};

/// Writes a journal event with `loop` and the ids of the agent and the run.
void journal_event(const engine::Turn& turn, std::string_view type, int64_t loop,
                   std::initializer_list<Json::Member> fields = {});
/// Tells the user, and not the model.
void warn_user(const engine::Turn& turn, std::string_view text);

}  // namespace qorvane::agents::supervision
