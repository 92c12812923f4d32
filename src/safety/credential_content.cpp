#include "safety/credential_content.hpp"

#include <array>
#include <unordered_set>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/locked.hpp"
#include "safety/credential_reads.hpp"

namespace qorvane::safety {
namespace {

constexpr size_t npos = std::string_view::npos;
/// A value shorter than this is too likely to be an ordinary word to be masked wherever it appears.
constexpr size_t shortest_secret = 16;
constexpr size_t most_files = 256;
constexpr size_t most_file_bytes = 256 << 10;
constexpr int deepest = 3;

/// Each byte's class: 1 a letter, 2 a digit, 3 another character of a token; 0 none. A token is a key, a token or a
/// line of a key's body, not a word, when it is long enough and holds letters and digits both.
constexpr std::array<uint8_t, 256> byte_classes = [] {
  std::array<uint8_t, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = classes[c - 'a' + 'A'] = 1;
  for (int c = '0'; c <= '9'; ++c) classes[c] = 2;
  for (const char c : std::string_view("+/_.~-")) classes[static_cast<unsigned char>(c)] = 3;
  return classes;
}();

uint8_t class_of(char c) { return byte_classes[static_cast<unsigned char>(c)]; }

/// Calls `each` with every run of token characters that looks like a secret.
template <typename Each>
void each_secret_like(std::string_view text, Each&& each) {
  const size_t size = text.size();
  for (size_t at = 0; at < size;) {
    if (class_of(text[at]) == 0) {
      ++at;
      continue;
    }
    size_t end = at + 1;
    while (end < size && class_of(text[end]) != 0) ++end;
    if (end - at >= shortest_secret) {
      const std::string_view token = text.substr(at, end - at);
      if (std::ranges::any_of(token, [](char c) { return class_of(c) == 1; }) &&
          std::ranges::any_of(token, [](char c) { return class_of(c) == 2; }))
        each(at, token);
    }
    at = end;
  }
}

/// Public halves and lists of hosts hold nothing secret.
bool holds_secrets(const Path& file) {
  const std::string name = file.filename().native();
  return !name.ends_with(".pub") && !name.starts_with("known_hosts") && !name.starts_with("authorized_keys");
}

/// The files of the known credential stores, each with its state, so that a change is seen.
using Files = std::vector<std::pair<Path, FileState>>;

Files credential_files() {
  Files files;
  const auto add = [&](const Path& file) {
    if (files.size() >= most_files || !holds_secrets(file)) return;
    if (const auto state = file_state(file); state && state->stamp.size <= static_cast<int64_t>(most_file_bytes))
      files.emplace_back(file, *state);
  };
  for (const Path& store : known_credential_stores()) {
    if (!is_dir(store)) {
      if (is_file(store)) add(store);
      continue;
    }
    std::error_code error;
    for (fs::recursive_directory_iterator at(store, fs::directory_options::skip_permission_denied, error), end;
         !error && at != end && files.size() < most_files; at.increment(error)) {
      if (at.depth() >= deepest) at.disable_recursion_pending();
      if (at->is_regular_file(error)) add(at->path());
    }
  }
  return files;
}

struct Secrets {
  Files files;
  std::unordered_set<std::string> values;
};

/// The secret values that the credential files hold now; read again only when one of them has changed.
std::shared_ptr<const std::unordered_set<std::string>> known_secrets() {
  static Locked<std::pair<Files, std::shared_ptr<const std::unordered_set<std::string>>>> cache;
  Files files = credential_files();
  auto known = cache.lock();
  if (known->second && known->first == files) return known->second;
  auto values = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& [file, state] : files) {
    const std::optional<std::string> bytes = try_read_bytes(file, most_file_bytes);
    if (!bytes) continue;
    each_secret_like(*bytes, [&](size_t, std::string_view token) { values->emplace(token); });
  }
  *known = {std::move(files), values};
  return values;
}

/// The spans of private key blocks: from the opening line through the closing one, or to the end.
std::vector<std::pair<size_t, size_t>> key_blocks(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> blocks;
  for (size_t begin = text.find("-----BEGIN "); begin != npos; begin = text.find("-----BEGIN ", begin + 1)) {
    const size_t label_at = begin + 11;
    const size_t head_end = text.find("-----", label_at);
    if (head_end == npos) break;
    if (!text.substr(label_at, head_end - label_at).ends_with("PRIVATE KEY")) continue;
    const size_t closing = text.find("-----END ", head_end + 5);
    const size_t closed = closing == npos ? npos : text.find("-----", closing + 9);
    const size_t stop = closed == npos ? text.size() : closed + 5;
    blocks.emplace_back(begin, stop);
    begin = stop - 1;
  }
  return blocks;
}

}  // namespace

std::string mask_credential_content(std::string_view text) {
  std::string masked;
  best_effort("mask credential content", [&] {
    const auto secrets = known_secrets();
    std::vector<std::pair<size_t, size_t>> spans = key_blocks(text);
    each_secret_like(text, [&](size_t at, std::string_view token) {
      if (secrets->contains(std::string(token))) spans.emplace_back(at, at + token.size());
    });
    if (spans.empty()) return;
    std::ranges::sort(spans);
    size_t done = 0;
    for (const auto& [from, to] : spans) {
      if (to <= done) continue;
      masked.append(text.substr(done, std::max(from, done) - done)).append(masked_credential);
      done = to;
    }
    masked.append(text.substr(done));
  });
  return masked.empty() ? std::string(text) : masked;
}

bool holds_credential_content(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.str();
    if (!key_blocks(text).empty()) return true;
    bool found = false;
    best_effort("look for credential content", [&] {
      const auto secrets = known_secrets();
      each_secret_like(text,
                       [&](size_t, std::string_view token) { found = found || secrets->contains(std::string(token)); });
    });
    return found;
  }
  if (value.is_array())
    return std::ranges::any_of(value.items(), [](const Json& item) { return holds_credential_content(item); });
  if (value.is_object()) {
    return std::ranges::any_of(value.members(),
                               [](const auto& member) { return holds_credential_content(member.second); });
  }
  return false;
}

bool mask_credential_content(Json& value) {
  if (value.is_string()) {
    std::string masked = mask_credential_content(value.str());
    if (masked == value.str()) return false;
    value = Json(std::move(masked));
    return true;
  }
  bool changed = false;
  if (value.is_array()) {
    for (Json& item : value.mutable_items()) changed = mask_credential_content(item) || changed;
  } else if (value.is_object()) {
    for (auto& [key, item] : value.mutable_members()) changed = mask_credential_content(item) || changed;
  }
  return changed;
}

}  // namespace qorvane::safety
