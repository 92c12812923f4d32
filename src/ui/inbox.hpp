#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace qorvane::ui {

inline constexpr const char* LOGO_MARK = "[bold green]Q[/][bold red]>[/]";
inline constexpr const char* LOGO_MARK_PLAIN = "Q>";

enum class MailLevel { info, good, warn, alert };
std::string_view to_string(MailLevel level);
/// The console style of a level.
std::string_view level_style(MailLevel level);

struct MailItem {
  std::string key;
  std::string title;
  std::string body;
  std::string action;  ///< what the reader can do: a command, a key or a link
  MailLevel level = MailLevel::info;
  std::string digest;  ///< the identity of the content, where its text changes while its meaning does not
  double ts = 0;       ///< set by `post`
  bool read = false;   ///< set by `post`
};

/// The session's notices behind the Q> mark. They live in memory; what outlives the process is a receipt for the
/// content that was read, so an unchanged notice comes back read. Never throws; safe from any thread.
class Inbox {
 public:
  /// Turns receipts on, by default in the account's file.
  void enable_persistence(const std::optional<Path>& path = {});
  /// A notice with the key of an earlier one takes its place.
  MailItem post(MailItem item);

  /// Oldest first.
  std::vector<MailItem> items() const;
  std::vector<MailItem> unread() const;
  size_t count() const;
  size_t unread_count() const;
  bool has_unread() const { return unread_count() > 0; }
  std::optional<MailItem> get(std::string_view key) const;
  std::optional<size_t> index_of(std::string_view key) const;

  /// True when it was there and unread.
  bool mark_read(std::string_view key);
  /// Returns how many were unread.
  size_t mark_all_read();
  /// `remember` files a receipt, so that the notice does not come back unread.
  bool remove(std::string_view key, bool remember = true);
  void clear(bool remember = false);

  /// "Q> 3" while unread notices exist, else "Q>".
  std::string mark_text(std::optional<size_t> unread = {}) const;

 private:
  struct Receipt {
    std::string digest;
    double ts = 0;
  };
  bool was_read(const MailItem& item) const;
  void file_receipts(const std::vector<MailItem>& items);
  void load_receipts();
  void save_receipts();

  mutable std::recursive_mutex mutex_;
  std::vector<MailItem> items_;
  std::optional<Path> store_;
  std::map<std::string, Receipt> receipts_;
};

Inbox& inbox();

}  // namespace qorvane::ui
