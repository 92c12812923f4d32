#include "web/browser/stack.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/data.hpp"
#include "base/fd.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/memory_file.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "foundation/json_store.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/process_table.hpp"
#include "web/browser/cdp.hpp"

namespace qorvane::web {
namespace {

constexpr const char* profile_prefix = "zrt-chrome-";
constexpr const char* owner_file = "owner.json";
constexpr const char* group_kind = "browser";
constexpr Seconds start_timeout = 20s;

/// The groups of the live stacks, for `kill_all_browser_hosts`.
Locked<std::vector<pid_t>> live_groups;

/// Throws Interrupted once the start is called off.
void check_cancel(const std::optional<Event>& cancel) {
  if (cancel && cancel->is_set()) throw Interrupted{};
}

/// The first line of a child's output that begins with `starting`, read with a deadline; throws Interrupted once
/// `cancel` is set. The lines passed over go to `passed`, when given.
std::string first_line(int fd, Seconds timeout, const std::optional<Event>& cancel, std::string_view starting = {},
                       Strings* passed = nullptr) {
  const Deadline deadline(timeout);
  std::string seen;
  while (!deadline.expired()) {
    for (size_t end; (end = seen.find('\n')) != seen.npos; seen.erase(0, end + 1)) {
      std::string line = trim(seen.substr(0, end));
      if (starting.empty() || line.starts_with(starting)) return line;
      if (passed) passed->push_back(std::move(line));
    }
    const bool readable = wait_readable(fd, deadline.remaining(), cancel);
    check_cancel(cancel);
    if (!readable) break;
    const auto chunk = read_some(fd);
    if (!chunk) break;
    seen += *chunk;
  }
  return {};
}

int free_loopback_port() {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t length = sizeof address;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

Child start_process(Strings argv, int out, int err, env::Map extra_env = {}) {
  const std::string program = argv.at(0);
  std::optional<Child> started;
  try {
    started = spawn(
        {.argv = std::move(argv), .extra_env = std::move(extra_env), .out = out, .err = err, .death_signal = SIGKILL});
  } catch (const std::exception& error) {
    throw BrowserError("cannot start " + program + ": " + error.what());
  }
  const Child child = *started;
  terminal::child_registry::register_group(child.pid(), group_kind);
  live_groups.lock()->push_back(child.pid());
  return child;
}

void end_group(pid_t pgid) {
  ::kill(-pgid, SIGKILL);
  terminal::child_registry::unregister_group(pgid);
  auto groups = live_groups.lock();
  std::erase(*groups, pgid);
}

/// Drains the browser's error output for as long as it runs, and hands over the debugging address. Throws
/// Interrupted once `cancel` is set.
std::string await_devtools(Fd err, Seconds timeout, const std::optional<Event>& cancel) {
  auto found = std::make_shared<Locked<std::string>>();
  Event ready;
  named_thread("browser-stderr", [fd = std::move(err), found, ready]() mutable {
    std::string pending;
    while (auto chunk = read_some(fd.get())) {
      if (ready.is_set()) continue;
      pending += *chunk;
      if (const size_t at = pending.find("DevTools listening on "); at != pending.npos) {
        const size_t end = pending.find('\n', at);
        if (end == pending.npos) continue;
        found->set(trim(pending.substr(at + 22, end - at - 22)));
        ready.set();
      } else if (pending.size() > 65536) {
        pending.erase(0, pending.size() - 4096);
      }
    }
    ready.set();
  }).detach();
  (cancel ? Event::any_of({ready, *cancel}) : ready).wait_for(timeout);
  check_cancel(cancel);
  return found->get();
}

struct Owner {
  int64_t boot = 0;
  int64_t pid = 0;
  int64_t start = 0;
};

/// An authority file's one entry: the cookie, for any address and any display.
std::string xauthority_entry(std::string_view cookie) {
  std::string entry;
  const auto field = [&](std::string_view bytes) {
    entry += char(bytes.size() >> 8);
    entry += char(bytes.size() & 0xFF);
    entry += bytes;
  };
  entry += "\xFF\xFF";  // any address family
  field("");            // any address
  field("");            // any display
  field("MIT-MAGIC-COOKIE-1");
  field(cookie);
  return entry;
}

/// The port of "ws://127.0.0.1:<port>/devtools/...", or 0.
int debugging_port(std::string_view url) {
  const size_t path = url.find("/devtools/");
  const size_t colon = url.rfind(':', path);
  if (path == url.npos || colon == url.npos) return 0;
  const auto port = parse_int(url.substr(colon + 1, path - colon - 1));
  return port && *port > 0 && *port < 65536 ? int(*port) : 0;
}

/// Whether `path` is a folder of this account's, itself and not through a link: the temporary folder is every
/// account's, and what another's folder there names is no process of ours to end, nor its files ours to remove.
bool own_folder(const Path& path) {
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

/// What the screen server said of its failure, from the lines it wrote before it ended.
std::string screen_server_failure(const Strings& lines, int taken, bool ended) {
  if (taken > 0) return fmt::format("it took port {} instead", taken);
  if (!ended) return fmt::format("it named no port within {} s", start_timeout.count());
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (const size_t at = line->find("Error: "); at != line->npos) {
      std::string said = trim(line->substr(at + 7));
      while (said.ends_with('.')) said.pop_back();
      return said;
    }
  }
  return "it ended without naming its port";
}

Owner own_identity() { return {terminal::boot_id(), ::getpid(), terminal::start_ticks(::getpid()).value_or(0)}; }

/// The guard of the helpers' ports as they load it: the install's copy, read once as the install holds it, in a
/// sealed memory file that this process holds while it lives. A helper, and every process that it starts later
/// (the browser starts its own all its life), loads it through this process's descriptor, whose bytes no process
/// can change, never by the install's path again. None while the install's copy cannot be read as it holds it.
std::optional<std::string> held_door_guard(const Path& guard) {
  static std::mutex held_mutex;
  static int held = -1;
  const std::lock_guard lock(held_mutex);
  if (held < 0) {
    const std::optional<std::string> bytes = read_vouched_data(guard);
    Fd sealed = bytes ? sealed_memory_file("door_guard.so", *bytes) : Fd();
    if (!sealed) return std::nullopt;
    held = sealed.release();
  }
  return fmt::format("/proc/{}/fd/{}", ::getpid(), held);
}

}  // namespace

env::Map guarded_helper_env(bool datagrams) {
  const Path guard = absolute_path(executable_path().parent_path() / "../lib/qorvane/door_guard.so");
  const std::optional<std::string> held = held_door_guard(guard);
  if (!held && !is_file(guard))
    throw BrowserError("the guard of the browser's ports is not installed (" + guard.string() + ")");
  if (!held)
    throw BrowserError("the guard of the browser's ports could not be read as installed (" + guard.string() + ")");
  const char* preload = std::getenv("LD_PRELOAD");
  env::Map extra{{"LD_PRELOAD", preload && *preload ? *held + ":" + preload : *held},
                 {"QORVANE_DOOR_KEEPER", std::to_string(::getpid())}};
  if (!datagrams) extra["QORVANE_NO_DATAGRAMS"] = "1";
  return extra;
}

bool browser_available() { return which("chromium").has_value() && which("setpriv").has_value(); }
bool live_view_available() { return which("Xvfb").has_value() && which("x11vnc").has_value(); }

BrowserStack::BrowserStack(const StackOptions& options) {
  if (!browser_available()) throw BrowserError("no browser is installed here (chromium)");
  try {
    check_cancel(options.cancel);
    if (options.live_view && live_view_available()) {
      start_display(options);
      start_vnc(options);
    } else {
      profile_ = make_temp_dir(std::string(profile_prefix) + "h");
    }
    write_owner_file();
    start_browser(options);
  } catch (...) {
    stop();
    throw;
  }
}

BrowserStack::~BrowserStack() { stop(); }

void BrowserStack::start_display(const StackOptions& options) {
  profile_ = make_temp_dir(std::string(profile_prefix) + "v");
  // The display's socket is open to every account of the machine: only a client that holds this cookie,
  // which lies in the profile that only we can read, may draw on it, read it or type into it.
  write_bytes(display_cookie(), xauthority_entry(random_bytes(16)), 0600);
  Pipe out = make_pipe();
  processes_.push_back(
      start_process({"Xvfb", "-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", options.width, options.height),
                     "-nolisten", "tcp", "-noreset", "-auth", display_cookie().string()},
                    out.write.get(), -1));
  out.write.reset();
  const auto number = parse_int(first_line(out.read.get(), start_timeout, options.cancel));
  if (!number) throw BrowserError("the virtual display did not start");
  display_ = int(*number);
}

Path BrowserStack::display_cookie() const { return profile_ / "Xauthority"; }

void BrowserStack::start_vnc(const StackOptions& options) {
  // Another process may take the port between our choice and the server's bind: a port we chose is chosen
  // again.
  const int attempts = options.screen_port > 0 ? 1 : 3;
  std::string reason;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int port = options.screen_port > 0 ? options.screen_port : free_loopback_port();
    Pipe out = make_pipe();
    // No password: the guard lets in only this process, and the front only this account. It listens on
    // 127.0.0.1 alone, where the front connects: on a port another holds there, it fails rather than take
    // the same port of another address.
    const Child server =
        start_process({"x11vnc", "-display", fmt::format(":{}", display_), "-rfbport", std::to_string(port),
                       "-localhost", "-noipv6", "-nopw", "-forever", "-shared", "-quiet",
                       // Shared memory of its own would outlive a kill of the stack.
                       "-noshm", "-auth", display_cookie().string()},
                      out.write.get(), out.write.get(), guarded_helper_env(true));
    processes_.push_back(server);
    out.write.reset();
    Strings passed;
    const std::string line = first_line(out.read.get(), start_timeout, options.cancel, "PORT=", &passed);
    const int taken = line.size() > 5 ? int(parse_int(line.substr(5)).value_or(0)) : 0;
    if (taken == port) {
      rfb_port_ = taken;
      // The screen server also takes WebSockets, from any page's origin: a viewer greets it in its own protocol.
      vnc_front_ = std::make_unique<net::Front>(uint16_t(rfb_port_), "RFB ");
      return;
    }
    const bool ended = server.wait(1s).has_value();
    end_group(server.pid());
    server.wait(2s);
    std::erase_if(processes_, [&](const Child& child) { return child.pid() == server.pid(); });
    reason = fmt::format("port {}: {}", port, screen_server_failure(passed, taken, ended));
    if (!ended) break;  // a server that hangs is not one that lost a port
  }
  throw BrowserError("the screen server could not listen on 127.0.0.1 (" + reason + ")");
}

