#include "labs/prompt/candidates.hpp"

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "foundation/paths.hpp"

namespace qorvane::labs::prompt_opt {
namespace {

constexpr std::string_view open_tag = "<prompt_opt_patch>";
constexpr std::string_view close_tag = "</prompt_opt_patch>";

}  // namespace

std::recursive_mutex& module_lock() {
  static std::recursive_mutex mutex;
  return mutex;
}

Path candidates_dir() { return foundation::account_path(foundation::AccountPath::prompt_candidates_dir); }

Path candidate_file(std::string_view id, std::string_view suffix) {
  return candidates_dir() / (std::string(id) + std::string(suffix));
}

std::string new_id() {
  const double now = unix_time();
  const auto micros = static_cast<int>((now - static_cast<double>(static_cast<int64_t>(now))) * 1e6);
  return fmt::format("{}-{:06d}-{}", format_local("%Y%m%d-%H%M%S", now), std::min(micros, 999999), random_hex(8));
}

bool names_candidate(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == id.npos;
}

std::string short_hash(std::string_view text) { return sha256_hex(text).substr(0, 16); }

/// A front matter value stays on its line, so that no value can add keys of its own.
std::string one_line(std::string_view value) {
  return collapse_spaces(replace_all(replace_all(value, "\r", " "), "\n", " "));
}

/// The front matter keys, `body` and the patch under the "## Patch" heading.
Json parse_candidate(const std::string& text) {
  Json record = Json::object();
  std::string body = text;
  if (text.starts_with("---")) {
    const Strings pieces = split(text, "---", 2);
    if (pieces.size() == 3) {
      for (const std::string& line : split_lines(pieces[1])) {
        if (!contains(line, ":")) continue;
        const auto [key, raw] = split_once(line, ":");
        std::string value = trim(raw);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        record.set(trim(key), value);
      }
      body = pieces[2];
    }
  }
  body = trim(body);
  record.set("body", body);
  // Only the patch section counts: tags quoted in the rationale are not the patch.
  const size_t heading = body.find("\n## Patch");
  const std::string_view section = heading == body.npos ? std::string_view() : std::string_view(body).substr(heading);
  const size_t open = section.find(open_tag);
  const size_t close = section.rfind(close_tag);
  record.set("patch", open != section.npos && close != section.npos && close > open
                          ? trim(section.substr(open + open_tag.size(), close - open - open_tag.size()))
                          : std::string());
  return record;
}

void update_field(std::string_view id, std::string_view key, std::string_view value) {
  best_effort("read a prompt candidate", [&] {
    const Path file = candidate_file(id);
    const auto text = read_text(file);
    if (!text) return;
    Strings lines = split_lines(*text, true);
    const std::string prefix = std::string(key) + ":";
    const std::string replacement = fmt::format("{}: {}\n", key, one_line(value));
    for (std::string& line : lines) {
      if (line.starts_with(prefix)) {
        line = replacement;
        return write_atomic(file, join(lines, ""));
      }
    }
    const size_t closing = text->find("\n---", 3);
    if (closing == std::string::npos) return;
    write_atomic(file, text->substr(0, closing + 1) + replacement + text->substr(closing + 1));
  });
}

std::string strip_blocks(std::string_view text, std::string_view open_tag, std::string_view close_tag) {
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t open = text.find(open_tag, at);
    if (open == text.npos) break;
    const size_t close = text.find(close_tag, open);
    if (close == text.npos) break;
    out += trim_right(text.substr(at, open - at), "\n");
    out += "\n\n";
    at = close + close_tag.size();
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  out += text.substr(at);
  return trim_right(out) + "\n";
}

}  // namespace qorvane::labs::prompt_opt
