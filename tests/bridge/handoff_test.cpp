#include "base/files.hpp"
#include "base/git.hpp"
#include "bridge/handoff/envelope.hpp"
#include "bridge/handoff/exchange.hpp"
#include "sessions/task_handoff.hpp"
#include "support/crash_points.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qorvane::bridge::handoff {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

TEST(HandoffIds, AreCheckedAndSlugged) {
  EXPECT_EQ(valid_id(" ABC-1 "), "abc-1");
  for (const char* bad : {"ab", "-abc", "a/b/c", "../x", "a..b"})
    EXPECT_THAT(test::error_of([&] { handoff_path(bad, current_dir()); }), HasSubstr("invalid handoff id")) << bad;
  EXPECT_THAT(new_id("Fix login flow!"), MatchesRegex("fix-login-flow-[0-9a-f]{8}"));
  EXPECT_THAT(new_id("Привет"), MatchesRegex("handoff-[0-9a-f]{8}"));
  EXPECT_EQ(new_id(std::string(100, 'a') + "!").size(), 32u + 9u);
  EXPECT_EQ(make_event("note", "ana", "Grüße", Json::parse(R"({"b": 1, "a": 2.0})"), 1700000000.5)["id"].str(),
            "2b9b7ed503b9731d");
}

TEST(Handoffs, CreateInAnIgnoredProjectAndShowInGit) {
  const Path cwd = current_dir();
  run_git(cwd, {"init", "-q"});
  test::put_file(".gitignore", ".qorvane/\n");
  const Json envelope = create({.title = "Fix login flow!", .actor = "ana", .avoid = {"x", " "}}, cwd);
  EXPECT_EQ(envelope["avoid"].strings(), Strings{"x"});
  EXPECT_EQ(load(envelope["id"].str(), cwd)["title"].str(), "Fix login flow!");
  EXPECT_THAT(run_git(cwd, {"status", "--porcelain", "--untracked-files=all"}).out, HasSubstr(".qorvane/handoff/"));
  ensure_gitignore_exception(cwd);
  EXPECT_EQ(count_of(read_text(".gitignore").value(), "!.qorvane/handoff/"), 1u);
}

TEST(Handoffs, ClaimsMergeAndProject) {
  const Path cwd = current_dir();
  const std::string id = create({.title = "Work", .actor = "ana"}, cwd)["id"].str();
  const Json base = load(id, cwd);
  append(id, "claim", "ana", "", {}, cwd);
  append(id, "claim", "bob", "", {}, cwd);
  Projection seen = project(load(id, cwd));
  EXPECT_EQ(seen.holder, "ana");
  ASSERT_EQ(seen.contested.size(), 1u);
  append(id, "release", "bob", "", {}, cwd);
  EXPECT_EQ(project(load(id, cwd)).holder, "ana");
  append(id, "close", "ana", "", {}, cwd);
  EXPECT_EQ(project(load(id, cwd)).status, "closed");
  append(id, "reopen", "ana", "", {}, cwd);
  append(id, "release", "ana", "", {}, cwd);
  seen = project(load(id, cwd));
  EXPECT_EQ(seen.status, "open");
  EXPECT_TRUE(seen.contested.empty());

  Json other = base;
  other.mutable_members();
  Json events = other["events"];
  events.push_back(make_event("note", "carl", "from the other clone"));
  other.set("events", events);
  const Json local = load(id, cwd);
  const auto [merged, gained] = merge(local, other);
  EXPECT_EQ(gained, 1u);
  EXPECT_EQ(merge(other, local).first["events"], merged["events"]);
  EXPECT_EQ(merge(merged, merged).second, 0u);
  Json renamed = other;
  renamed.set("title", "Else");
  EXPECT_THAT(test::error_of([&] { merge(local, renamed); }), HasSubstr("has two different headers"));
}

TEST(Handoffs, ParseDropsBadEventsAndChecksVersions) {
  Json raw = Json::parse(R"({"version": 1, "id": "abc", "events": [
      {"id": "e1", "ts": 2, "kind": "note"}, {"id": "e1", "ts": 3, "kind": "note"}, 7,
      {"id": "e2", "ts": 1, "kind": "dance"}, {"id": "e3", "ts": "x", "kind": "note"}, {"id": "e0", "ts": 1, "kind": "open"}]})");
  const Json parsed = parse(raw);
  ASSERT_EQ(parsed["events"].size(), 2u);
  EXPECT_EQ(parsed["events"][0]["id"].str(), "e0");
  EXPECT_EQ(parsed["events"][1]["actor"].str(), "unknown");
  raw.set("version", 2);
  EXPECT_EQ(test::error_of([&] { parse(raw, "f"); }), "handoff format v2 (f) is not v1 — upgrade qorvane_cli");
  raw.set("version", 1);
  raw.set("checkpoint", Json::object({{"x", 1}}));
  EXPECT_EQ(test::error_of([&] { parse(raw); }), "Task checkpoints require handoff v2 — upgrade qorvane_cli");
  EXPECT_EQ(test::error_of([] { parse(Json::array(), "token"); }), "not a handoff envelope (token)");
}

