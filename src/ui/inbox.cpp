/*
 * Keeps messages in memory and remembers, in a file once persistence is enabled, which of them
 * were read. A receipt ties a message's key to a digest of its content, so the same message posted
 * again arrives read, while one with changed content arrives unread. Public methods take the lock
 * and call one another while holding it, so `mutex_` has to be recursive. The receipt helpers take
 * no lock and rely on their caller's.
 */
#include "ui/inbox.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"

namespace qorvane::ui {
namespace {

constexpr Seconds receipt_max_age = 90 * 24h;
constexpr size_t receipt_max_items = 500;

std::string item_digest(const MailItem& item) {
  if (!item.digest.empty()) return item.digest;
  const std::array<std::string_view, 4> content = {item.title, item.body, item.action, to_string(item.level)};
  // The zero byte keeps the fields apart: "ab" with "c" must not hash like "a" with "bc". Sixteen
  // hex digits keep 64 bits of the hash.
  return sha1_hex(join(content, std::string(1, '\0'))).substr(0, 16);
}

}  // namespace

std::string_view to_string(MailLevel level) {
  // The names follow the order of `MailLevel`. They also enter the digest, so renaming one makes
  // stored receipts of that level stop matching, except where a message brings its own digest.
  return std::array{"info", "good", "warn", "alert"}[static_cast<size_t>(level)];
}

std::string_view level_style(MailLevel level) {
  return std::array{"muted", "green", "yellow", "red"}[static_cast<size_t>(level)];
}

void Inbox::enable_persistence(const std::optional<Path>& path) {
  const std::lock_guard lock(mutex_);
  best_effort("load the read receipts", [&] {
    store_ = path ? *path : foundation::account_path(foundation::AccountPath::messages_read_file);
    load_receipts();
  });
  // Messages posted before the receipts were loaded are matched now; one already read stays read.
  for (MailItem& item : items_) item.read = item.read || was_read(item);
}

// A key already present is replaced in its place, so the order holds. The time and the read flag
// are set here, whatever the caller put in them.
MailItem Inbox::post(MailItem item) {
  const std::lock_guard lock(mutex_);
  item.key = or_default(trim(item.key), fmt::format("item-{}", items_.size() + 1));
  item.ts = unix_time();
  item.read = was_read(item);
  const auto index = index_of(item.key);
  return (index ? items_[*index] : items_.emplace_back()) = std::move(item);
}

std::vector<MailItem> Inbox::items() const {
  const std::lock_guard lock(mutex_);
  return items_;
}

std::vector<MailItem> Inbox::unread() const {
  std::vector<MailItem> all = items();
  std::erase_if(all, std::mem_fn(&MailItem::read));
  return all;
}

size_t Inbox::count() const {
  const std::lock_guard lock(mutex_);
  return items_.size();
}

size_t Inbox::unread_count() const {
  const std::lock_guard lock(mutex_);
  return std::ranges::count(items_, false, &MailItem::read);
}

std::optional<MailItem> Inbox::get(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto index = index_of(key);
  return index ? std::optional(items_[*index]) : std::nullopt;
}

std::optional<size_t> Inbox::index_of(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto found = std::ranges::find(items_, key, &MailItem::key);
  return found == items_.end() ? std::nullopt : std::optional<size_t>(found - items_.begin());
}

bool Inbox::mark_read(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const auto index = index_of(key);
  if (!index) return false;
  // Filed even if the message was read already, which renews the receipt's time. The result is
  // true only when the flag changed.
  file_receipts({items_[*index]});
  return !std::exchange(items_[*index].read, true);
}

size_t Inbox::mark_all_read() {
  const std::lock_guard lock(mutex_);
  // Counted before the flags are set, as afterwards it would be 0.
  const size_t changed = unread_count();
  for (MailItem& item : items_) item.read = true;
  file_receipts(items_);
  return changed;
}

bool Inbox::remove(std::string_view key, bool remember) {
  const std::lock_guard lock(mutex_);
  const auto index = index_of(key);
  if (!index) return false;
  // The receipt outlives the message: with `remember`, the same content posted later under this
  // key arrives read.
  if (remember) file_receipts({items_[*index]});
  items_.erase(items_.begin() + static_cast<ptrdiff_t>(*index));
  return true;
}

void Inbox::clear(bool remember) {
  const std::lock_guard lock(mutex_);
  if (remember) file_receipts(items_);
  items_.clear();
}

std::string Inbox::mark_text(std::optional<size_t> unread) const {
  const size_t shown = unread ? *unread : unread_count();
  return shown > 0 ? fmt::format("{} {}", LOGO_MARK_PLAIN, shown) : LOGO_MARK_PLAIN;
}

bool Inbox::was_read(const MailItem& item) const {
  const auto receipt = receipts_.find(item.key);
  return receipt != receipts_.end() && receipt->second.digest == item_digest(item);
}

void Inbox::file_receipts(const std::vector<MailItem>& items) {
  // Without a store no receipts are kept, in memory either, so a message posted again arrives
  // unread.
  if (!store_) return;
  const double now = unix_time();
  for (const MailItem& item : items) receipts_[item.key] = {item_digest(item), now};
  best_effort("save the read receipts", [&] { save_receipts(); });
}

void Inbox::load_receipts() {
  receipts_.clear();
  const double cutoff = unix_time() - receipt_max_age.count();
  const Json stored = foundation::load_json(*store_);
  for (const auto& [key, receipt] : stored["read"].members()) {
    // A receipt without a usable time counts as filed at 0 and falls to the cutoff.
    const double filed = receipt["ts"].to_double().value_or(0);
    if (filed >= cutoff && receipt["digest"].is_string()) receipts_[key] = {receipt["digest"].str(), filed};
  }
}

void Inbox::save_receipts() {
  // The oldest go first: of 503 receipts, the three with the smallest `ts` are dropped.
  while (receipts_.size() > receipt_max_items) {
    receipts_.erase(std::ranges::min_element(receipts_, {}, [](const auto& entry) { return entry.second.ts; }));
  }
  Json::Object read;
  for (const auto& [key, receipt] : receipts_) {
    read.emplace_back(key, Json::object({{"digest", receipt.digest}, {"ts", receipt.ts}}));
  }
  // Mode 0600 lets only the file's owner read or write it.
  foundation::save_json_atomic(*store_, Json::object({{"version", 1}, {"read", Json::from_members(std::move(read))}}),
                               {.ensure_ascii = true, .mode = 0600});
}

Inbox& inbox() {
  // Created on the first call and shared by the whole process; the language makes that first
  // creation thread-safe.
  static Inbox instance;
  return instance;
}

}  // namespace qorvane::ui
