#include "safety/credential_content.hpp"

#include <sys/stat.h>

#include <array>
#include <map>
#include <ranges>
#include <unordered_set>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/setting_table.hpp"
#include "safety/credential_encodings.hpp"
#include "safety/credential_reads.hpp"
#include "safety/missing_names.hpp"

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

/// Whether the scan for secret-like runs below would find `token` among them: it holds letters and digits both.
bool secret_like(std::string_view token) {
  return std::ranges::any_of(token, [](char c) { return class_of(c) == 1; }) &&
         std::ranges::any_of(token, [](char c) { return class_of(c) == 2; });
}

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
      if (secret_like(token)) each(at, token);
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

/// The kind and state of what lies at a path, following links; no value when nothing does.
std::optional<std::pair<FileState, bool>> look_at(const Path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const FileState state{.stamp = {.mtime_ns = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                                  .size = info.st_size,
                                  .inode = info.st_ino},
                        .ctime_ns = info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
  return std::pair{state, S_ISDIR(info.st_mode)};
}

/// A walk of a store's folder: the folders it listed, with their states, and the files it found. An entry added,
/// removed or renamed moves the state of the folder that holds it, so the walk stands while those states do.
struct Walk {
  std::vector<std::pair<Path, FileState>> folders;
  std::vector<Path> files;
  bool settled = false;  ///< every folder's times lay behind the walk

  /// Whether the folders below the store (the first, which its caller has looked at) are as they were.
  bool current() const {
    return std::ranges::all_of(folders | std::views::drop(1), [](const auto& folder) {
      const auto now = look_at(folder.first);
      return now && now->second && now->first == folder.second;
    });
  }
};

Walk walk_store(const Path& store, const FileState& state) {
  const int64_t looked = wall_clock_ns();
  Walk walk{.folders = {{store, state}}, .files = {}};
  std::error_code error;
  for (fs::recursive_directory_iterator at(store, fs::directory_options::skip_permission_denied, error), end;
       !error && at != end && walk.files.size() < most_files; at.increment(error)) {
    if (at.depth() >= deepest) at.disable_recursion_pending();
    if (at->is_directory(error) && !at->is_symlink(error) && at.depth() < deepest) {
      if (const auto folder = look_at(at->path()); folder && folder->second)
        walk.folders.emplace_back(at->path(), folder->first);
    } else if (at->is_regular_file(error) && holds_secrets(at->path())) {
      walk.files.push_back(at->path());
    }
  }
  walk.settled = std::ranges::all_of(walk.folders, [&](const auto& folder) { return settled(folder.second, looked); });
  return walk;
}

/// The launch state and runtime record of a hosted application (`app-state/<app>/<folder>/`), which hold its bridge's
/// token beside ids that are no secret: only the token of them is masked.
bool bridge_record(const Path& file) {
  const std::string name = file.filename().native();
  return (name == "state.json" || name == "runtime.json") &&
         file.parent_path().parent_path().parent_path().filename() == "app-state";
}

/// The field that holds the only secret of a record that holds ids beside it: a bridge record's token, and the secret
/// of an instance's endpoint (`terminal-endpoints/<id>.json`), which admits and signs requests that control its
/// terminals. Empty for any other file.
std::string_view secret_field(const Path& file) {
  if (bridge_record(file)) return "token";
  if (file.parent_path().filename() == "terminal-endpoints" && file.extension() == ".json") return "secret";
  return {};
}

Files credential_files() {
  static Locked<std::map<Path, Walk>> walks;
  Files files;
  const auto add = [&](const Path& file, const std::optional<std::pair<FileState, bool>>& seen) {
    if (files.size() >= most_files || !seen || seen->second) return;
    if (seen->first.stamp.size <= static_cast<int64_t>(most_file_bytes)) files.emplace_back(file, seen->first);
  };
  // Most of the stores are missing in most homes: the folder that would hold one vouches that it still is.
  static Locked<MissingNames> missing;
  const auto absent = missing.lock();
  FolderLooks folders;
  // The home is bound for the process's life once a path of it has been taken.
  static const std::vector<Path> stores = [] {
    std::vector<Path> paths = known_credential_stores();
    best_effort("find the applications' bridge records and the instances' endpoints", [&] {
      paths.push_back(foundation::active_home() / "app-state");
      paths.push_back(foundation::root_home() / "terminal-endpoints");
    });
    return paths;
  }();
  for (const Path& store : stores) {
    if (absent->still_missing(store, folders)) continue;
    const auto seen = look_at(store);
    if (!seen && !entry_exists(store)) absent->found_missing(store);
    if (!seen || !seen->second) {
      if (holds_secrets(store)) add(store, seen);
      continue;
    }
    std::vector<Path> found;
    {
      auto known = walks.lock();
      auto walk = known->find(store);
      if (walk == known->end() || !walk->second.settled || walk->second.folders.front().second != seen->first ||
          !walk->second.current())
        walk = known->insert_or_assign(store, walk_store(store, seen->first)).first;
      found = walk->second.files;
    }
    const bool records = store.filename() == "app-state" || store.filename() == "terminal-endpoints";
    for (const Path& file : found) {
      if (!records || !secret_field(file).empty()) add(file, look_at(file));
    }
  }
  return files;
}

/// What a file of the program's names as a key of its own: the variable of an `"env:NAME"` credential (a backend
/// profile's, a route's) or of an `api_key_env` (a search engine's), and an `api_key` that it holds itself.
struct NamedKeys {
  Strings variables;
  Strings values;
};

void collect_keys(const Json& value, std::string_view key, NamedKeys& found) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.members()) collect_keys(member, name, found);
  } else if (value.is_array()) {
    for (const Json& item : value.items()) collect_keys(item, "", found);
  } else if (value.is_string()) {
    const std::string& text = value.str();
    if (key == "api_key_env") {
      found.variables.push_back(text);
    } else if (key == "api_key") {
      found.values.push_back(text);
    } else if (text.starts_with("env:")) {
      found.variables.push_back(text.substr(4));
    }
  }
}