TEST(HandoffTokens, RoundTripAndRefuseDamage) {
  const Path cwd = current_dir();
  const Json envelope = create({.title = "Überweisung prüfen", .actor = "ana"}, cwd);
  const std::string token = export_token(envelope);
  EXPECT_TRUE(token.starts_with("qorvane-handoff:1:"));
  std::string wrapped;
  for (size_t i = 0; i < token.size(); i += 40) wrapped += "  " + token.substr(i, 40) + "\n\t";
  EXPECT_TRUE(looks_like_token(wrapped));
  EXPECT_EQ(decode_token(wrapped)["events"], envelope["events"]);

  std::string altered = token;
  altered[altered.size() - 5] = altered[altered.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_THAT(test::error_of([&] { decode_token(altered); }),
              HasSubstr("the token is incomplete or was altered in transit — "));
  EXPECT_EQ(test::error_of([] { decode_token("qorvane-handoff:2:x:y"); }),
            "handoff token format v2 is not v1 — upgrade qorvane_cli");
  EXPECT_EQ(test::error_of([] { decode_token(std::string(max_token_chars + 1, 'a')); }),
            "that is far too large to be a handoff token");
  EXPECT_EQ(test::error_of([] { decode_token("hello"); }), "that is not a handoff token");

  // A copy that held no more than the header gains the events on import.
  const std::string id = envelope["id"].str();
  append(id, "note", "ana", "later", {}, cwd);
  const Json merged = import_envelope(decode_token(token), cwd);
  EXPECT_EQ(merged["events"].size(), 2u);
}

TEST(HandoffTokens, AKillAtAnyRenameOfAnImportKeepsEveryEntryWrittenBefore) {
  const Path cwd = current_dir();
  const Json envelope = create({.title = "Cart rework", .actor = "ana"}, cwd);
  const std::string id = envelope["id"].str();
  append(id, "note", "bo", "elsewhere", {}, cwd);
  const Json incoming = load(id, cwd);
  const std::string token = export_token(incoming);
  bool finished = false;
  for (int rename = 1; !finished; ++rename) {
    SCOPED_TRACE(rename);
    remove_tree(handoff_dir(cwd));
    make_dirs(handoff_dir(cwd));
    write_atomic(handoff_path(id, cwd), envelope.dump());
    append(id, "note", "ana", "here", {}, cwd);
    finished = !test::killed_at_rename(rename, [&] { import_envelope(decode_token(token), cwd); });
    append(id, "note", "ana", "after", {}, cwd);  // the next write sweeps what the killed one left
    const Json stored = load(id, cwd);
    Strings notes;
    for (const Json& event : stored["events"].items()) notes.push_back(event["note"].text());
    EXPECT_THAT(notes, testing::Contains("here"));
    if (finished) EXPECT_THAT(notes, testing::Contains("elsewhere"));
    Strings left;
    for (const Path& entry : list_dir(handoff_dir(cwd))) left.push_back(entry.filename());
    EXPECT_THAT(left, testing::UnorderedElementsAre(id + ".json", "." + id + ".lock"));
    ASSERT_LT(rename, 20);
  }
}

TEST(TaskCheckpoints, ScrubValidateAndContinue) {
  using namespace sessions::task_handoff;
  const Json state = Json::parse(R"({"_session_id": "s1", "objective": "ship it", "API-Key": "k",
      "lastReply": "password=hunter22@example.org and ana@example.org", "secretive": 1,
      "_thread_messages": [{"role": "system", "content": "x"}, {"role": "user", "content": "go"}]})");
  const Json history = Json::parse(R"([{"role": "user", "content": "go", "headers": {"a": 1}}])");
  const Json checkpoint = capture(state, history, Json::array(), "u1");
  EXPECT_FALSE(checkpoint["state"].has("API-Key"));
  EXPECT_FALSE(checkpoint["chat_history"][0].has("headers"));
  EXPECT_EQ(checkpoint["state"]["_thread_messages"].size(), 1u);
  const std::string reply = checkpoint["state"]["lastReply"].str();
  EXPECT_THAT(reply, testing::Not(HasSubstr("hunter22")));
  EXPECT_THAT(reply, HasSubstr("ana@example.org"));

  EXPECT_THAT(test::error_of([&] { capture(Json::object(), history, Json::array(), "u1"); }),
              HasSubstr("Invalid task checkpoint"));
  for (const Json& counter : {Json(-1), Json(2.0), Json(true)}) {
    Json bad = checkpoint;
    bad.slot("state").set("_step_counter", counter);
    EXPECT_EQ(test::error_of([&] { validate(bad); }), "Invalid checkpoint state: _step_counter");
  }

  const Json envelope = Json::object({{"id", "work-1"},
                                      {"title", "Work"},
                                      {"checkpoint", checkpoint},
                                      {"target_user_id", "u2"},
                                      {"avoid", Json::array({"x"})}});
  EXPECT_EQ(test::error_of([&] { continuation(envelope, "u3", "/w"); }), "This task is addressed to another account");
  const Json record = continuation(envelope, "u2", "/w");
  EXPECT_EQ(record["session_id"].str(), received_session_id("u2", "work-1"));
  EXPECT_EQ(record["state"]["handoff_from"]["session_id"].str(), "s1");
  EXPECT_THAT(record["chat_history"][1]["content"].str(), HasSubstr("Objective: ship it\n"));
  EXPECT_THAT(record["chat_history"][1]["content"].str(), HasSubstr("Avoid: [\"x\"]"));
}

}  // namespace
}  // namespace qorvane::bridge::handoff
