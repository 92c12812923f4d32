#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorvane::web {

/// Text folded so that characters which look alike compare alike: compatibility forms (fullwidth, styled and
/// circled letters) become their plain letters, letters of other scripts that are drawn like Latin ones become
/// those, case is folded, and invisible format characters and combining marks go. It is for comparing only; every byte
/// of `text` tells where in the original its character began and ended.
struct FoldedText {
  std::string text;
  std::vector<size_t> begin;
  std::vector<size_t> end;
};
FoldedText fold_lookalikes(std::string_view original);

}  // namespace qorvane::web