void BrowserStack::start_browser(const StackOptions& options) {
  // A page's print() opens a preview that holds the page's thread until someone answers it, on a display nobody
  // may be watching: a profile with printing off ignores it.
  make_dirs(profile_ / "Default", 0700);
  // WebRTC is told to use the proxy alone; the guard holds the datagrams back whatever it decides.
  write_atomic(profile_ / "Default" / "Preferences",
               R"({"printing": {"enabled": false}, "webrtc": {"ip_handling_policy": "disable_non_proxied_udp",)"
               R"( "multiple_routes_enabled": false, "nonproxied_udp_enabled": false}})");
  Strings argv = {"chromium",
                  "--user-data-dir=" + profile_.string(),
                  "--remote-debugging-port=0",
                  "--remote-debugging-address=127.0.0.1",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--disable-extensions",
                  "--disable-dev-shm-usage",
                  "--password-store=basic",
                  "--window-position=0,0",
                  fmt::format("--window-size={},{}", options.width, options.height)};
  if (options.proxy_port > 0) {
    // Loopback too, which the browser would otherwise reach directly, and no datagrams beside the proxy.
    argv.push_back(fmt::format("--proxy-server=socks5://127.0.0.1:{}", options.proxy_port));
    argv.push_back("--proxy-bypass-list=<-loopback>");
    argv.push_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
    argv.push_back("--disable-quic");
  }
  if (::geteuid() == 0) argv.push_back("--no-sandbox");  // the sandbox refuses to run as root
  if (display_ < 0) argv.push_back("--headless=new");
  argv.push_back("about:blank");
  Pipe err = make_pipe();
  // With a proxy, the guard also keeps every datagram in: the proxy is the browser's only road out, and
  // WebRTC would otherwise send UDP to any address a page names.
  env::Map extra = guarded_helper_env(options.proxy_port <= 0);
  if (display_ >= 0) {
    extra["DISPLAY"] = fmt::format(":{}", display_);
    extra["XAUTHORITY"] = display_cookie().string();
  }
  const Child browser = start_process(argv, -1, err.write.get(), extra);
  processes_.push_back(browser);
  {
    const std::lock_guard lock(browser_mutex_);
    browser_ = browser;
  }
  write_owner_file();
  err.write.reset();
  websocket_url_ = await_devtools(std::move(err.read), start_timeout, options.cancel);
  if (websocket_url_.empty()) throw BrowserError("the browser did not open its debugging port");
  const int port = debugging_port(websocket_url_);
  if (port <= 0) throw BrowserError("the browser named no debugging port");
  cdp_front_ = std::make_unique<net::Front>(uint16_t(port));
}

