#include "terminal/driven_instance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "foundation/paths.hpp"
#include "net/front.hpp"
#include "support/sandbox.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::terminal {
namespace {

/// A ledger of the instance `owner` (started at `owner_start`) that records the group of our parent.
void record_our_parent(pid_t owner, int64_t owner_start) {
  const pid_t group = process_stat(getppid()).value().group;
  const Json ledger = Json::object({{std::to_string(group), Json::object({{"start", 1}, {"kind", "pty-shell"}})}});
  test::put_file(foundation::active_home() / "run" / fmt::format("{}-{}-{}.json", boot_id(), owner, owner_start),
                 ledger.dump());
}

/// Whether a process above us runs this very executable, as the test runner does when it starts each test in a
/// process of its own (ctest starts the test by its name, with no runner above it).
bool under_our_own_runner() {
  struct stat own{};
  if (::stat("/proc/self/exe", &own) != 0) return false;
  for (pid_t pid = getppid(); pid > 1;) {
    struct stat other{};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &other) == 0 && other.st_dev == own.st_dev &&
        other.st_ino == own.st_ino) {
      return true;
    }
    const auto stat = process_stat(pid);
    if (!stat) break;
    pid = stat->parent;
  }
  return false;
}

TEST(DrivenInstance, AnAncestorInAGroupThatARunningInstanceRecordedIsDriven) {
  // An ancestor that runs this program makes every process below it driven, which is what the product means to
  // find, so the test can only show the recorded group where no such ancestor is.
  if (under_our_own_runner()) GTEST_SKIP() << "an ancestor runs this program: start the test by its name";
  env::unset(agent_mark_variable);
  mark_descendants();
  EXPECT_FALSE(launched_with_mark());
  EXPECT_EQ(env::get(agent_mark_variable), "1");  // for what we start, not for ourselves
  EXPECT_FALSE(started_by_agent());

  // Any process of the account can write a ledger, for any process: one of a program that is no instance says
  // nothing, whatever it names.
  const Child stranger = spawn({.argv = {"sleep", "60"}});
  record_our_parent(stranger.pid(), start_ticks(stranger.pid()).value());
  EXPECT_FALSE(started_by_agent());
  stranger.terminate();

  // An instance of a group of its own, which records our parent as the leader of one (whose own group may have lost
  // its leader): what its ledger says afterwards changes nothing.
  const pid_t parent = getppid();
  Pipe ready = make_pipe();
  Pipe done = make_pipe();
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    done.write.reset();
    setpgid(0, 0);
    child_registry::register_group(parent, child_registry::pty_shell);
    write_all(ready.write.get(), "1");
    ready.write.reset();
    char byte = 0;
    _exit(::read(done.read.get(), &byte, 1) < 0 ? 1 : 0);
  }
  ready.write.reset();
  ASSERT_EQ(read_all(ready.read.get()), "1");
  EXPECT_TRUE(started_by_agent());
  const Path ledger =
      foundation::active_home() / "run" / fmt::format("{}-{}-{}.json", boot_id(), owner, start_ticks(owner).value());
  ASSERT_TRUE(is_file(ledger));
  test::put_file(ledger, "{}");
  EXPECT_TRUE(started_by_agent()) << "a ledger that another process emptied";
  done.write.reset();
  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  EXPECT_FALSE(started_by_agent()) << "an instance that has ended";
}

TEST(DrivenInstance, TheMarkThatCameWithTheEnvironmentIsEnough) {
  env::set(agent_mark_variable, "1");
  mark_descendants();
  EXPECT_TRUE(launched_with_mark());
  EXPECT_TRUE(started_by_agent());
}

TEST(DrivenInstance, APeerStandsByItsGroupsBelowTheNearestInstance) {
  // The test's own process runs this program; what it starts is below it, as what an instance starts is.
  const auto [listener, port] = net::listen_on_loopback(8, "a door");
  const auto peer_of = [&, fd = listener.get()](const std::string& kind) {
    const Child child =
        spawn({.argv = {"/usr/bin/python3", "-c",
                        fmt::format("import socket, time\ns = socket.create_connection(('127.0.0.1', {}))\n"
                                    "time.sleep(60)",
                                    port)},
               .group = ProcessGroup::own});
    if (!kind.empty()) child_registry::register_group(child.pid(), kind);
    Fd accepted(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    const std::pair seen{peer_driven_by_agent(accepted.get()), peer_standing(accepted.get())};
    if (!kind.empty()) child_registry::unregister_group(child.pid());
    child.terminate();
    return seen;
  };
  using enum PeerStanding;
  for (const auto& [kind, standing] :
       std::vector<std::pair<std::string, PeerStanding>>{{child_registry::pty_shell, driven},
                                                         {"shell", driven},
                                                         {"", driven},
                                                         {"app", beyond},
                                                         {"local-exec", beyond},
                                                         {"browser", helper},
                                                         {"mcp-server", helper}}) {
    EXPECT_EQ(peer_of(kind), std::pair(standing == driven, standing))
        << (kind.empty() ? "an orphan's group, which no instance recorded" : kind);
  }
  // An instance itself is no process that an agent drives; a test's program, which is no instance of the product,
  // stands in for a person's client.
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_FALSE(peer_driven_by_agent(accepted.get()));
  EXPECT_EQ(peer_standing(accepted.get()), beyond);
}

}  // namespace
}  // namespace qorvane::terminal