NamedKeys keys_named(const Path& file) {
  NamedKeys found;
  collect_keys(foundation::load_json(file, Json()), "", found);
  return found;
}

Locked<Strings>& peer_secrets() {
  static Locked<Strings> noted;
  return noted;
}

/// The program's own keys that no credential file holds: those it takes from its environment (a backend's token, a
/// route's key, a search engine's), which every process it starts inherits, those a search engine's record holds,
/// its secret settings (a search engine's key), which it keeps among its preferences, and the secrets it drew for its
/// peers. In a fixed order, and possibly twice: they go into a set.
Strings own_keys() {
  static foundation::FileCache<NamedKeys> files;
  NamedKeys named{.variables = {"QORVANE_CUSTOM_BACKEND_TOKEN", "QORVANE_SEARCH_API_KEY"}, .values = {}};
  const Path home = foundation::active_home();
  for (const Path& file :
       {foundation::account_path(foundation::AccountPath::backends_file),
        foundation::account_path(foundation::AccountPath::model_providers_file), home / "search_engines.json"}) {
    const std::shared_ptr<const NamedKeys> keys = files.get(file, keys_named);
    std::ranges::copy(keys->variables, std::back_inserter(named.variables));
    std::ranges::copy(keys->values, std::back_inserter(named.values));
  }
  Strings keys = std::move(named.values);
  for (const std::string& name : named.variables) {
    if (std::string value = trim(env::get(name)); !value.empty()) keys.push_back(std::move(value));
  }
  for (const foundation::Setting& setting : foundation::setting_table()) {
    if (!setting.secret) continue;
    if (const Json value = foundation::get_runtime_config(setting.key); value.is_string() && !value.str().empty())
      keys.push_back(value.str());
  }
  std::ranges::copy(*peer_secrets().lock(), std::back_inserter(keys));
  return keys;
}

struct Known {
  Files files;
  Strings own;           ///< the program's own keys that no file holds
  bool settled = false;  ///< every file's times lay behind its read
  std::shared_ptr<const CredentialMask::Values> values;
  uint64_t generation = 0;
};

