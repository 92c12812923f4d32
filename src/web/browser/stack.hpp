#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "net/front.hpp"

/// The processes behind one browser session: a virtual display, the browser on it and a VNC server
/// that shows it. Both listening helpers load the program's door guard, which lets in only this process,
/// and are reached from elsewhere only through a front of ours (`net::Front`) on the ports reported. Each runs in a
/// process group of its own and dies with the thread that started it (a long-lived launcher); an owner file in the
/// profile directory names the program process that owns them, so that the next start can end the stacks of a program
/// that was killed.
namespace qorvane::web {

struct StackOptions {
  int width = 1280;
  int height = 800;
  bool live_view = true;  ///< a display and a VNC server; else a headless browser alone
  int proxy_port = 0;     ///< a SOCKS5 proxy on loopback that every connection of the browser goes through
  int screen_port = 0;    ///< the VNC server's port on 127.0.0.1; 0 chooses a free one
  /// Once set, a start that has not ended ends what it started and throws Interrupted.
  std::optional<Event> cancel;
};

class BrowserStack {
 public:
  /// Starts everything and waits until the browser's debugging port answers. Throws BrowserError (a live view
  /// whose VNC server cannot listen is such a failure, not a session without one), and
  /// Interrupted once the options' `cancel` is set.
  explicit BrowserStack(const StackOptions& options);
  BrowserStack(const BrowserStack&) = delete;
  BrowserStack& operator=(const BrowserStack&) = delete;
  ~BrowserStack();

  /// The browser's own debugging socket, for this process alone.
  const std::string& websocket_url() const { return websocket_url_; }
  /// The front of the debugging port, for the model and the user.
  std::string cdp_endpoint() const;
  /// The front of the VNC server; 0 without a live view.
  int rfb_port() const { return vnc_front_ ? vnc_front_->port() : 0; }
  int display() const { return display_; }
  const Path& profile() const { return profile_; }
  /// Safe from any thread.
  bool browser_running() const;
  /// Ends every process and removes the profile. Safe to call twice.
  void stop();

 private:
  void start_display(const StackOptions& options);
  void start_vnc(const StackOptions& options);
  void start_browser(const StackOptions& options);
  void write_owner_file() const;
  /// The authority file of the virtual display, in the profile.
  Path display_cookie() const;

  int display_ = -1;
  int rfb_port_ = 0;  ///< the VNC server's own
  std::unique_ptr<net::Front> vnc_front_;
  std::unique_ptr<net::Front> cdp_front_;
  Path profile_;
  std::string websocket_url_;
  std::vector<Child> processes_;      ///< display, VNC server, browser
  mutable std::mutex browser_mutex_;  ///< `browser_running` may be asked while another thread stops
  std::optional<Child> browser_;
};

/// Kills the processes of every stack this process started, at once and without any lock that a
/// session may hold: for the hard ways out.
void kill_all_browser_hosts();

/// Ends the stacks in the temporary directory whose owning process is gone and deletes their
/// profiles; leaves stacks marked detached alone. Returns how many it ended; never throws.
int reap_orphaned_browsers();

/// The environment that makes a helper load the door guard, which lets in only this process; with
/// `datagrams` off, it sends no UDP either. Throws BrowserError when the guard is not installed.
env::Map guarded_helper_env(bool datagrams);

/// Whether this machine can run a browser, and with a live view.
bool browser_available();
bool live_view_available();

}  // namespace qorvane::web
