#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"

namespace qorvane {

/// A pattern that does not compile, or a match that ran into the engine's limits.
QORVANE_ERROR(RegexError, ValueError);

/// A PCRE2 pattern over UTF-8, compiled on first use, so that a `static const Regex` costs nothing
/// until then. Safe to share between threads. Every matching call may throw RegexError.
class Regex {
  struct Program;

 public:
  enum Flags : unsigned { none = 0, icase = 1, multiline = 2, dotall = 4, extended = 8, ascii = 16 };

  /// Positions are bytes. It views the subject, which must outlive it.
  class Match {
   public:
    /// Empty for a group that took no part.
    std::string_view view(size_t group = 0) const;
    std::string str(size_t group = 0) const { return std::string(view(group)); }
    bool matched(size_t group) const;
    size_t start(size_t group = 0) const { return offsets_[2 * group]; }
    size_t end(size_t group = 0) const { return offsets_[2 * group + 1]; }
    /// The number of capturing groups in the pattern.
    size_t group_count() const { return offsets_.size() / 2 - 1; }

   private:
    friend class Regex;
    std::string_view subject_;
    std::vector<size_t> offsets_;
  };

  explicit Regex(std::string_view pattern, unsigned flags = none);
  /// For patterns from outside: compiles now; on failure gives no value and fills `error`.
  static std::optional<Regex> compile(std::string_view pattern, unsigned flags = none, std::string* error = nullptr);
  /// A pattern that matches the text literally.
  static std::string escape(std::string_view text);

  const std::string& pattern() const;
  /// Whether it matches anywhere.
  bool test(std::string_view subject) const;
  std::optional<Match> search(std::string_view subject, size_t from = 0) const;
  /// A match that begins exactly at `at`.
  std::optional<Match> match(std::string_view subject, size_t at = 0) const;
  std::optional<Match> full_match(std::string_view subject) const;
  std::vector<Match> find_all(std::string_view subject) const;
  /// The text of every match.
  Strings find_texts(std::string_view subject) const;
  /// Replaces every match. In `replacement`, `$0` to `$9` are groups and `$$` is a dollar sign.
  std::string replace(std::string_view subject, std::string_view replacement) const;
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& replacement) const;
  /// The pieces between matches.
  Strings split(std::string_view subject) const;

 private:
  enum class Anchor { nowhere, start, both };
  std::optional<Match> run(std::string_view subject, size_t from, Anchor anchor, bool skip_empty = false) const;
  /// PCRE2's answer, its offsets left in the thread's scratch: negative for no match; an error throws.
  /// `groups`, when given, is set to the pattern's number of capturing groups.
  int match_here(std::string_view subject, size_t from, Anchor anchor, bool skip_empty,
                 uint32_t* groups = nullptr) const;

  std::shared_ptr<Program> program_;
};

}  // namespace qorvane
