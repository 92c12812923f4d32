#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"

/// The password vault: entries whose description and approved origins anyone may read, and whose
/// username, password, secret value and notes are sealed with a key derived from the master
/// password (scrypt, then AES-256-GCM). Kept in `~/.qorvane/password-vault/`, which the file tools
/// never reach.
namespace qorvane::web {

QORVANE_ERROR(VaultError, Error);

struct VaultEntry {
  std::string id;    ///< opaque
  std::string kind;  ///< "login" or "secret"
  std::string description;
  std::vector<std::string> origins;  ///< approved https origins
  std::string sealed;                ///< base64 of nonce, cipher text and tag
};

/// The sealed part of an entry.
struct VaultSecret {
  std::string username;
  std::string password;  ///< or the secret's value
  std::string notes;
};

Path vault_dir();

/// The metadata, without opening anything. No value when there is no vault; throws VaultError
/// when it cannot be read.
std::optional<std::vector<VaultEntry>> read_vault_entries();

/// An open vault: the key stays in this object only.
class Vault {
 public:
  /// Opens the vault, creating it with this master password when there is none. Throws VaultError
  /// for a wrong password or an unreadable file.
  static Vault open(const std::string& master_password);
  Vault(Vault&&) noexcept;
  ~Vault();

  const std::vector<VaultEntry>& entries() const { return entries_; }
  /// Adds and saves; returns the new entry's id.
  std::string add(std::string kind, std::string description, std::vector<std::string> origins,
                  const VaultSecret& secret);
  VaultSecret reveal(const std::string& id) const;
  bool remove(const std::string& id);

 private:
  Vault() = default;
  void save() const;

  Json header_;
  std::string key_;
  std::vector<VaultEntry> entries_;
};

/// An https origin as the vault keeps it ("https://host[:port]"); no value for anything else.
std::optional<std::string> vault_origin(std::string_view text);

}  // namespace qorvane::web
