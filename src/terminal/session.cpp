#include "terminal/session.hpp"

#include "base/text.hpp"

namespace qorvane::terminal {

const std::string& default_shell() {
  static const std::string shell = env::get("SHELL", "/bin/bash");
  return shell;
}

env::Map child_environment() {
  env::Map environment = env::snapshot();
  environment.insert(
      {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"CLICOLOR", "1"}, {"CLICOLOR_FORCE", "1"}});
  environment["FORCE_COLOR"] = "1";
  environment["PYTHONUNBUFFERED"] = "1";
  return environment;
}

bool Session::type_line(std::string_view line) {
  // A line feed ends the line in every terminal mode; a carriage return only in some.
  return write_input(std::string(line) + '\n', typing_timeout);
}

bool Session::ask(std::string_view line, std::string_view answer, Seconds timeout) {
  const Event answered;
  std::string recent;
  const ScopeExit listening = listen([&](std::string_view, std::string_view text) {
    recent += text;
    if (contains(recent, answer)) answered.set();
    recent.erase(0, recent.size() - std::min(recent.size(), answer.size()));
  });
  if (write_input(std::string(line) + '\n', timeout)) wait_for_end(timeout, answered);
  return answered.is_set();
}

ScopeExit Session::listen(Listener listener) {
  const auto listeners = listeners_.lock();
  const auto entry = listeners->insert(listeners->end(), std::move(listener));
  return ScopeExit([this, entry] { listeners_.lock()->erase(entry); });
}

std::string Session::full_output() { return strip_ansi(raw_output()); }

void Session::record(std::string_view bytes, std::string_view text) {
  const auto listeners = listeners_.lock();
  output_.lock()->append(text);
  for (const Listener& listener : *listeners) listener(bytes, text);
}

}  // namespace qorvane::terminal
