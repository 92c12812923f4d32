/*
 * Checks that saved rules persist in a file until cancelled, and that the store withstands damage
 * and parallel writers. Completion hooks are a subset of the rules, and each stays unsatisfied
 * until its id is passed in.
 */
#include "runtime/durable_rules.hpp"

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "support/sandbox.hpp"

namespace qorvane::runtime::durable_rules {
namespace {

TEST(DurableRules, ARuleHoldsUntilItIsCancelled) {
  EXPECT_EQ(format_for_prompt(), "(none)");
  const NewRule hook{.text = " run   the\nlinter", .kind = "completion_hook", .trigger = "before_task_completion"};
  const std::string id = save_rule(hook)["id"].str();
  // Saving the same rule again gives the existing id instead of a second entry.
  EXPECT_EQ(save_rule(hook)["id"].str(), id);
  EXPECT_EQ(format_for_prompt(), "- [" + id + "] (project/completion_hook/before_task_completion) run the linter");

  save_rule({.text = "no obligation", .kind = "completion_hook"});
  EXPECT_EQ(unsatisfied_completion_hooks({}).size(), 1u);
  EXPECT_TRUE(unsatisfied_completion_hooks({id}).empty());

  EXPECT_FALSE(cancel_rule("unknown"));
  EXPECT_EQ((*cancel_rule(id, "done"))["cancelled_by"].str(), "done");
  EXPECT_TRUE(completion_hooks().empty());
  // A cancelled rule stays in the list; it only stops counting as a hook.
  EXPECT_EQ(list_rules().size(), 2u);
  EXPECT_THROW(save_rule({.text = " "}), ValueError);
  EXPECT_THROW(save_rule({.text = "x", .kind = "wish"}), ValueError);
}

TEST(DurableRules, ADamagedFileIsMovedAside) {
  // The JSON breaks off midway. The save must start a fresh list and keep these exact bytes in a
  // copy.
  test::put_file(".qorvane/rules.json", "{\"rules\": [");
  save_rule({.text = "new"});
  EXPECT_EQ(list_rules().size(), 1u);
  Strings copies;
  for (const Path& file : list_dir(".qorvane")) {
    if (file.filename().native().starts_with("rules.json.corrupt-")) copies.push_back(read_bytes(file));
  }
  EXPECT_EQ(copies, Strings{"{\"rules\": ["});
}

TEST(DurableRules, ConcurrentSavesLoseNothing) {
  parallel_for("saver", 16, 8, [](size_t i) { save_rule({.text = std::to_string(i)}); });
  EXPECT_EQ(list_rules().size(), 16u);
}

}  // namespace
}  // namespace qorvane::runtime::durable_rules
