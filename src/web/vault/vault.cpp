/*
 * Keeps the password vault as one JSON file in which descriptions and origins are plain and the
 * secrets are sealed one by one. `Vault::open` derives the key from the master password and proves
 * it against a sealed check text before any entry is used. From then on the entries live in memory
 * still sealed: `reveal` opens a single one, while `add` and `remove` change the list and have
 * `save` write the whole file anew. Failures of the cipher or the file's format surface as
 * VaultError.
 */
#include "web/vault/vault.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "foundation/json_store.hpp"
#include "net/url.hpp"

namespace qorvane::web {
namespace {

// AES-256 takes a key of exactly 32 bytes.
constexpr size_t key_bytes = 32;
// This is the nonce length GCM assumes by default. Neither `seal` nor `open_sealed` sets another,
// so the two must stay in step.
constexpr size_t nonce_bytes = 12;
constexpr size_t tag_bytes = 16;
// The cost settings shape the key itself: changing one would leave vaults already on disk
// impossible to open. Memory is about 128 * n * r bytes, here 128 * 32768 * 8 = 32 MiB, which has
// to stay under the 64 MiB limit that `derive_key` passes.
constexpr uint64_t scrypt_n = 1 << 15;
constexpr uint64_t scrypt_r = 8;
constexpr uint64_t scrypt_p = 1;
// Sealed into the header when a vault is created, so that a password can be tested even while
// there are no entries. Existing vaults hold this exact text, so it cannot change without locking
// them.
constexpr const char* check_text = "qorvane-vault-check";

Path vault_file() { return vault_dir() / "vault.json"; }

std::string derive_key(const std::string& password, const std::string& salt) {
  std::string key(key_bytes, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     scrypt_n, scrypt_r, scrypt_p, 64 << 20, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1) {
    throw VaultError("the key could not be derived");
  }
  return key;
}

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

// The result is the base64 of nonce, cipher text and tag in that order. The 19-byte check text
// becomes 12 + 19 + 16 = 47 bytes, then 64 characters of base64.
std::string seal(const std::string& key, const std::string& plain) {
  // Drawn anew for each sealing, because GCM loses its protection when a nonce is used twice with
  // one key.
  const std::string nonce = random_bytes(nonce_bytes);
  Cipher cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(plain.size() + tag_bytes, '\0');
  int written = 0;
  int last = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // GCM does not pad, so the cipher text is as long as the plain text and the tag starts right at
  // `plain.size()`.
  if (EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(cipher.get(), bytes, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                        int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), bytes + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, tag_bytes, bytes + plain.size()) != 1) {
    throw VaultError("the entry could not be sealed");
  }
  return base64_encode(nonce + out);
}

std::string open_sealed(const std::string& key, const std::string& sealed) {
  const auto raw = base64_decode(sealed);
  // 28 bytes is the size of a sealed empty text. Anything shorter would make the subtraction for
  // the body wrap around.
  if (!raw || raw->size() < nonce_bytes + tag_bytes) throw VaultError("an entry is damaged");
  const std::string nonce = raw->substr(0, nonce_bytes);
  std::string body = raw->substr(nonce_bytes, raw->size() - nonce_bytes - tag_bytes);
  std::string tag = raw->substr(raw->size() - tag_bytes);
  Cipher cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(body.size(), '\0');
  int written = 0;
  int last = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag must be set before the final step, since that step is what compares it. Until it
  // succeeds, the bytes already written to `plain` are unverified.
  if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(cipher.get(), out, &written, reinterpret_cast<const unsigned char*>(body.data()),
                        int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, tag_bytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), out + written, &last) != 1) {
    // The update step may have written decrypted bytes before the tag failed, so they are wiped
    // before the throw.
    OPENSSL_cleanse(plain.data(), plain.size());
    // A failed tag looks the same for a wrong key and for altered data, hence one message for
    // both.
    throw VaultError("wrong master password, or the vault is damaged");
  }
  return plain;
}

Json load_file() {
  // The fallback is a string while a vault is an object, so the two cannot be confused.
  const Json unreadable = "unreadable";
  const Json stored = foundation::load_private_json(vault_file(), unreadable);
  if (stored == unreadable || !stored.is_object() || stored["version"].as_int() != 1) {
    throw VaultError("the vault file cannot be read: " + vault_file().string());
  }
  return stored;
}

std::vector<VaultEntry> entries_of(const Json& stored) {
  std::vector<VaultEntry> entries;
  for (const Json& each : stored["entries"].items()) {
    entries.push_back({.id = each["id"].str(),
                       .kind = each["kind"].str(),
                       .description = each["description"].str(),
                       .origins = each["origins"].strings(),
                       .sealed = each["sealed"].str()});
  }
  return entries;
}

}  // namespace

