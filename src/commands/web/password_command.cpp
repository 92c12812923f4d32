// /password: the local password vault, on a private conversation with the terminal device itself.
// Nothing typed or shown here passes the console, so no secret reaches the history, the journal or
// the output mirror.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/deliberate_keys.hpp"
#include "tui/screen.hpp"
#include "web/vault/vault.hpp"

namespace qorvane::commands {
namespace {

/// Each key as it comes, without echo or signals.
void keys_one_by_one(termios& set) {
  set.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
  set.c_cc[VMIN] = 1;
  set.c_cc[VTIME] = 0;
}

/// The terminal device, written and read past the console.
class PrivateTerminal {
 public:
  PrivateTerminal() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
  bool is_open() const { return bool(fd_); }

  void write(std::string_view text) const { write_all(fd_.get(), replace_all(text, "\n", "\r\n")); }
  /// Whether a line waits already: typed before the question that reads next was asked.
  bool typed_ahead() const { return wait_readable(fd_.get(), Seconds(0)); }

  /// A line as typed, without echo when `hidden`; no value at the end of the input, on Ctrl+C or on Esc, as
  /// everywhere else. Ctrl+C ends the line instead of raising the signal, which would shut the whole program down.
  std::optional<std::string> read_line(std::string_view prompt, bool hidden = false) const {
    constexpr char ctrl_c = 0x03;
    constexpr char escape = 0x1b;
    Modes modes(fd_.get(), [&](termios& set) {
      set.c_lflag |= ICANON;
      set.c_lflag &= ~tcflag_t(ISIG);
      set.c_cc[VEOL] = ctrl_c;
      set.c_cc[VEOL2] = escape;
      if (hidden)
        set.c_lflag &= ~tcflag_t(ECHO);
      else
        set.c_lflag |= ECHO;
    });
    write(prompt);
    std::string line;
    char c = 0;
    bool ended = false;
    while (true) {
      const ssize_t got = ::read(fd_.get(), &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended = true;
        break;
      }
      if (c == '\n' || c == '\r') break;
      if (c == ctrl_c || c == escape) {
        OPENSSL_cleanse(line.data(), line.size());
        line.clear();
        ended = true;
        // The rest of a key that begins with Esc, such as an arrow, must not reach the next question.
        if (c == escape) ::tcflush(fd_.get(), TCIFLUSH);
        break;
      }
      line += c;
    }
    modes.restore();
    if (hidden || c == ctrl_c || c == escape) write("\n");
    if (ended && line.empty()) return std::nullopt;
    return line;
  }

  /// The next key's byte; none at the end of the input, on Ctrl+C or on Esc (whose sequence's rest is dropped).
  std::optional<char> next_key() const {
    constexpr char ctrl_c = 0x03;
    constexpr char escape = 0x1b;
    char c = 0;
    while (true) {
      const ssize_t got = ::read(fd_.get(), &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || c == ctrl_c) return std::nullopt;
      if (c == escape) {
        ::tcflush(fd_.get(), TCIFLUSH);  // the rest of a key that begins with Esc
        return std::nullopt;
      }
      return c;
    }
  }

  /// A secret, read without echo a key at a time. What was typed on from before the question (keys that wait as it
  /// is asked, and those typed on after them without a pause) was meant for what stood there then, and is no part
  /// of it; nor is the Enter that ends it, however late. No value at the end of the input, on Ctrl+C or on Esc.
  std::optional<std::string> read_secret(std::string_view prompt) const {
    constexpr char ctrl_u = 0x15;
    Modes modes(fd_.get(), keys_one_by_one);
    write(prompt);
    // Keys that wait, or the last key read elsewhere just now, show that typing is going on.
    const bool waiting = typed_ahead();
    const auto typed = tui::last_typing();
    TimePoint last_key = waiting || !typed ? Clock::now() : *typed;
    bool typed_before = waiting || Clock::now() - last_key < tui::DeliberateKeys::gap;
    bool ends_typing = false;  // what was typed before waits for the Enter that ends it
    std::string line;
    std::optional<std::string> secret;
    while (const auto key = next_key()) {
      const char c = *key;
      const TimePoint now = Clock::now();
      typed_before = typed_before && now - last_key < tui::DeliberateKeys::gap;
      last_key = now;
      const bool enter = c == '\r' || c == '\n';
      if (typed_before) {
        ends_typing = !enter;
        continue;
      }
      if (enter && std::exchange(ends_typing, false) && line.empty()) continue;
      if (enter) {
        secret = line;  // a copy, so that the line is wiped as it is everywhere else
        break;
      }
      if (c == 0x7f || c == '\b') {
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xc0) == 0x80) line.pop_back();
        if (!line.empty()) line.pop_back();
      } else if (c == ctrl_u) {
        OPENSSL_cleanse(line.data(), line.size());
        line.clear();
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        line += c;
      }
    }
    OPENSSL_cleanse(line.data(), line.size());
    modes.restore();
    write("\n");
    return secret;
  }