void BrowserStack::write_owner_file() const {
  const Owner owner = own_identity();
  Json groups = Json::array();
  for (const Child& child : processes_) {
    groups.push_back(Json::object({{"pgid", child.pid()}, {"start", terminal::start_ticks(child.pid()).value_or(0)}}));
  }
  foundation::save_json_atomic(profile_ / owner_file,
                               Json::object({{"boot", owner.boot},
                                             {"pid", owner.pid},
                                             {"start", owner.start},
                                             {"display", display_},
                                             {"groups", groups},
                                             {"detached", false}}),
                               {.mode = 0600, .account_independent = true});
}

std::string BrowserStack::cdp_endpoint() const {
  return cdp_front_ ? fmt::format("http://127.0.0.1:{}", cdp_front_->port()) : std::string();
}

bool BrowserStack::browser_running() const {
  const std::lock_guard lock(browser_mutex_);
  return browser_ && !browser_->poll();
}

void BrowserStack::stop() {
  cdp_front_.reset();
  vnc_front_.reset();
  for (auto process = processes_.rbegin(); process != processes_.rend(); ++process) end_group(process->pid());
  for (const Child& process : processes_) process.wait(2s);
  processes_.clear();
  const std::lock_guard lock(browser_mutex_);
  browser_.reset();
  if (!profile_.empty()) remove_tree(profile_);
  profile_.clear();
}

