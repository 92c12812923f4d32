/*
 * Turns the condition's text into tokens, the tokens into one nested closure, and calls that
 * closure for its truth value. Each parser method handles one level of precedence and asks the
 * next tighter one for its operands, down to `atom`, which starts again at the loosest level
 * inside parentheses. Parsing ends before evaluation begins, so a syntax error at the very end
 * still stops the whole condition. Errors of both stages are thrown and become false in
 * `condition_holds`.
 */
#include "extensions/hooks/condition.hpp"

#include <functional>

#include "base/regex.hpp"
#include "extensions/hooks/operators.hpp"

namespace qorvane::extensions::hooks {
namespace {

/// Bounds the depth of both parsing and evaluation.
constexpr size_t max_tokens = 500;

/// Evaluated only when needed, so that `and` and `or` can stop early.
using Expression = std::function<Json()>;

[[noreturn]] void syntax_error() { throw ValueError("invalid syntax"); }

/// Whatever is no token of the language becomes one that the parser refuses.
Strings tokenize(std::string_view condition) {
  // The alternatives are tried in order: quoted text first, so that operators inside it stay text,
  // and two-character signs before the single `\S`. Thus `x<=1.5` gives `x`, `<=` and `1.5`.
  static const Regex token(
      R"re("(?:[^"\\]|\\.)*+"|'(?:[^'\\]|\\.)*+'|(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|\w+|[=!<>]=|\S)re");
  Strings tokens = token.find_texts(condition);
  if (tokens.size() > max_tokens) syntax_error();
  return tokens;
}

std::string unquote(std::string_view literal) {
  static const Regex escape(R"(\\([nrt\\'"]))");
  // One pass, so an escaped backslash followed by `n` gives a backslash and an `n`, not a line
  // break. A pair that is not listed, such as `\d`, keeps its backslash.
  return escape.replace(literal.substr(1, literal.size() - 2), [](const Regex::Match& match) -> std::string {
    const std::string letter = match.str(1);
    return letter == "n" ? "\n" : letter == "r" ? "\r" : letter == "t" ? "\t" : letter;
  });
}

std::optional<Json> literal_of(const std::string& token) {
  if (token == "True" || token == "False") return Json(token == "True");
  if (token == "None") return Json();
  // An unclosed quote arrives as a token of one character; the size check keeps it from passing as
  // an empty string.
  if (token.size() > 1 && starts_with_any(token, {"'", "\""})) return Json(unquote(token));
  if (const auto whole = parse_int(token)) return Json(*whole);
  if (const auto decimal = parse_double(token)) return Json(*decimal);
  return std::nullopt;
}

/// Recursive descent, from the loosest binding to the tightest.
class Parser {
 public:
  Parser(Strings tokens, const Json& context) : tokens_(std::move(tokens)), context_(context) {}

  Expression whole() {
    Expression expression = disjunction();
    if (at_ != tokens_.size()) syntax_error();
    return expression;
  }

 private:
  Expression disjunction() { return logical("or", &Parser::conjunction); }
  Expression conjunction() { return logical("and", &Parser::negation); }

  Expression logical(std::string_view word, Expression (Parser::*operand)()) {
    Expression left = (this->*operand)();
    if (!accept({word})) return left;
    // The rest of the chain is parsed here but called only if the left side does not decide. The
    // result is an operand, not a bool: `0 or 5` gives 5, `0 and 5` gives 0.
    return [left = std::move(left), right = logical(word, operand), decisive = word == "or"] {
      Json value = left();
      return value.truthy() == decisive ? value : right();
    };
  }

  Expression negation() {
    if (!accept({"not"})) return comparison();
    return [operand = negation()] { return Json(!operand().truthy()); };
  }

  Expression comparison() {
    Expression first = sum();
    std::vector<std::pair<std::string, Expression>> chain;
    while (auto operation = accept({"==", "!=", "<", ">", "<=", ">=", "in", "not"})) {
      if (*operation == "not") *operation += " " + expect("in");
      chain.emplace_back(*operation, sum());
    }
    if (chain.empty()) return first;
    return [first = std::move(first), chain = std::move(chain)] {
      Json left = first();
      // A middle operand is evaluated once and serves both its neighbours. With x = 5, `1 < x <
      // 10` compares 1 with 5, then 5 with 10; with x = 0 the first link fails and 10 is not
      // evaluated.
      return Json(std::ranges::all_of(chain, [&](const auto& link) {
        const Json earlier = std::exchange(left, link.second());
        return compare(link.first, earlier, left);
      }));
    };
  }

  Expression sum() { return arithmetic({"+", "-"}, &Parser::product); }
  Expression product() { return arithmetic({"*", "/", "%"}, &Parser::signed_value); }

  Expression arithmetic(std::initializer_list<std::string_view> signs, Expression (Parser::*operand)()) {
    Expression result = (this->*operand)();
    while (const auto sign = accept(signs)) {
      // The result so far becomes the left operand, which groups from the left: `10 - 4 - 3` is
      // (10 - 4) - 3 = 3.
      result = [sign = sign->front(), left = std::move(result), right = (this->*operand)()] {
        return calculate(sign, left(), right());
      };
    }
    return result;
  }

  Expression signed_value() {
    const auto sign = accept({"+", "-"});
    if (!sign) return atom();
    return [sign = sign->front(), operand = signed_value()] { return calculate(sign, 0, operand()); };
  }

  Expression atom() {
    if (accept({"("})) {
      Expression inner = disjunction();
      expect(")");
      return inner;
    }
    const std::string token = next();
    if (const auto value = literal_of(token)) return [value] { return *value; };
    // The `$` limits the ban to whole words, so `index` is still a name.
    static const Regex name(R"((?!(?:and|or|not|in)$)\w+)");
    if (!name.full_match(token)) syntax_error();
    if (accept({"("})) return call(token);
    // Looked up while parsing but refused only on evaluation: `ready or missing` holds when
    // `ready` is truthy.
    return [token, value = context_.find(token)] {
      if (!value || value->is_array() || value->is_object()) throw KeyError(token);
      return *value;
    };
  }

  Expression call(const std::string& function) {
    Expression argument = disjunction();
    std::string type;
    // The type is taken as a bare token and not evaluated; for other functions it stays empty,
    // which the closure uses to tell the two apart.
    if (function == "isinstance") {
      expect(",");
      type = next();
    }
    expect(")");
    return [function, type, argument = std::move(argument)] {
      return type.empty() ? apply_function(function, argument()) : Json(is_instance(argument(), type));
    };
  }

  std::string next() {
    if (at_ == tokens_.size()) syntax_error();
    return tokens_[at_++];
  }
  std::optional<std::string> accept(std::initializer_list<std::string_view> choices) {
    if (at_ == tokens_.size() || !is_one_of(tokens_[at_], choices)) return std::nullopt;
    return next();
  }
  std::string expect(std::string_view wanted) {
    std::string token = next();
    if (token != wanted) syntax_error();
    return token;
  }

  const Strings tokens_;
  const Json& context_;
  size_t at_ = 0;
};

}  // namespace

bool condition_holds(std::string_view condition, const Json& context) {
  bool holds = false;
  best_effort("evaluate a hook condition", [&] { holds = Parser(tokenize(condition), context).whole()().truthy(); });
  return holds;
}

}  // namespace qorvane::extensions::hooks
