/*
 * Follows a hosted application from its manifest to its running processes: parsing and refusal,
 * trust, the state kept between launches, process groups, session credentials and the prompt
 * block. Trust, launch state and credentials are files under the current directory or the active
 * home, so the steps inside a test build on each other and their order matters. The process tests
 * start real shells and observe them through files, pipes and the process table. Waits on these go
 * through polling with a limit, since the moment a shell gets to run is not fixed.
 */
#include "bridge/app_host.hpp"

#include <gmock/gmock.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "bridge/app_launcher.hpp"
#include "foundation/accounts.hpp"
#include "foundation/paths.hpp"
#include "support/sandbox.hpp"
#include "terminal/process_table.hpp"
#include "terminal/tools.hpp"

namespace qorvane::bridge::apps {
namespace {

// Keeps just the reason from the pair that parse_manifest returns; the expected texts are compared
// whole, so a change of wording in the parser shows up here.
std::string refusal(const std::string& text) { return parse_manifest(Json::parse(text), "m.json").second; }

// Registers the terminal tools before each test, which is what makes shell.exec a known name while
// no.such is refused.
class Manifest : public testing::Test {
 protected:
  Manifest() { terminal::register_terminal_tools(); }  // the names a manifest may give
};

TEST_F(Manifest, RefusesWhatItCannotRunWithTheFirstReason) {
  // The rows also fix some finer rules: unknown fields are listed sorted rather than as written,
  // true does not pass for an integer, port 0 is refused in a URL as well, and a parent must come
  // earlier in the list, so naming y before y is defined fails.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"([])", "manifest must be a JSON object"},
      {R"({"name":"a","zeta":1,"alpha":2})", "unknown field(s): alpha, zeta"},
      {R"({"name":"A"})", "name must match [a-z0-9][a-z0-9._-]{0,31}"},
      {R"({"name":"term0"})", "'term0' is reserved"},
      {R"({"name":"a","command":5})", "command must be a string"},
      {R"({"name":"a","persistence":"forever"})", "persistence must be one of none, workspace"},
      {R"({"name":"a","port":true})", "port must be an integer 1-65535"},
      {R"({"name":"a","port":0})", "port must be an integer 1-65535"},
      {R"({"name":"a","app_url":"http://u:p@host/"})",
       "app_url must be an absolute HTTP(S) URL without embedded credentials"},
      {R"({"name":"a","app_url":"http://host:0/"})",
       "app_url must be an absolute HTTP(S) URL without embedded credentials"},
      {R"({"name":"a","session_tools":"shell.exec"})", "session_tools must be a list of tool names"},
      {R"({"name":"a","session_tools":["no.such"]})", "session_tools: unknown tools: no.such"},
      {R"({"name":"a","agent":{"denied_tools":["*"]}})", "agent.denied_tools: list individual denied tools"},
      {R"({"name":"a","agents":[{"name":"x","parent":"y"},{"name":"y"}]})",
       "agent.parent must name primary or an earlier agent"},
      {R"({"name":"a","terminals":[{"name":"t"}],"agents":[{"name":"x","terminal":"t"},{"name":"y","terminal":"t"}]})",
       "only one agent may be stationed in each terminal"},
      {R"({"name":"a","agents":[{"name":"primary"}]})", "agents: invalid or reserved name"},
      {R"({"name":"a","max_sessions":201})", "max_sessions must be an integer 1-200"},
      {R"({"name":"a","session_idle_minutes":true})", "session_idle_minutes must be an integer 0-10080 (0 = never)"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(refusal(text), reason) << text;

  // An accepted manifest is tidied: a null port counts as none given, a repeated tool is kept
  // once, and the command loses its surrounding blanks.
  const auto [manifest, none] = parse_manifest(
      Json::parse(R"({"name":"demo","port":null,"session_tools":["shell.exec","shell.exec"],"command":" env "})"), "m");
  ASSERT_TRUE(manifest) << none;
  EXPECT_EQ(manifest->command, "env");
  EXPECT_EQ(manifest->session_tools, Strings{"shell.exec"});
  EXPECT_FALSE(manifest->port);
}

TEST_F(Manifest, TrustCoversOneContentInOnePlace) {
  const Path file = test::put_file(".qorvane/apps/demo.json", R"({"name":"demo","command":"env"})");
  test::put_file(".qorvane/apps/broken.json", "{");
  Discovery found = discover_manifests(current_dir());
  ASSERT_TRUE(found.manifests.contains("demo"));
  // A file that cannot be parsed is reported with its full path and does not keep the valid
  // manifest beside it from being found.
  ASSERT_EQ(found.problems.size(), 1U);
  EXPECT_THAT(found.problems[0], testing::StartsWith(current_dir().string() + "/.qorvane/apps/broken.json: "));
  AppManifest demo = found.manifests.at("demo");
  EXPECT_FALSE(is_trusted(demo));
  trust(demo);
  EXPECT_TRUE(is_trusted(demo));

  // Same path, other content: the manifest has to be discovered again, because the copy in demo
  // still describes the old text.
  test::put_file(file, R"({"name":"demo","command":"env | head"})");
  EXPECT_FALSE(is_trusted(discover_manifests(current_dir()).manifests.at("demo"))) << "a changed manifest";
  // Only the source of the in-memory copy changes here, so the place alone must be enough to lose
  // the trust.
  demo.source = test::put_file("elsewhere/demo.json", R"({"name":"demo","command":"env"})").string();
  EXPECT_FALSE(is_trusted(demo)) << "the same content in another place";
  // Revoking goes by name and reports whether there was anything to remove, hence false the second
  // time.
  EXPECT_TRUE(revoke("demo"));
  EXPECT_FALSE(revoke("demo"));
}

TEST(LaunchState, KeepsTokenPortAndIdsOnlyForAPersistentApplication) {
  const auto [directory, first] = ensure_state("demo", current_dir(), true);
  EXPECT_EQ(first["token"].str().size(), 43U);
  // Only the port is handed over; the token must survive the update, as the next call to
  // ensure_state checks.
  update_state(directory, Json::object({{"port", 4123}}));
  const Json again = ensure_state("demo", current_dir(), true).second;
  EXPECT_EQ(again["token"], first["token"]);
  EXPECT_EQ(again["port"].as_int(), 4123);
  // The id is built from the application's name and the workspace key, so it stays the same across
  // launches without depending on chance.
  EXPECT_EQ(again["local_agent_id"].str(), "local-demo-" + workspace_key(current_dir()));

  // Without persistence the state stored above is passed over: the token is new, the port is
  // empty, and each call makes another id.
  const Json fresh = ensure_state("demo", current_dir(), false).second;
  EXPECT_NE(fresh["token"], first["token"]);
  EXPECT_TRUE(fresh["port"].is_null());
  EXPECT_NE(ensure_state("demo", current_dir(), false).second["local_agent_id"], fresh["local_agent_id"]);

  write_runtime(directory, "old", Json::object({{"status", "ready"}}));
  // The file says ready but carries another launch's id, so it is ignored. The callback reports
  // that the process is gone, which ends the wait with "exited" well before the ten seconds.
  EXPECT_EQ(wait_runtime(directory, "new", 10s, [] { return false; })["status"].str(), "exited")
      << "a file of an earlier launch is not this one's";
  EXPECT_EQ(wait_runtime(directory, "old", 1s)["status"].str(), "ready");
}

TEST(AppProcesses, StopTogetherAgainstOneDeadlineAndWhatIgnoresSIGTERMIsKilled) {
  const Path log = current_dir() / "app.log";
  std::vector<pid_t> groups;
  for (int i = 0; i < 3; ++i)
    groups.push_back(spawn_app_process("trap '' TERM; echo up; sleep 30", current_dir(), {{"X", "1"}}, log));
  // Each shell writes "up" and a newline, 3 bytes, so 9 bytes mean that all three have set their
  // trap. Stopping earlier could end a shell by SIGTERM and prove nothing about the kill.
  ASSERT_TRUE(test::eventually([&] { return read_text(log).value_or("").size() >= 9; }));
  const TimePoint started = Clock::now();
  stop_app_processes(1s);
  // Waiting one second for each child in turn would take at least 3 seconds, which is over this
  // bound.
  EXPECT_LT(elapsed_since(started), 2.5s) << "one shared deadline, not one per child";
  // The whole group has to be gone, not just the shell: the sleep inherits the ignored SIGTERM and
  // could outlive it.
  for (const pid_t group : groups) {
    EXPECT_TRUE(test::eventually([&] { return terminal::group_members(group).empty(); })) << "group " << group;
  }
}

TEST(AppProcesses, EndWithTheirInstanceWhenItIsKilledOutright) {
  // The shell forks for the first command: the sleep is a grandchild of the instance.
  const std::string command = "sh -c 'echo $$ > sleep.pid; exec sleep 3119'; true";
  // Two moments are tried: the instance dies right after the spawn, or only once the command is
  // known to run. Each is repeated because the outcome depends on how the processes are scheduled.
  for (const bool at_once : {true, false}) {
    for (int round = 0; round < 6; ++round) {
      // A pid file left by the previous round would end the wait for this round's command too
      // early.
      std::filesystem::remove("sleep.pid");
      Pipe report = make_pipe();
      const pid_t instance = ::fork();
      ASSERT_GE(instance, 0);
      // The child plays the instance and never leaves this branch, so it cannot run on into the
      // checks of the test.
      if (instance == 0) {
        // As many threads as an instance has: the kernel sends the death signal again as each of them ends.
        for (int i = 0; i < 40; ++i) std::thread([] { ::pause(); }).detach();
        const pid_t app = spawn_app_process(command, current_dir(), {}, current_dir() / "app.log");
        write_all(report.write.get(), std::to_string(app));
        report.write.reset();
        // At once: before the shell has even asked for the death signal.
        if (at_once) ::kill(::getpid(), SIGKILL);
        while (true) ::pause();
      }
      // The parent has to close its own copy of the write end, or read_all would never see the end
      // of the pipe.
      report.write.reset();
      // An unreadable answer becomes 0 and stops at the next assertion. Passed on to kill, 0 would
      // signal the test's own process group.
      const auto app = static_cast<pid_t>(parse_int(read_all(report.read.get())).value_or(0));
      ASSERT_GT(app, 0);
      if (!at_once) ASSERT_TRUE(test::eventually([] { return !read_text("sleep.pid").value_or("").empty(); }));
      ::kill(instance, SIGKILL);
      // The kernel sends the death signal again as each of the instance's threads ends: more of them, as it would.
      for (const Deadline deadline(5ms); !deadline.expired();) ::kill(app, SIGTERM);
      // Until it is reaped here the dead instance keeps its pid, so the kill above cannot hit an
      // unrelated process even when the instance has already killed itself.
      ASSERT_EQ(::waitpid(instance, nullptr, 0), instance);
      EXPECT_TRUE(test::eventually([&] { return terminal::group_members(app).empty(); }))
          << (at_once ? "killed at once" : "killed once the command ran") << ", round " << round;
    }
  }
}

TEST(AppProcesses, BeginOnlyOnceTheirGroupIsRecordedAsTheApplications) {
  // The bridge tells the application's own server by its recorded group. Here the instance is kept from the
  // processor while it starts the command: a command that began before its group was recorded would not find it.
  const Path log = current_dir() / "app.log";
  spawn_app_process("true", current_dir(), {}, log);  // the thread that starts children, before any is starved
  stop_app_processes(1s);
  const Path verdict = current_dir() / "verdict";
  // The shell looks for its own pid, in quotes, among the recorded files and writes down whether
  // it was there. With -s, grep stays silent if no such file exists yet.
  const std::string command =
      R"(grep -qs "\"$$\"" "$LEDGERS"/*.json && echo known > verdict || echo unknown > verdict)";
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  std::atomic<bool> spinning = true;
  // Started before this thread is pinned, since a new thread inherits its creator's processor set
  // and would otherwise compete for the same processor. The time limit frees the processor even if
  // no verdict appears; without it, a starved spawn could wait on the spinners for very long.
  std::thread release([&] {
    for (const Deadline patience(1500ms); !is_file(verdict) && !patience.expired();) sleep_for(10ms);
    spinning = false;
  });
  std::vector<std::thread> spinners;
  // Busy loops on the one processor leave almost nothing for a SCHED_IDLE thread, which stretches
  // the gap between starting the command and recording its group.
  for (int i = 0; i < 2; ++i) {
    spinners.emplace_back([&] {
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      while (spinning) {
      }
    });
  }
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  const sched_param none{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
  spawn_app_process(command, current_dir(), {{"LEDGERS", (foundation::active_home() / "run").string()}}, log);
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
  // This thread clears the flag the spinners loop on, so it is joined first.
  release.join();
  for (std::thread& spinner : spinners) spinner.join();
  // The shell creates the file before echo fills it, so existence alone is not enough to read a
  // verdict.
  ASSERT_TRUE(test::eventually([&] { return !read_text(verdict).value_or("").empty(); }));
  EXPECT_EQ(trim(*read_text(verdict)), "known");
  stop_app_processes(1s);
}

TEST(SessionCredentials, LinkTheOperatorsFilesWithoutAnAccount) {
  const Path own = foundation::active_home();
  test::put_file(own / "session.json", R"({"userId":"u1"})");
  const Path home = session_dirs(state_root() / "demo", "ann", true).first;
  // Put in place before linking, to show that link_credentials does not replace what the session
  // already has.
  test::put_file(home / "backends.json", "{}");
  link_credentials(home);
  // The entry is a link to the operator's file, not a copy, so a later change of that file is seen
  // through it.
  EXPECT_EQ(std::filesystem::read_symlink(home / "session.json"), own / "session.json");
  EXPECT_FALSE(is_link(home / "backends.json")) << "a file of the session's own stays";
}

TEST(SessionCredentials, RecordTheBoundAccountsSignInPrivately) {
  foundation::configure_account("u1");
  const Path own = foundation::active_home();
  const Json session = Json::object({{"userId", "u1"}, {"userEmail", "op@example.org"}, {"token", "t-1"}});
  test::put_file(own / "session.json", session.compact());
  test::put_file(own / "backends.json", R"({"default":"local"})");
  const Path home = session_dirs(state_root() / "demo", "ann", false).first;
  link_credentials(home);

  const Path account = foundation::accounts::profile_dir(home, "u1");
  // The session is compared as parsed JSON, which leaves its formatting open, while the backends
  // file must match byte for byte.
  EXPECT_EQ(Json::parse(read_bytes(account / "session.json")), session);
  EXPECT_EQ(read_bytes(account / "backends.json"), R"({"default":"local"})");
  for (const char* name : {"session.json", "backends.json"}) {
    // Exactly read and write for the owner: any further bit, for group or others, fails the
    // comparison.
    EXPECT_EQ(std::filesystem::status(account / name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
    EXPECT_FALSE(entry_exists(home / name)) << "nothing is linked: " << name;
  }

  const Path other = session_dirs(state_root() / "demo", "bob", false).first;
  // The bound account is still u1 but the operator's file now names u2. The mismatch must leave
  // the new home without even an accounts directory.
  test::put_file(own / "session.json", R"({"userId":"u2"})");
  link_credentials(other);
  EXPECT_FALSE(entry_exists(other / "accounts")) << "another account's sign-in is not shared";
}

TEST(HostedApp, RendersItsBlockOnlyOnceActive) {
  // Has to come before activate(), which sets the state that render_prompt_section reads without
  // arguments.
  EXPECT_EQ(render_prompt_section(), "");
  activate("demo", "Answer questions.");
  const std::string block = render_prompt_section();
  EXPECT_THAT(block,
              testing::StartsWith("<hosted_application name=\"demo\">\nYou are the dedicated agent of the 'demo'"));
  EXPECT_THAT(block, testing::EndsWith("(written by its author):\nAnswer questions.\n</hosted_application>"));
}

}  // namespace
}  // namespace qorvane::bridge::apps
