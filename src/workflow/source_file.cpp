/*
 * Puts a policy check in front of reading a workflow's file; read_source_file turns a refusal into
 * a ValueError before it reads any text.
 */
#include "workflow/source_file.hpp"

#include <fmt/format.h>

#include "foundation/project.hpp"
#include "safety/policy.hpp"
#include "safety/private_files.hpp"

namespace qorvane::workflow {

Outcome check_source_file(const Path& path) {
  const Path cwd = foundation::live_cwd();
  const safety::PolicyDecision decision =
      safety::evaluate_file_read(safety::private_files::canonical(path, cwd), {.cwd = cwd});
  // Nobody is asked here, so every decision other than allowed is a failure that carries its
  // reason.
  if (decision.allowed()) return Outcome::success();
  return Outcome::failure(
      fmt::format("{} is not read for a workflow, as it would go to a model: {}", path.native(), decision.reason));
}

std::string read_source_file(const Path& path) {
  if (const Outcome allowed = check_source_file(path); !allowed) throw ValueError(allowed.message);
  return safety::private_files::read_text(path);
}

}  // namespace qorvane::workflow
