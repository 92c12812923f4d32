/*
 * Tests what is logged about a session and the training data made from it. Repair signals record
 * follow-ups and check a model's verdict on them against real quotes, precheck masks secrets and
 * labels tool results, the rerank dataset pairs searches with files used later, and the training
 * store keeps exchanges in SQLite. That store works through a queue, which must be flushed before
 * the database is inspected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "memory/signals/repair_signals.hpp"
#include "memory/signals/signal_datasets.hpp"
#include "memory/signals/tool_signals.hpp"
#include "memory/signals/training_store.hpp"

namespace qorvane::memory {
namespace {

using runtime::Message;

Json::Array lines_of(const Path& file) {
  Json::Array records;
  for (const std::string& line : split_lines(read_text(file).value_or(""))) records.push_back(Json::parse(line));
  return records;
}

TEST(RepairSignals, LogsAFollowupWithItsClosestEarlierMessage) {
  runtime::Thread thread{Message::user("use tabs")};
  EXPECT_FALSE(repair_signals::on_user_turn("use tabs", thread, {}));
  thread.insert(thread.end(), {Message::user("use  tabs"), Message::assistant("Mailed ada@example.com"),
                               Message::user("go on"), Message::assistant(""), Message::user("use tabs")});
  // The current message is already last in the thread. turn_index counts user messages from 0,
  // which makes it 3 here. The tail skips the empty assistant message and is masked before it is
  // written.
  ASSERT_TRUE(repair_signals::on_user_turn(" use tabs ", thread, {}));

  const Json::Array log = lines_of(".qorvane/repair_signals.jsonl");
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(log[0]["turn_index"], 3);
  EXPECT_EQ(log[0]["closest_prior_index"], 0);
  EXPECT_EQ(log[0]["closest_prior_similarity"], 1.0);
  EXPECT_EQ(log[0]["assistant_tail"], "Mailed <EMAIL>");
}

TEST(RepairSignals, AVerdictCountsOnlyAsFarAsItsQuotesHold) {
  const repair_signals::Followup followup{"I said tabs", {"use tabs"}, "Indented with spaces"};
  const char* restated =
      R"(So: ```json {"kind": "Restated", "later_anchor": "I said", "earlier_anchor": "tabs"}``` {})";
  const char* reflection = R"({"understood": "with spaces", "asked": "Tabs!", "analysis": "Wrong indent."})";
  // A quote holds only if it occurs literally: "TABS" is not in "use tabs", so that verdict sinks
  // to unclear. "proceeding" needs no quote. A note also needs an "understood" quote found in the
  // answer, so "invented" gives none, while the failed "Tabs!" is merely left out.
  const struct {
    const char *verdict, *reflection, *logged_kind, *note;
  } cases[] = {
      {restated, reflection, "restated",
       "The user's message corrects the previous answer (restated).\n- acted on: \"with spaces\"\nWrong indent."},
      {restated, R"({"understood": "invented", "analysis": "x"})", "restated", ""},
      {R"({"kind": "restated", "later_anchor": "I said", "earlier_anchor": "TABS"})", reflection, "unclear", ""},
      {R"({"kind": "confused", "later_anchor": "what?"})", reflection, "unclear", ""},
      {R"({"kind": "proceeding"})", reflection, "proceeding", ""},
      {R"({"kind": "angry", "later_anchor": "I said"})", reflection, "", ""},
  };
  for (const auto& each : cases) {
    // Record 0 must belong to this case, not to an earlier one.
    remove_file(".qorvane/repair_signals.jsonl");
    EXPECT_EQ(repair_signals::review_followup(followup, {[&](const std::string&) { return each.verdict; },
                                                         [&](const std::string&) { return each.reflection; }}),
              each.note);
    EXPECT_EQ(Json(lines_of(".qorvane/repair_signals.jsonl"))[0]["kind_verdict"].str(), each.logged_kind)
        << each.verdict;
  }
}

TEST(Precheck, MasksSecrets) {
  // The mask swallows the key's name along with its value, and the Bearer scheme too. In the JSON
  // case it runs through the comma, so masked text need not parse as JSON any more.
  const std::pair<std::string, std::string> cases[] = {
      {"-H Authorization: Bearer abc123 url", "-H Authorization: <KEY> url"},
      {"Password = hunter2 next", "<KEY> next"},
      {R"({"api_key": "hunter2", "n": 1})", R"({"<KEY> "n": 1})"},
      {"use sk-" + repeat("a", 8), "use <KEY>"},
      {"ada@example.com " + repeat("0f", 20) + " " + repeat("Zz", 16) + "==", "<EMAIL> <HEX> <B64>"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(precheck::redact(text), masked);
  EXPECT_EQ(precheck::redact("cat " + (user_home() / "x").native()), "cat ~/x");
}

TEST(Precheck, LabelsByTheFirstClassThatFits) {
  // Order decides where several classes fit: ok beats an error text, a denial beats "not found",
  // and old_string beats the wording about arguments. A match may span a line break, and "invalid"
  // without "argument" is just a runtime_error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ok": true, "error": "denied"})", "ok"},
      {R"({"error": "not found", "_user_denied": true})", "permission"},
      {R"({"error": "Not found: access denied"})", "permission"},
      {R"({"output": "No such file"})", "not_found"},
      {R"({"error": "old_string is invalid as an argument"})", "conflict"},
      {R"({"error": "argument x\nis invalid"})", "bad_args"},
      {R"({"error": "timed out"})", "timeout"},
      {R"({"error": "invalid input"})", "runtime_error"},
  };
  for (const auto& [result, label] : cases)
    EXPECT_EQ(precheck::classify_outcome(Json::parse(result), -1), label) << result;
  EXPECT_EQ(precheck::classify_outcome(Json::object(), std::nullopt), "other");
}

TEST(RerankDataset, PairsASelectionWithTheLatestSearchOfItsRun) {
  const auto log = [](const char* run, int step, const char* tool, const char* argument, const char* output = "") {
    rag_signals::on_tool({.tool = tool,
                          .arguments = Json::object({{"path", argument}, {"pattern", argument}}),
                          .result = Json::object({{"ok", true}}),
                          .output = output,
                          .run = {.run_id = run},
                          .step = step});
  };
  log("a", 1, "fs.glob", "old", "old.py\nolder.py");
  log("a", 2, "fs.grep", "needle", "./src/a.py:1: see z.py\n./src/a.py:9: x\nFILE  b.txt\ndocs/");
  log("b", 3, "fs.read", "src/a.py");
  // The latest search of run a is now the grep, which did not return old.py, so this makes no
  // pair. The edit at step 8 does: b.txt is the positive and src/a.py, listed once and without
  // "./", the negative. z.py stands only in matched text, and docs/ is a folder.
  log("a", 3, "fs.read", "old.py");
  log("a", 8, "fs.edit", "./b.txt");
  log("a", 9, "fs.read", "src/a.py");

  // Four selections are counted but one row is written; run b, for one, never searched.
  EXPECT_EQ(rerank_dataset().build({.roots = {"."}, .out_dir = "out"})["selects"], 4);
  EXPECT_EQ(read_bytes("out/rerank_train.jsonl"),
            R"({"query": "needle", "positive": "b.txt", "negatives": ["src/a.py"], "tool": "fs.grep"})"
            "\n");
}

class TrainingStore : public testing::Test {
 protected:
  // Only the question varies unless a result is given. The return value says that the exchange was
  // queued, not that a row was added: a repeated question may be queued and still store nothing
  // new.
  static bool capture(const std::string& question, const gateway::ChatResult& result = {.reply = "Yes."}) {
    const Json payload = Json::object({{"systemPrompt", "Be brief."},
                                       {"messages", Json::array({Message::user(question).json()})},
                                       {"tools", Json::array({"a tool"})}});
    const bool queued = training_store::record({.payload = payload}, result, "/project");
    training_store::flush();
    return queued;
  }
};

TEST_F(TrainingStore, KeepsEachUsefulExchangeOnce) {
  EXPECT_FALSE(capture("failed", gateway::ChatResult::failure("Error")));
  EXPECT_FALSE(capture("unanswered", {}));
  EXPECT_FALSE(capture(std::string(8 << 20, 'x')));
  // Without a database these calls must give 0 and create neither it nor an export file.
  EXPECT_EQ(training_store::stats().rows + training_store::purge() + training_store::export_jsonl("out.jsonl"), 0);
  EXPECT_FALSE(path_exists(training_store::db_path()) || path_exists("out.jsonl"));

  for (const char* question : {"one", "two", "one"}) capture(question);
  EXPECT_THAT(training_store::stats().by_kind, testing::ElementsAre(testing::Pair("(none)", 2)));
  EXPECT_EQ(Database(training_store::db_path()).query("SELECT * FROM local_tool_catalogs").size(), 1);
}

TEST_F(TrainingStore, PrunesOnlyUntilItFits) {
  capture("first");
  // Adds 599 rows of 4000 characters, with created_at from 1 to 599. A tenth of the size is about
  // 60 rows, yet 200 go, oldest first, because pruning deletes in batches; row 201 is then the
  // oldest.
  Database(training_store::db_path()).script(R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 599)
      INSERT INTO local_interactions (interaction_id, request_json, response_json, content_hash, created_at)
      SELECT i, hex(zeroblob(2000)), '', i, i FROM n)");
  EXPECT_EQ(training_store::prune(training_store::stats().bytes * 9 / 10), 200);
  EXPECT_EQ(training_store::stats().oldest, 201);
}

TEST_F(TrainingStore, AnExportIsPrivateAndAFailureIsNotACount) {
  capture("one");
  write_bytes("out.jsonl", "older\nand longer", 0644);
  EXPECT_EQ(training_store::export_jsonl("out.jsonl"), 1);
  EXPECT_EQ(fs::status("out.jsonl").permissions(), fs::perms(0600));
  EXPECT_EQ(lines_of("out.jsonl").at(0)["tools"], Json::array({"a tool"}));
  // On Linux, writes to /dev/full fail for lack of space, which must surface as an error instead
  // of a row count.
  EXPECT_THROW(training_store::export_jsonl("/dev/full"), OsError);

  write_bytes(training_store::db_path(), repeat("damaged ", 100));
  EXPECT_THROW(training_store::purge(), DatabaseError);
  // Recording into the damaged file throws nothing at the caller. The export after it still fails,
  // so the file was not quietly replaced by a new one.
  capture("two");
  EXPECT_THROW(training_store::export_jsonl("out.jsonl"), DatabaseError);
}

}  // namespace
}  // namespace qorvane::memory
