#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/event.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"
#include "base/queue.hpp"
#include "web/browser/cdp.hpp"
#include "web/browser/gate_proxy.hpp"
#include "web/browser/page.hpp"
#include "web/browser/stack.hpp"

namespace qorvane::web {

/// One browser with its page, its captures and the worker that drives the page. Every use of the
/// page goes through `run`, so that two calls never act on it at once.
class BrowserSession {
 public:
  /// Starts the stack and attaches to its page. Throws BrowserError.
  BrowserSession(std::string name, const StackOptions& options);
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;
  ~BrowserSession();

  const std::string& name() const { return name_; }
  /// The browser runs and the session is not closed.
  bool is_alive() const;
  int rfb_port() const { return stack_.rfb_port(); }
  int display() const { return stack_.display(); }
  std::string cdp_endpoint() const { return stack_.cdp_endpoint(); }
  const Path& profile() const { return stack_.profile(); }
  /// Set while a fetch waits on a check that only a person can pass.
  std::atomic<bool> needs_attention{false};
  /// Whether the address rule lets the page reach loopback addresses.
  std::atomic<bool> allow_local{false};
  /// Opened by a fetch for its own reading: no browser tool takes it as the session meant when none is named.
  std::atomic<bool> background{false};

  using Job = std::function<Json(Page&)>;
  /// Runs the job on the session's worker and returns its result or throws its error. The job sees
  /// `cancel` as `Page::cancel`; every wait inside it ends when that is set.
  Json run(const Job& job, const std::optional<Event>& cancel = {});

  void set_api_capture(bool on) { api_capture_ = on; }
  void clear_captures();
  Json api_log() const;
  /// The console messages, oldest first, optionally of one level.
  Json console(std::string_view level = "all") const;
  /// {clean, exceptions, console_errors, failed_requests}.
  Json error_digest() const;
  /// The page's JavaScript dialogs since the last call, oldest first: {type, message, accepted}. Each was
  /// answered as it opened (alerts and leave-page questions accepted, confirms and prompts dismissed), so
  /// none ever holds the page.
  Json take_dialogs();
  /// What became of the session's tabs since the last call, oldest first: {opened: bool, target}. A tab that
  /// the page opens becomes the session's page, and when it closes the page that opened it is again.
  Json take_tab_changes();
  /// How many tabs the page has opened in the session's life.
  int tabs_opened() const { return tabs_opened_; }
  /// Closes the tab that the page opened and that the session shows, returning to the one before it; false when
  /// the session shows the page it began with.
  bool close_tab();
  /// The frames that the refs of the last snapshot lie in, for the refs that lie in a foreign frame.
  void set_frame_refs(std::map<std::string, ForeignFrame> refs) { frame_refs_.set(std::move(refs)); }
  std::optional<ForeignFrame> frame_of_ref(const std::string& ref) const;
  void close();

 private:
  friend class Page;
  struct Captures {
    std::deque<Json> console;
    std::deque<Json> exceptions;
    std::deque<Json> network;
    std::deque<Json> api;
    std::deque<Json> dialogs;
    std::map<std::string, Json> requests;  ///< by request id, while they run
  };
  struct Lifecycle {
    std::string loader;
    std::set<std::string> events;
  };

  /// A page target of the browser and its connection.
  struct PageTarget {
    std::string target;
    std::string session;
    Lifecycle lifecycle;  ///< kept while another tab is shown
  };
  /// The page the session shows: the last of `tabs_`.
  PageTarget current_page() const;
  /// Called on the connection's thread; each domain has its own part.
  void on_event(const std::string& method, const Json& params, const std::string& session);
  void on_target_event(const std::string& method, const Json& params, const std::string& session);
  void on_dialog(const Json& params, const std::string& session);
  void on_lifecycle(const Json& params);
  void on_console_event(const std::string& method, const Json& params);
  void on_network_event(const std::string& method, const Json& params, const std::string& session);
  void on_attached(const Json& params, const std::string& parent);
  void on_detached(const std::string& session);
  void gate_request(const Json& params, const std::string& session);
  void capture_body(const std::string& request_id, const std::string& session, Json record);
  void push_capture(std::deque<Json>& list, Json record);
  /// The reason the address rule gave for the last refused document, for the navigation that met it.
  Locked<std::string> last_refusal_;
  std::map<std::string, std::string> verdicts_;  ///< host verdicts of the address rule; checker only
  std::atomic<int> document_status_{0};
  void work();
  /// A page that spins in a script of its own answers nothing until it ends, so every later tool would
  /// run out of time too. Asked after a job ran out of time: a page that does not answer a trivial
  /// question at once has its running script ended.
  void stop_spinning_script();

  std::string name_;
  std::unique_ptr<GateProxy> proxy_;  ///< the browser's only way out; before the stack, which is told its port
  BrowserStack stack_;
  std::unique_ptr<CdpConnection> cdp_;
  /// The page it began with, then each tab that a page opened and that is still open. The main frame of a
  /// page has the target's id.
  Locked<std::vector<PageTarget>> tabs_;
  struct FrameTarget {
    std::string session;
    std::string parent;  ///< the session of the target it was attached through
  };
  Locked<std::map<std::string, FrameTarget>> frame_targets_;  ///< the frames run apart, by frame id
  Locked<std::map<std::string, ForeignFrame>> frame_refs_;
  std::deque<Json> tab_changes_;  ///< under `captures_mutex_`
  std::atomic<int> tabs_opened_{0};
  std::mutex run_mutex_;  ///< orders `run` against `close`
  std::mutex close_mutex_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> api_capture_{false};
  mutable std::mutex captures_mutex_;
  Captures captures_;
  Locked<Lifecycle> lifecycle_;
  Event lifecycle_changed_;
  Event network_changed_;  ///< a request of the page began or ended
  BlockingQueue<std::function<void()>> jobs_;
  BlockingQueue<std::function<void()>> checks_;  ///< requests waiting on the address rule
  Event stop_;
  std::thread worker_;
  std::thread checker_;
  std::unique_ptr<Page> page_;
};

}  // namespace qorvane::web
