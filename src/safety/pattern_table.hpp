#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"

namespace qorvane::safety {

/// The named patterns of one file under `data/safety/`. Each is compiled when first used.
class PatternTable {
 public:
  explicit PatternTable(std::string_view file);

  /// Throws KeyError for a name that the file lacks.
  const std::vector<Regex>& all(std::string_view name) const;
  const Regex& one(std::string_view name) const { return all(name).front(); }
  /// Whether any pattern of that name is found.
  bool test(std::string_view name, std::string_view text) const;
  /// The matches of each pattern of that name, one pattern after the other.
  std::vector<Regex::Match> find_all(std::string_view name, std::string_view text) const;

 private:
  std::map<std::string, std::vector<Regex>, std::less<>> patterns_;
};

const PatternTable& command_patterns();
const PatternTable& secret_patterns();

/// The answer of a test for danger: true also when a pattern gave up on the text.
template <class Test>
bool true_unless_cleared(Test&& test) {
  try {
    return test();
  } catch (const RegexError&) {
    return true;
  }
}

}  // namespace qorvane::safety
