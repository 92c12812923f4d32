#include "terminal/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "terminal/shell_payload.hpp"

namespace qorvane::terminal {
namespace {

constexpr std::string_view paste_on = "\x1b[?2004h";
constexpr std::string_view paste_off = "\x1b[?2004l";

/// Printable ASCII only: nothing that the editor or the paste's own end could take for a key.
bool is_plain_line(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return c >= ' ' && c <= '~'; });
}

}  // namespace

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

bool Session::type_command(std::string_view line, bool pastes_plain_lines) {
  bool bracketed = false;
  {
    const auto listeners = listeners_.lock();
    bracketed = std::exchange(paste_mode_.on, false) && pastes_plain_lines && is_plain_line(line);
  }
  // A line editor reads typed keys one at a time and judges each, which costs far more than taking a paste whole.
  const std::string text = bracketed ? fmt::format("\x1b[200~{}\x1b[201~", line) : std::string(line);
  return type_line(fmt::format("{}{}", kill_line, text));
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

void Session::note_paste_mode(std::string_view bytes) {
  const auto last_switch = [](std::string_view text) -> std::optional<bool> {
    const size_t on = text.rfind(paste_on);
    const size_t off = text.rfind(paste_off);
    if (on == text.npos && off == text.npos) return std::nullopt;
    return on != text.npos && (off == text.npos || on > off);
  };
  // A switch may be cut between two reads; one within this read came after it.
  const size_t kept = paste_on.size() - 1;
  auto found = last_switch(bytes);
  if (!found) found = last_switch(paste_mode_.tail + std::string(bytes.substr(0, kept)));
  if (found) paste_mode_.on = *found;
  paste_mode_.tail += bytes.substr(bytes.size() - std::min(bytes.size(), kept));
  if (paste_mode_.tail.size() > kept) paste_mode_.tail.erase(0, paste_mode_.tail.size() - kept);
}

void Session::record(std::string_view bytes, std::string_view text) {
  const auto listeners = listeners_.lock();
  note_paste_mode(bytes);
  output_.lock()->append(text);
  for (const Listener& listener : *listeners) listener(bytes, text);
}

}  // namespace qorvane::terminal
