#pragma once

#include <optional>
#include <string_view>

#include "runtime/tool.hpp"

namespace qorvane::tools {

/// The part of a long list that one result holds: from the call's `offset` on, as many entries as
/// its limit and the tool's share of the context allow, and always at least one.
class Listing {
 public:
  Listing(std::string_view tool, const Json& args, std::string_view limit_name, const runtime::ToolCtx& ctx);

  /// Takes the entry that follows those taken so far. False once the result is full.
  bool add(Json entry);

  size_t offset() const { return offset_; }
  /// More entries than this never fit.
  size_t capacity() const;
  const Json& entries() const { return entries_; }
  /// Where the next call continues; no value unless an entry was turned away.
  std::optional<size_t> next_offset() const;

 private:
  size_t offset_;
  size_t limit_;
  size_t budget_;
  size_t used_ = 2;  ///< the brackets
  bool full_ = false;
  Json entries_ = Json::array();
};

}  // namespace qorvane::tools
