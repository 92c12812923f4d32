#include "tools/tree/listing.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "runtime/context_budget.hpp"

namespace qorvane::tools {
namespace {

constexpr int64_t smallest_budget = 1000;
/// Kept free for the fields around the list.
constexpr int64_t envelope_chars = 400;
/// No entry of three fields renders shorter.
constexpr size_t smallest_entry_chars = 40;

/// What the entry adds to an array indented by 2.
size_t listing_entry_chars(const Json& entry) {
  const std::string text = entry.pretty();
  return char_count(text) + 2 * (count_of(text, "\n") + 1) + 2;
}

}  // namespace

Listing::Listing(std::string_view tool, const Json& args, std::string_view limit_name, const runtime::ToolCtx& ctx)
    : offset_(static_cast<size_t>(runtime::int_arg(args, "offset", 0, 0))),
      limit_(static_cast<size_t>(runtime::int_arg(args, limit_name, INT64_MAX, 1))),
      budget_(static_cast<size_t>(
          std::max(smallest_budget, runtime::tool_result_chars(tool, ctx.state.get()) - envelope_chars))) {}

bool Listing::add(Json entry) {
  used_ += listing_entry_chars(entry);
  full_ = !entries_.empty() && (used_ > budget_ || entries_.size() >= limit_);
  if (!full_) entries_.push_back(std::move(entry));
  return !full_;
}

size_t Listing::capacity() const { return std::min(limit_, budget_ / smallest_entry_chars); }

std::optional<size_t> Listing::next_offset() const {
  if (!full_) return std::nullopt;
  return offset_ + entries_.size();
}

}  // namespace qorvane::tools