Path vault_dir() { return expand_user("~/.qorvane/password-vault"); }

std::optional<std::vector<VaultEntry>> read_vault_entries() {
  if (!exists(vault_file())) return std::nullopt;
  return entries_of(load_file());
}

Vault Vault::open(const std::string& master_password) {
  if (master_password.empty()) throw VaultError("the master password is empty");
  Vault vault;
  // No file yet: whatever password is given becomes the master password, and the new vault is
  // written at once with its salt and sealed check.
  if (!exists(vault_file())) {
    const std::string salt = random_bytes(16);
    vault.key_ = derive_key(master_password, salt);
    vault.header_ = Json::object({{"version", 1},
                                  {"kdf", Json::object({{"name", "scrypt"},
                                                        {"salt", base64_encode(salt)},
                                                        {"n", int64_t(scrypt_n)},
                                                        {"r", int64_t(scrypt_r)},
                                                        {"p", int64_t(scrypt_p)}})},
                                  {"check", seal(vault.key_, check_text)}});
    vault.save();
    return vault;
  }
  const Json stored = load_file();
  const auto salt = base64_decode(stored["kdf"]["salt"].str());
  if (!salt) throw VaultError("the vault file is damaged");
  vault.key_ = derive_key(master_password, *salt);
  // A wrong password normally fails inside `open_sealed` already, on the tag; the comparison
  // covers a check that opens but holds another text.
  if (open_sealed(vault.key_, stored["check"].str()) != check_text) throw VaultError("wrong master password");
  vault.header_ = stored;
  // The header keeps everything but the entries, which `save` puts back from `entries_`.
  vault.header_.erase("entries");
  vault.entries_ = entries_of(stored);
  return vault;
}

// Declaring the move leaves the class without a copy, so the key is handed on and not duplicated.
// The source is still destroyed as usual and wipes what its string holds.
Vault::Vault(Vault&& other) noexcept
    : header_(std::move(other.header_)), key_(std::move(other.key_)), entries_(std::move(other.entries_)) {}

Vault::~Vault() { OPENSSL_cleanse(key_.data(), key_.size()); }

void Vault::save() const {
  Json stored = header_;
  Json list = Json::array();
  for (const VaultEntry& entry : entries_) {
    list.push_back(Json::object({{"id", entry.id},
                                 {"kind", entry.kind},
                                 {"description", entry.description},
                                 {"origins", Json(entry.origins)},
                                 {"sealed", entry.sealed}}));
  }
  stored.set("entries", list);
  // Directory and file are open to their owner alone.
  make_dirs(vault_dir(), 0700);
  foundation::save_json_atomic(vault_file(), stored, {.mode = 0600, .account_independent = true});
}

std::string Vault::add(std::string kind, std::string description, std::vector<std::string> origins,
                       const VaultSecret& secret) {
  std::string plain =
      Json::object({{"username", secret.username}, {"password", secret.password}, {"notes", secret.notes}}).compact();
  VaultEntry entry{.id = "v-" + random_hex(12),
                   .kind = std::move(kind),
                   .description = std::move(description),
                   .origins = std::move(origins),
                   .sealed = seal(key_, plain)};
  OPENSSL_cleanse(plain.data(), plain.size());
  entries_.push_back(std::move(entry));
  save();
  // `entry` has been moved from by now, so the id is read from the list.
  return entries_.back().id;
}

// An unknown id throws here, whereas `remove` answers false for it.
VaultSecret Vault::reveal(const std::string& id) const {
  const auto found = std::ranges::find(entries_, id, &VaultEntry::id);
  if (found == entries_.end()) throw VaultError("no entry has that id");
  std::string plain = open_sealed(key_, found->sealed);
  const Json fields = Json::parse_or_null(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return {fields["username"].str(), fields["password"].str(), fields["notes"].str()};
}

bool Vault::remove(const std::string& id) {
  const auto removed = std::erase_if(entries_, [&](const VaultEntry& entry) { return entry.id == id; });
  if (removed) save();
  return removed > 0;
}

// Path and query are dropped, so all pages of one host and port give the same origin. An address
// with credentials in it is refused, not stripped.
std::optional<std::string> vault_origin(std::string_view text) {
  const auto url = net::Url::parse(trim(text));
  if (!url || url->scheme != "https" || url->has_credentials) return std::nullopt;
  return url->port ? fmt::format("https://{}:{}", url->host, *url->port) : "https://" + url->host;
}

}  // namespace qorvane::web
