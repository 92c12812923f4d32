#include "tools/pager/python_outline.hpp"

#include <algorithm>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace qorvane::tools {
namespace {

/// A logical line, without its comments and without what its strings and brackets hold.
struct Statement {
  int64_t line = 0;
  size_t indent = 0;
  std::string skeleton;
};

class Scanner {
 public:
  explicit Scanner(std::string_view source) : rest_(source) {}

  bool done() const { return rest_.empty(); }
  int64_t line() const { return line_; }

  /// No value when a string or a bracket is not closed properly.
  std::optional<Statement> next() {
    Statement statement{.line = line_, .indent = std::min(rest_.find_first_not_of(" \t"), rest_.size())};
    std::string awaited;
    while (!done() && (rest_.front() != '\n' || !awaited.empty())) {
      const char c = rest_.front();
      if (c == '#') {
        advance(rest_.find('\n'));
        continue;
      }
      if (awaited.empty() && c != '\\') statement.skeleton += c;
      if (c == '"' || c == '\'') {
        if (!skip_string()) return std::nullopt;
        continue;
      }
      if (!track_bracket(c, awaited)) return std::nullopt;
      advance(c == '\\' ? escape_size() : 1);
    }
    advance(1);
    if (!awaited.empty()) return std::nullopt;
    statement.skeleton = trim(statement.skeleton);
    return statement;
  }

 private:
  void advance(size_t size) {
    const std::string_view passed = rest_.substr(0, size);
    line_ += std::ranges::count(passed, '\n');
    rest_.remove_prefix(passed.size());
  }

  size_t escape_size() const { return rest_.starts_with("\\\r\n") ? 3 : 2; }

  static bool track_bracket(char c, std::string& awaited) {
    constexpr std::string_view opening = "([{";
    constexpr std::string_view closing = ")]}";
    if (const size_t kind = opening.find(c); kind != std::string_view::npos) awaited += closing[kind];
    if (closing.find(c) == std::string_view::npos) return true;
    if (!awaited.ends_with(c)) return false;
    awaited.pop_back();
    return true;
  }

  bool skip_string() {
    const bool triple = starts_with_any(rest_, {R"(""")", "'''"});
    const std::string_view quote = rest_.substr(0, triple ? 3 : 1);
    advance(quote.size());
    while (!rest_.starts_with(quote)) {
      if (done() || (!triple && rest_.front() == '\n')) return false;
      advance(rest_.front() == '\\' ? escape_size() : 1);
    }
    advance(quote.size());
    return true;
  }

  std::string_view rest_;
  int64_t line_ = 1;
};

/// Checks that a block is indented exactly after a colon, and that a dedent returns to an open level.
class Indentation {
 public:
  bool accept(const Statement& statement) {
    if ((statement.indent > levels_.back()) != block_expected_) return false;
    if (block_expected_) levels_.push_back(statement.indent);
    while (levels_.back() > statement.indent) levels_.pop_back();
    block_expected_ = statement.skeleton.ends_with(':');
    return levels_.back() == statement.indent;
  }
  bool complete() const { return !block_expected_; }

 private:
  std::vector<size_t> levels_{0};
  bool block_expected_ = false;
};

}  // namespace

std::optional<std::vector<PythonDefinition>> python_outline(std::string_view source, int64_t last_line) {
  static const Regex keyword(R"((?:async\s+)?(?:def|class)\b)");
  static const Regex header(R"((?:async\s+)?(?|(def)\s+(\w+)[\s\[]*\(\s*(?:->.*)?|(class)\s+(\w+)[\s\[(]*):)");
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (source.starts_with(byte_order_mark)) source.remove_prefix(byte_order_mark.size());

  std::vector<PythonDefinition> definitions;
  Indentation indentation;
  for (Scanner scanner(source); !scanner.done();) {
    if (scanner.line() > last_line) return definitions;
    const auto statement = scanner.next();
    if (!statement) return std::nullopt;
    if (statement->skeleton.empty()) continue;
    if (!indentation.accept(*statement)) return std::nullopt;
    if (!keyword.match(statement->skeleton)) continue;
    const auto match = header.match(statement->skeleton);
    if (!match) return std::nullopt;
    definitions.push_back({match->str(1), match->str(2), statement->line});
  }
  if (!indentation.complete()) return std::nullopt;
  return definitions;
}

}  // namespace qorvane::tools
