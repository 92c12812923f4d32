/*
 * Follows evidence from a citation string to a stored hash, then to staleness and review. Memories
 * and learned skills record the content hash of the files they cite, and propagate() or
 * reconcile() marks them stale when those bytes change. Review shows a stale memory and its source
 * to a model callback, whose verdict confirms, replaces or retires the memory. The tests use real
 * files, so each change on disk must come before the call that is meant to notice it.
 */
#include "fixture.hpp"
#include "memory/evidence/citations.hpp"
#include "memory/evidence/staleness.hpp"
#include "memory/memories/lifecycle.hpp"
#include "memory/memories/review.hpp"
#include "memory/skills/learned.hpp"
#include "safety/private_files.hpp"
#include "support/errors.hpp"

namespace qorvane::memory {
namespace {

TEST(Citations, AreCheckedAgainstTheFile) {
  put_file("a.txt", "1\n2\n3");
  put_file("odd:7", "x");
  safety::private_files::set_rule(put_file("secret", "x"), {.no_read = true});
  // The blank citation is skipped without an error.
  const Evidence good = resolve_evidence({"a.txt:2-3", " ", "odd:7"}, current_dir());
  EXPECT_EQ(good, (Evidence{evidence_for("a.txt", LineRange{2, 3}), evidence_for("odd:7")}));
  // Three bad ranges against a three-line file, then a missing file, a directory and a private
  // file. "rivate" matches whether or not the word is capitalised.
  const std::pair<const char*, const char*> bad[] = {{"a.txt:3-2", "is reversed"},
                                                     {"a.txt:0", "line 0 is not a valid"},
                                                     {"a.txt:4", "has only 3 line(s)"},
                                                     {"b.txt:1", "not found: b.txt (given 'b.txt:1'"},
                                                     {".", "not found"},
                                                     {"secret", "rivate"}};
  for (const auto& [citation, error] : bad) {
    EXPECT_THAT(test::error_of([&] { resolve_evidence({citation}, current_dir()); }), HasSubstr(error));
  }
}

TEST(Staleness, FollowsTheBytesOfTheCitedFile) {
  enter_project("project");
  const Path file = put_file("a.txt", "old");
  fs::create_symlink(file, "alias");
  const Evidence evidence{evidence_for(file), evidence_for(put_file("b.txt", "other"))};
  remember("fact", {.evidence = evidence});
  ASSERT_TRUE(write_learned_skill({.name = "how", .description = "d", .body = "b", .evidence = evidence}));
  // The same bytes written again change nothing, so what counts is content and not the time of
  // writing.
  EXPECT_THAT(propagate(put_file(file, "old")), IsEmpty());

  put_file(file, "new");
  // The change is reported through the symlink, yet reaches records that cite the real file.
  EXPECT_THAT(propagate("alias"), ElementsAre("fact", "how"));
  // Records already stale are not reported twice.
  EXPECT_THAT(propagate(file), IsEmpty());
  // New wording without new evidence must not clear the mark, as nobody has checked the source
  // again.
  remember("fact", {.body = "reworded, not read again"});
  EXPECT_EQ(list_stale().at(0).stale_reason,
            fmt::format("a.txt changed ({} → {})", evidence[0].sha, content_hash(file)));
  EXPECT_THAT(reconcile(), IsEmpty());

  // With the old bytes back, the recorded hashes match again and reconcile() clears both records.
  put_file(file, "old");
  EXPECT_THAT(reconcile(), ElementsAre("fact", "how"));
  remove_file(file);
  propagate(file);
  EXPECT_EQ(learned_skills().at(0).stale_reason, "a.txt was deleted or is unreadable");
}

struct Review : testing::Test {
  Review() {
    remember("fact", {.description = "old", .importance = 0.8, .evidence = {evidence_for(file, LineRange{500, 700})}});
    std::string lines;
    for (int line = 1; line <= 1000; ++line) lines += fmt::format("line {}\n", line);
    propagate(put_file(file, lines));
  }
  // Reviews with a canned reply and keeps the message sent to the model. It expects at least one
  // outcome, as at(0) throws on none.
  ReviewOutcome answer(const std::string& reply) {
    return review_stale([&](const std::string&, const std::string& message) {
             asked = message;
             return reply;
           })
        .at(0);
  }

  // Initialised before the constructor body runs, so the constructor can already cite this file.
  const Path file = put_file("a.txt", "old");
  std::string asked;
};

TEST_F(Review, LeavesItStaleUntilAUsableVerdictComes) {
  // No reply, an unknown verdict, and an update without a body must all leave the memory stale.
  for (const char* reply : {"", R"({"verdict": "maybe"})", R"({"verdict": "update", "description": "only"})"}) {
    EXPECT_FALSE(answer(reply).applied) << reply;
  }
  EXPECT_THAT(asked, HasSubstr("(lines 470-589 of 1000)\nline 470\n"));
  // The braces in the prose are not JSON and must be passed over. Case and spaces around the
  // verdict do not matter.
  EXPECT_TRUE(answer("On {this}:\n```json\n{\"verdict\": \" VALID \"}\n```").applied);
  EXPECT_THAT(list_stale(), IsEmpty());
  // Confirming records the file's present hash and keeps the line range.
  EXPECT_EQ(list_memories().at(0).evidence.at(0), evidence_for(file, LineRange{500, 700}));
}

TEST_F(Review, AnUpdateWritesASuccessorAndKeepsTheOldText) {
  EXPECT_EQ(answer(R"({"verdict": "update", "description": "new", "body": "now"})").detail, "fact → fact-2");
  ASSERT_THAT(names_of(list_memories()), ElementsAre("fact-2"));
  EXPECT_EQ(list_memories()[0].importance, 0.8);
  // The old file keeps its body and points to its successor, while the index no longer links to
  // it.
  EXPECT_THAT(stored("fact"), testing::EndsWith("status: superseded\nsuperseded_by: fact-2\n---\n\nbody of fact"));
  EXPECT_THAT(stored("MEMORY"), Not(HasSubstr("(fact.md)")));
}

TEST_F(Review, AnInvalidMemoryIsRetired) {
  answer(R"({"verdict": "invalid", "reason": "gone"})");
  EXPECT_THAT(list_memories(), IsEmpty());
  // Retired memories leave the listing but can still be read by name.
  EXPECT_EQ(read_memory("fact")->field("stale_reason"), "reviewed after source changed: gone");
}

TEST_F(Review, NeverSendsAPrivateFileNorLetsItHoldUpOthers) {
  safety::private_files::set_rule(file, {.no_read = true});
  EXPECT_EQ(answer(R"({"verdict": "valid"})").verdict, ReviewVerdict::skipped);
  EXPECT_EQ(asked, "");

  remember("later", {.evidence = {evidence_for(put_file("b.txt", "old"))}});
  propagate(put_file("b.txt", "new"));
  // The limit is one review. The private file's memory is skipped without using it up, so "later"
  // is confirmed and only "fact" stays stale.
  review_stale([](const std::string&, const std::string&) { return R"({"verdict": "valid"})"; }, 1);
  EXPECT_THAT(names_of(list_stale()), ElementsAre("fact"));
}

}  // namespace
}  // namespace qorvane::memory
