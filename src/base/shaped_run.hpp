#pragma once

namespace qorvane {

/// Told as each run of the program's own that files of the account or of a repository steer begins (`true`) and
/// ends (`false`): git runs what a repository's configuration names (a file-system monitor, hooks, filters), and
/// the interpreter runs what the user's site folder holds as it starts (`.pth` files). Whoever wrote those files
/// chose what runs, the model among them: this is how the guard of the stores takes what such a run changes as the
/// model's. Set once, at start-up; it must not throw.
using ShapedRunGuard = void (*)(bool begins);
void guard_shaped_runs(ShapedRunGuard guard);

/// Held around one such run.
class [[nodiscard]] ShapedRun {
 public:
  ShapedRun();
  ShapedRun(const ShapedRun&) = delete;
  ShapedRun& operator=(const ShapedRun&) = delete;
  ~ShapedRun();

 private:
  ShapedRunGuard guard_;
};

}  // namespace qorvane
