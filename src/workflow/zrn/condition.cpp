/*
 * Parses the condition text of an edge into a JSON tree and answers questions about such trees.
 * parse_condition splits the text into tokens and hands them to a recursive descent parser; text
 * that either step rejects becomes null instead of an error. check_condition then separates a
 * failed attempt at the grammar, which it reports, from legacy text, which it lets through.
 * condition_fields and condition_exists_refs share the walk over a finished tree, while
 * legacy_condition_field scans the raw text.
 */
#include "workflow/zrn/condition.hpp"

#include "base/text.hpp"
#include "workflow/chars.hpp"
#include "workflow/zrn/scan.hpp"

namespace qorvane::workflow::zrn {
namespace {

// A bracketed list is a single token, from [ to ], which the parser takes apart later.
enum class Tok { lparen, rparen, op, andor, bang, list, str, word };

struct Token {
  Tok kind;
  // The source text unchanged, so strings keep their quotes and lists their brackets.
  std::string text;
};

// Quotes, commas, dots and # count as word characters, so a path such as #build.dir#/out is one
// word, and a quote without a partner simply begins a word.
bool word_char(char32_t c) {
  return !is_blank_char(c) && c != U'(' && c != U')' && c != U'[' && c != U']' && c != U'!' && c != U'<' && c != U'>' &&
         c != U'=' && c != U'&' && c != U'|';
}

// Gives none for a list that is not closed and for a lone =, & or |. Two-character operators are
// tried before > , < and !, so score>=3 becomes score, >= and 3; the other way round, >= would
// break into > and a = that fits nowhere.
std::optional<std::vector<Token>> tokenize(CharsView s) {
  std::vector<Token> tokens;
  size_t at = 0;
  const auto add = [&](Tok kind, size_t length) {
    tokens.push_back({kind, utf8(s.substr(at, length))});
    at += length;
  };
  while (true) {
    at = scan::skip_blank(s, at);
    if (at >= s.size()) return tokens;
    const char32_t c = s[at];
    if (c == U'(') {
      add(Tok::lparen, 1);
    } else if (c == U')') {
      add(Tok::rparen, 1);
    } else if (starts_at(s, at, U"==") || starts_at(s, at, U"!=") || starts_at(s, at, U">=") ||
               starts_at(s, at, U"<=")) {
      add(Tok::op, 2);
    } else if (c == U'>' || c == U'<') {
      add(Tok::op, 1);
    } else if (starts_at(s, at, U"&&") || starts_at(s, at, U"||")) {
      add(Tok::andor, 2);
    } else if (c == U'!') {
      add(Tok::bang, 1);
    } else if (c == U'[') {
      // The list ends at the first ], even one inside quotes.
      const size_t close = s.find(U']', at);
      if (close == CharsView::npos) return std::nullopt;
      add(Tok::list, close - at + 1);
    } else if ((c == U'"' || c == U'\'') && s.find(c, at + 1) != CharsView::npos) {
      add(Tok::str, s.find(c, at + 1) - at + 1);
    } else if (word_char(c)) {
      size_t end = at;
      while (end < s.size() && word_char(s[end])) ++end;
      add(Tok::word, end - at);
    } else {
      return std::nullopt;
    }
  }
}

bool is_word(const Token* token, std::string_view lower) {
  return token && token->kind == Tok::word && to_lower(token->text) == lower;
}

std::string unquote(std::string text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Signals a syntax error inside the parser; parse_condition catches it, so it does not reach
// callers.
struct Fail {};

// Each level of precedence has its own method: any_of calls all_of, which calls unary, which calls
// primary. So "A or not B and C" becomes or[A, and[not B, C]]. An object parses once, since at_
// only moves forward.
class CondParser {
 public:
  explicit CondParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Json condition() {
    Json tree = any_of();
    // Leftover tokens mean the text as a whole is no condition: "PASS FAIL" is refused rather than
    // read as PASS.
    if (at_ != tokens_.size()) throw Fail{};
    return tree;
  }

 private:
  std::vector<Token> tokens_;
  size_t at_ = 0;

  // The pointer stays valid while parsing goes on, because tokens_ is not changed after
  // construction; primary relies on this when it uses its first token after taking more.
  const Token* peek(size_t ahead = 0) const { return at_ + ahead < tokens_.size() ? &tokens_[at_ + ahead] : nullptr; }
  const Token& take() {
    if (at_ >= tokens_.size()) throw Fail{};
    return tokens_[at_++];
  }

  static Json group(std::string_view kind, Json items) {
    // A single operand is returned bare, so "PASS" yields a verdict node and not an or around an
    // and.
    if (items.size() == 1) return items[0];
    return Json::object({{"kind", kind}, {"items", std::move(items)}});
  }

  Json any_of() {
    Json items = Json::array({all_of()});
    while ((peek() && peek()->kind == Tok::andor && peek()->text == "||") || is_word(peek(), "or")) {
      ++at_;
      items.push_back(all_of());
    }
    return group("or", std::move(items));
  }

  Json all_of() {
    Json items = Json::array({unary()});
    while ((peek() && peek()->kind == Tok::andor && peek()->text == "&&") || is_word(peek(), "and")) {
      ++at_;
      items.push_back(unary());
    }
    return group("and", std::move(items));
  }

  Json unary() {
    if ((peek() && peek()->kind == Tok::bang) || is_word(peek(), "not")) {
      ++at_;
      // The operand is another unary, so "not not A" nests, and "not A and B" negates A alone.
      return Json::object({{"kind", "not"}, {"item", unary()}});
    }
    return primary();
  }

  Json primary() {
    const Token& token = take();
    if (token.kind == Tok::lparen) {
      Json inner = any_of();
      if (take().kind != Tok::rparen) throw Fail{};
      return inner;
    }
    if (token.kind != Tok::word) throw Fail{};
    const Token* next = peek();
    // exists is special only before a parenthesis; otherwise it is an ordinary word, as in "exists
    // == 1".
    if (to_lower(token.text) == "exists" && next && next->kind == Tok::lparen) {
      ++at_;
      const Token& path = take();
      if (path.kind != Tok::word && path.kind != Tok::str) throw Fail{};
      if (take().kind != Tok::rparen) throw Fail{};
      return Json::object({{"kind", "exists"}, {"path", unquote(path.text)}});
    }
    if (next && next->kind == Tok::op) {
      field(token);
      const std::string op = take().text;
      const Token& operand = take();
      if (operand.kind != Tok::word && operand.kind != Tok::str) throw Fail{};
      // The operand keeps its quotes here, unlike the path of exists, because evaluation reads it
      // as a literal.
      return Json::object({{"kind", "cmp"}, {"field", token.text}, {"op", op}, {"value", operand.text}});
    }
    // Only lower-case "in" is taken, whereas and, or, not and exists match in any case.
    if (next && next->kind == Tok::word && next->text == "in") {
      field(token);
      ++at_;
      const Token& list = take();
      if (list.kind != Tok::list) throw Fail{};
      Json values = Json::array();
      const std::string inner = trim(std::string_view(list.text).substr(1, list.text.size() - 2));
      // The check keeps [] an empty list; splitting "A, B" gives A and B without the blank.
      if (!inner.empty()) {
        for (const std::string& item : split(inner, ",")) values.push_back(trim(item));
      }
      return Json::object({{"kind", "in"}, {"field", token.text}, {"values", std::move(values)}});
    }
    const std::string lower = to_lower(token.text);
    // A keyword cannot be a verdict, so "and PASS" fails here.
    if (lower == "and" || lower == "or" || lower == "not" || lower == "in") throw Fail{};
    return Json::object({{"kind", "verdict"}, {"value", token.text}});
  }

  static void field(const Token& token) {
    if (!scan::is_field_name(to_utf32(token.text))) throw Fail{};
  }
};

// Visits a node before its children, left to right. A null tree visits nothing, so callers may
// pass the result of parse_condition unchecked.
void walk(const Json& tree, const std::function<void(const Json&)>& visit) {
  if (!tree.is_object()) return;
  visit(tree);
  const std::string& kind = tree["kind"].str();
  if (kind == "not") walk(tree["item"], visit);
  if (kind == "and" || kind == "or") {
    for (const Json& item : tree["items"].items()) walk(item, visit);
  }
}

// Finds the word only between non-word characters: "and" is found in "a and b" but not in
// "standard".
bool has_word(std::string_view lower, std::string_view word) {
  for (size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1)) {
    const bool before = at == 0 || !is_word_char(static_cast<unsigned char>(lower[at - 1]));
    const size_t end = at + word.size();
    const bool after = end >= lower.size() || !is_word_char(static_cast<unsigned char>(lower[end]));
    if (before && after) return true;
  }
  return false;
}

// Comparison signs are not markers. "score >=" does not parse, yet it counts as legacy text and
// passes check_condition, while "(PASS" is reported.
bool tries_grammar(const std::string& text) {
  const std::string lower = to_lower(text);
  for (size_t at = lower.find("exists"); at != std::string::npos; at = lower.find("exists", at + 1)) {
    size_t p = at + 6;
    while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t' || lower[p] == '\n' || lower[p] == '\r')) ++p;
    if (p < lower.size() && lower[p] == '(') return true;
  }
  if (contains(lower, "&&") || contains(lower, "||") || contains(lower, "(")) return true;
  if (has_word(lower, "not") || has_word(lower, "and") || has_word(lower, "or")) return true;
  return trim(lower).starts_with('!');
}

}  // namespace

Json parse_condition(const Json& on) {
  if (!on.is_string()) return {};
  const std::string text = trim(on.str());
  if (text.empty()) return {};
  auto tokens = tokenize(to_utf32(text));
  if (!tokens || tokens->empty()) return {};
  try {
    return CondParser(std::move(*tokens)).condition();
  } catch (const Fail&) {
    return {};
  }
}

Outcome check_condition(const Json& on) {
  if (!on.is_string() || trim(on.str()).empty() || !parse_condition(on).is_null()) return Outcome::success();
  const std::string text = trim(on.str());
  if (!tries_grammar(text)) return Outcome::success();
  return Outcome::failure(fmt::format(
      "condition \"{}\" is not valid. Use atoms (PASS, field == \"x\", score >= 3, field in [A, B], exists(path)) "
      "combined with and/or/not and ().",
      text));
}

Strings condition_fields(const Json& tree) {
  Strings fields;
  walk(tree, [&](const Json& node) {
    const std::string& kind = node["kind"].str();
    // The linear search drops repeats while keeping the order of first appearance.
    if ((kind == "cmp" || kind == "in") && std::ranges::find(fields, node["field"].str()) == fields.end()) {
      fields.push_back(node["field"].str());
    }
  });
  return fields;
}

std::vector<std::pair<std::string, std::string>> condition_exists_refs(const Json& tree) {
  std::vector<std::pair<std::string, std::string>> refs;
  walk(tree, [&](const Json& node) {
    if (node["kind"].str() != "exists") return;
    const Chars path = to_utf32(node["path"].str());
    for (size_t open = path.find(U'#'); open != Chars::npos;) {
      const size_t close = path.find(U'#', open + 1);
      if (close == Chars::npos) break;
      const CharsView inner = CharsView(path).substr(open + 1, close - open - 1);
      const size_t dot = inner.find(U'.');
      if (dot != CharsView::npos && scan::is_field_name(inner.substr(0, dot)) &&
          scan::is_field_name(inner.substr(dot + 1))) {
        refs.emplace_back(utf8(inner.substr(0, dot)), utf8(inner.substr(dot + 1)));
        open = path.find(U'#', close + 1);
      } else {
        // The closing # may open the next reference, so the search resumes on it: in "#x#a.b#" the
        // piece x is no reference, but a.b is found. After a match the search moves past the
        // closing #.
        open = close;
      }
    }
  });
  return refs;
}

std::optional<std::string> legacy_condition_field(const Json& on) {
  if (!on.is_string()) return std::nullopt;
  const Chars text = to_utf32(on.str());
  size_t at = scan::skip_blank(text, 0);
  const size_t start = at;
  if (at >= text.size() || !(is_ascii_letter(text[at]) || text[at] == U'_')) return std::nullopt;
  while (at < text.size() &&
         (is_ascii_letter(text[at]) || is_ascii_digit(text[at]) || text[at] == U'_' || text[at] == U'-')) {
    ++at;
  }
  std::string field = utf8(CharsView(text).substr(start, at - start));
  const size_t p = scan::skip_blank(text, at);
  for (const std::u32string_view op : {U"==", U"!=", U">=", U"<=", U">", U"<"}) {
    if (starts_at(text, p, op)) return field;
  }
  // The word must end after "in", so "score index" names no field.
  const bool word_in = starts_at(text, p, U"in") && (p + 2 >= text.size() || !is_word_char(text[p + 2]));
  if (word_in && (p > at || !is_word_char(text[at - 1]))) return field;
  return std::nullopt;
}

}  // namespace qorvane::workflow::zrn