/// The secret values that the credential files hold now; read again only when one of them has changed.
Known known_secrets() {
  static Locked<Known> cache;
  Files files = credential_files();
  Strings own = own_keys();
  const int64_t looked = wall_clock_ns();
  auto known = cache.lock();
  if (known->values && known->settled && known->files == files && known->own == own) return *known;
  auto values = std::make_shared<CredentialMask::Values>();
  for (const auto& [file, state] : files) {
    const std::optional<std::string> bytes = try_read_bytes(file, most_file_bytes);
    if (!bytes) continue;
    if (const std::string_view field = secret_field(file); !field.empty()) {
      if (const std::string secret = Json::try_parse(*bytes).value_or(Json())[field].str();
          secret.size() >= shortest_secret)
        values->insert(secret);
      continue;
    }
    each_secret_like(*bytes, [&](size_t, std::string_view token) { values->emplace(token); });
  }
  for (const std::string& key : own) {
    // A key the scan for secret-like runs would pass over is looked for as it stands.
    if (key.size() >= shortest_secret && !secret_like(key)) values->insert(key);
    each_secret_like(key, [&](size_t, std::string_view token) { values->emplace(token); });
  }
  known->own = std::move(own);
  known->settled = std::ranges::all_of(files, [&](const auto& file) { return settled(file.second, looked); });
  known->files = std::move(files);
  if (!known->values || *known->values != *values) {
    known->values = std::move(values);
    ++known->generation;
  }
  return *known;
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

/// The run without the marks that a sentence or a path puts around a word ("the key is K." or "-K"), which a token
/// may hold but seldom begins or ends with.
std::string_view without_marks(std::string_view token) {
  const auto mark = [](char c) { return class_of(c) == 3; };
  while (!token.empty() && mark(token.front())) token.remove_prefix(1);
  while (!token.empty() && mark(token.back())) token.remove_suffix(1);
  return token;
}

/// The spans of key blocks and known secret values in `text`, as it stands. A value the scan would pass over (a
/// random token can lack a digit) is looked for as it stands.
Spans plain_spans(std::string_view text, const CredentialMask::Values& secrets,
                  const std::vector<std::string>& unlike) {
  Spans spans = key_blocks(text);
  if (!secrets.empty()) {
    each_secret_like(text, [&](size_t at, std::string_view token) {
      if (secrets.contains(token)) {
        spans.emplace_back(at, at + token.size());
      } else if (const std::string_view bare = without_marks(token);
                 bare.size() != token.size() && secrets.contains(bare)) {
        const size_t from = at + static_cast<size_t>(bare.data() - token.data());
        spans.emplace_back(from, from + bare.size());
      }
    });
  }
  for (const std::string& secret : unlike) {
    for (size_t at = text.find(secret); at != npos; at = text.find(secret, at + secret.size()))
      spans.emplace_back(at, at + secret.size());
  }
  return spans;
}

/// What `mask` replaces: the plain spans, and those whose encoding (base64, hex) decodes to one.
Spans secret_spans(std::string_view text, const CredentialMask::Values& secrets,
                   const std::vector<std::string>& unlike) {
  Spans spans = plain_spans(text, secrets, unlike);
  const Spans encoded =
      encoded_spans(text, [&](std::string_view bytes) { return plain_spans(bytes, secrets, unlike); });
  spans.insert(spans.end(), encoded.begin(), encoded.end());
  return spans;
}

}  // namespace

CredentialMask::CredentialMask() {
  best_effort("look at the credential stores", [&] {
    Known known = known_secrets();
    secrets_ = std::move(known.values);
    generation_ = known.generation;
  });
  if (!secrets_) secrets_ = std::make_shared<const Values>();
  for (const std::string& secret : *secrets_) {
    if (!secret_like(secret)) unlike_.push_back(secret);
  }
}

std::string CredentialMask::mask(std::string_view text) const {
  std::string masked;
  best_effort("mask credential content", [&] {
    Spans spans = secret_spans(text, *secrets_, unlike_);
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

bool CredentialMask::holds(std::string_view text) const { return !secret_spans(text, *secrets_, unlike_).empty(); }

size_t CredentialMask::secret_begun_at_end(std::string_view text, size_t least) const {
  size_t longest = 0;
  for (const std::string& secret : *secrets_) {
    for (size_t size = std::min(secret.size() - 1, text.size()); size >= least && size > longest; --size) {
      if (text.ends_with(std::string_view(secret).substr(0, size))) longest = size;
    }
  }
  return longest;
}

bool CredentialMask::holds(const Json& value) const {
  if (value.is_string()) return holds(std::string_view(value.str()));
  if (value.is_array()) return std::ranges::any_of(value.items(), [&](const Json& item) { return holds(item); });
  if (value.is_object())
    return std::ranges::any_of(value.members(), [&](const auto& member) { return holds(member.second); });
  return false;
}

bool CredentialMask::mask(Json& value) const {
  if (value.is_string()) {
    if (!holds(std::string_view(value.str()))) return false;
    std::string masked = mask(std::string_view(value.str()));
    if (masked == value.str()) return false;
    value = Json(std::move(masked));
    return true;
  }
  bool changed = false;
  if (value.is_array()) {
    for (Json& item : value.mutable_items()) changed = mask(item) || changed;
  } else if (value.is_object()) {
    for (auto& [key, item] : value.mutable_members()) changed = mask(item) || changed;
  }
  return changed;
}

void note_peer_secret(std::string value) {
  if (value.size() < shortest_secret) return;
  auto noted = peer_secrets().lock();
  if (std::ranges::find(*noted, value) == noted->end()) noted->push_back(std::move(value));
}

std::string mask_credential_content(std::string_view text) { return CredentialMask().mask(text); }

bool mask_credential_content(Json& value) { return CredentialMask().mask(value); }

bool holds_credential_content(const Json& value) { return CredentialMask().holds(value); }

}  // namespace qorvane::safety
