#include "gateway/device.hpp"

#include <sys/utsname.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/shell_words.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace qorvane::gateway {
namespace {

constexpr size_t max_device_name = 60;
/// An opener that has not failed by then is the browser itself.
constexpr Seconds opener_verdict = 500ms;

utsname system_names() {
  utsname names{};
  ::uname(&names);
  return names;
}

/// The user's own `$BROWSER` list first, then the desktop's openers.
std::vector<Strings> browser_commands(const std::string& url) {
  std::vector<Strings> commands;
  for (const std::string& entry : split(env::get("BROWSER"), ":")) {
    Strings words = try_shell_split(entry).value_or(Strings{});
    if (words.empty()) continue;
    for (std::string& word : words) word = replace_all(word, "%s", url);
    if (!contains(entry, "%s")) words.push_back(url);
    commands.push_back(std::move(words));
  }
  if (env::find("DISPLAY") || env::find("WAYLAND_DISPLAY")) {
    for (const char* opener : {"xdg-open", "x-www-browser"}) commands.push_back({opener, url});
  }
  commands.push_back({"wslview", url});
  return commands;
}

bool launch(const Strings& command) {
  try {
    return spawn({.argv = command, .group = ProcessGroup::own_session}).wait(opener_verdict).value_or(0) == 0;
  } catch (const OsError&) {
    return false;
  }
}

}  // namespace

std::string host_name() { return decode_lossy(system_names().nodename); }

std::string host_label() { return system_names().sysname; }

std::string device_name() {
  const std::string host = host_name();
  return host.empty() ? "" : first_chars(host + " (" + host_label() + ")", max_device_name);
}

bool open_external_url(const std::string& url) {
  // The URL may come from a server, and an opener would also take an option or a local file.
  const auto parsed = net::Url::parse(url);
  return parsed && parsed->is_http() && std::ranges::any_of(browser_commands(url), launch);
}

}  // namespace qorvane::gateway