  /// The answer to a question: a line as `read_line` reads one, which only a deliberate Enter submits (none in the
  /// question's first moments, nor one that came with the key before it, as a paste's does), as at every other
  /// question. Keys typed on from before the question are no part of it. The answer holds no secret, so it is read
  /// a key at a time.
  std::optional<std::string> read_answer(std::string_view prompt) const {
    Modes modes(fd_.get(), keys_one_by_one);
    write(prompt);
    tui::DeliberateKeys keys;
    std::optional<std::string> answer;
    std::string line;
    while (const auto key = next_key()) {
      const char c = *key;
      if (c == '\r' || c == '\n') {
        if (keys.press_in_line({.name = "enter", .text = ""}).kind != tui::DeliberateKeys::Kind::answer) continue;
        answer = line;
        break;
      }
      if (c == 0x7f || c == '\b') {
        if (!line.empty()) {
          line.pop_back();
          write("\b \b");
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) continue;
      const std::string typed(1, c);
      if (keys.press_in_line({.name = typed, .text = typed}).kind != tui::DeliberateKeys::Kind::other) continue;
      line += c;
      write(typed);
    }
    modes.restore();
    write("\n");
    return answer;
  }

 private:
  /// The terminal's modes changed for one question, and set back as they were.
  class Modes {
   public:
    Modes(int fd, const std::function<void(termios&)>& change) : fd_(fd), known_(::tcgetattr(fd, &saved_) == 0) {
      termios changed = saved_;
      change(changed);
      if (known_) ::tcsetattr(fd_, TCSANOW, &changed);
    }
    ~Modes() { restore(); }
    Modes(const Modes&) = delete;
    Modes& operator=(const Modes&) = delete;
    void restore() {
      if (known_) ::tcsetattr(fd_, TCSANOW, &saved_);
      known_ = false;
    }

   private:
    int fd_;
    termios saved_{};
    bool known_;
  };

  Fd fd_;
};

struct Wiper {
  std::string& text;
  ~Wiper() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::optional<web::Vault> unlock(const PrivateTerminal& tty) {
  const bool fresh = !exists(web::vault_dir() / "vault.json");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto password = tty.read_secret(fresh ? "Choose a master password: " : "Master password: ");
    if (!password || password->empty()) return std::nullopt;
    Wiper wipe{*password};
    if (fresh) {
      auto again = tty.read_secret("Again: ");
      if (!again) return std::nullopt;
      Wiper wipe_again{*again};
      if (*again != *password) {
        tty.write("The two do not match.\n");
        continue;
      }
    }
    try {
      return web::Vault::open(*password);
    } catch (const web::VaultError& error) {
      tty.write(std::string(error.what()) + "\n");
    }
  }
  return std::nullopt;
}

void list(const PrivateTerminal& tty, const web::Vault& vault) {
  if (vault.entries().empty()) return tty.write("The vault is empty.\n");
  int number = 0;
  for (const web::VaultEntry& entry : vault.entries()) {
    tty.write(fmt::format("  {}. {:<6} {}{}\n", ++number, entry.kind, entry.description,
                          entry.origins.empty() ? "" : " — " + join(entry.origins, ", ")));
  }
}

std::vector<std::string> ask_origins(const PrivateTerminal& tty) {
  while (true) {
    const auto line = tty.read_line("Approved origins (https://…, comma separated): ");
    if (!line) return {};
    std::vector<std::string> origins;
    bool bad = false;
    for (const std::string& word : split_words(replace_all(*line, ",", " "))) {
      if (auto origin = web::vault_origin(word)) {
        origins.push_back(*origin);
      } else {
        tty.write(fmt::format("'{}' is no https origin.\n", word));
        bad = true;
      }
    }
    if (!bad) return origins;
  }
}

void add(const PrivateTerminal& tty, web::Vault& vault, const std::string& kind) {
  const auto description = tty.read_line("Description (the assistant sees it): ");
  if (!description || trim(*description).empty()) return tty.write("Nothing added.\n");
  web::VaultSecret secret;
  std::vector<std::string> origins;
  if (kind == "login") {
    origins = ask_origins(tty);
    secret.username = tty.read_line("Username: ").value_or("");
    secret.password = tty.read_line("Password: ", true).value_or("");
  } else {
    tty.write("The value, as many lines as it takes, then a line with only a dot:\n");
    Strings lines;
    while (auto line = tty.read_line("", true)) {
      if (*line == ".") break;
      lines.push_back(std::move(*line));
    }
    secret.password = join(lines, "\n");
    for (std::string& line : lines) OPENSSL_cleanse(line.data(), line.size());
  }
  secret.notes = tty.read_line("Notes (stay sealed, may be empty): ").value_or("");
  vault.add(kind, trim(*description), origins, secret);
  for (std::string* text : {&secret.username, &secret.password, &secret.notes})
    OPENSSL_cleanse(text->data(), text->size());
  tty.write("Added.\n");
}

const web::VaultEntry* entry_at(const web::Vault& vault, const std::string& word) {
  const auto number = parse_int(word);
  if (!number || *number < 1 || size_t(*number) > vault.entries().size()) return nullptr;
  return &vault.entries()[size_t(*number - 1)];
}

void reveal(const PrivateTerminal& tty, const web::Vault& vault, const web::VaultEntry& entry) {
  const auto view = terminal::hold("password-private", {.mode = terminal::Mode::external, .timeout = 5s});
  web::VaultSecret secret = vault.reveal(entry.id);
  std::string shown = entry.kind == "login"
                          ? fmt::format("Username: {}\nPassword: {}\n", secret.username, secret.password)
                          : fmt::format("Value:\n{}\n", secret.password);
  if (!secret.notes.empty()) shown += "Notes: " + secret.notes + "\n";
  tty.write(shown);
  tty.read_line("Press Enter to hide it.", true);
  // Up over what was shown and the hint, then erase to the end of the screen.
  const size_t lines = size_t(std::ranges::count(shown, '\n')) + 1;
  tty.write(fmt::format("\x1b[{}A\r\x1b[J", lines));
  for (std::string* text : {&shown, &secret.username, &secret.password, &secret.notes}) {
    OPENSSL_cleanse(text->data(), text->size());
  }
}

void run_vault(const PrivateTerminal& tty) {
  tty.write(fmt::format("Password vault · {}\n", web::vault_dir().native()));
  auto vault = unlock(tty);
  if (!vault) return tty.write("The vault stays locked.\n");
  list(tty, *vault);
  tty.write("Commands: list · add login · add secret · show <n> · delete <n> · quit\n");
  while (auto line = tty.read_line("vault> ")) {
    const Strings words = split_words(*line);
    const std::string action = words.empty() ? "" : to_lower(words[0]);
    try {
      if (action.empty()) continue;
      if (action == "quit" || action == "exit" || action == "q") break;
      if (action == "list") {
        list(tty, *vault);
      } else if (action == "add" && words.size() == 2 && is_one_of(to_lower(words[1]), {"login", "secret"})) {
        add(tty, *vault, to_lower(words[1]));
      } else if ((action == "show" || action == "delete") && words.size() == 2) {
        const web::VaultEntry* entry = entry_at(*vault, words[1]);
        if (!entry) {
          tty.write("No entry has that number.\n");
        } else if (action == "show") {
          reveal(tty, *vault, *entry);
        } else if (tty.typed_ahead()) {
          // A line typed on before the question was asked is no answer to it; it waits for the vault's prompt.
          tty.write("Not deleted: a line typed before the question is no answer to it.\n");
        } else if (tty.read_answer(fmt::format("Delete '{}'? [y/N] ", entry->description)).value_or("") == "y") {
          vault->remove(entry->id);
          tty.write("Deleted.\n");
        }
      } else {
        tty.write("Commands: list · add login · add secret · show <n> · delete <n> · quit\n");
      }
    } catch (const Error& error) {
      tty.write(std::string(error.what()) + "\n");
    }
  }
  tty.write("The vault is locked.\n");
}

void cmd_password(Invocation& call) {
  if (!call.args.empty()) {
    // A secret typed as an argument would already sit in the history; the vault only ever asks for one.
    tui::console().print("[yellow]Usage: /password — takes no arguments; secrets are never typed as command text.[/]");
    return;
  }
  if (!terminal::is_interactive() || !::isatty(STDIN_FILENO)) {
    tui::console().print("[yellow]/password opens only on a local terminal; it refuses a pipe or a script.[/]");
    return;
  }
  const ScopeExit screen = tui::screen().suspend();  // the vault writes past the screen's knowledge
  const auto held = terminal::hold("password-vault", {.mode = terminal::Mode::external, .timeout = 10s});
  const PrivateTerminal tty;
  if (!tty.is_open()) {
    tui::console().print("[yellow]/password needs the terminal device, which cannot be opened.[/]");
    return;
  }
  run_vault(tty);
}

}  // namespace

void register_password_command() { register_command("/password", {cmd_password}); }

}  // namespace qorvane::commands