void kill_all_browser_hosts() {
  // Only signals: this runs on the hard ways out, where nothing may wait. The list's lock is never
  // held across anything that blocks.
  const std::vector<pid_t> groups = live_groups.get();
  for (const pid_t group : groups) ::kill(-group, SIGKILL);
}

int reap_orphaned_browsers() {
  int ended = 0;
  try {
    const Owner self = own_identity();
    // The temporary folder can hold thousands of entries, of which only a few are ours.
    const Path temp = std::filesystem::temp_directory_path();
    for (const std::string& name : list_names(temp, profile_prefix)) {
      const Path entry = temp / name;
      if (!own_folder(entry)) continue;
      const Json owner = foundation::load_json(entry / owner_file);
      if (!owner.is_object() || owner["detached"].as_bool()) continue;
      const auto pid = pid_t(owner["pid"].as_int());
      const bool same_boot = owner["boot"].as_int() == self.boot;
      if (same_boot && terminal::start_ticks(pid) == owner["start"].as_int()) continue;  // its owner lives
      if (same_boot) {
        for (const Json& group : owner["groups"].items()) {
          const auto members = terminal::group_members(pid_t(group["pgid"].as_int()), group["start"].as_int());
          for (const pid_t member : members) ::kill(member, SIGKILL);
          if (!members.empty()) ++ended;
        }
      }
      remove_tree(entry);
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): what is left is swept at the next start
  }
  return ended;
}

}  // namespace qorvane::web
