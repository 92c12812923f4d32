/*
 * Turns graph source into a flat Json array of statements, in source order. Parser walks the text
 * with one cursor and cuts out the bracketed and braced bodies; the free functions before it then
 * pick keys out of those bodies by searching, so text they do not recognise is ignored there.
 * Between and within statements, by contrast, unexpected text throws a ZrnParseError carrying a
 * character index. as_graph afterwards sorts such an array into nodes, edges and a schedule.
 */
#include "workflow/chars.hpp"
#include "workflow/io_block.hpp"
#include "workflow/zrn/grammar.hpp"
#include "workflow/zrn/scan.hpp"

namespace qorvane::workflow::zrn {

namespace {

constexpr size_t none = CharsView::npos;

/// The value of a policy or schedule key written `key: "text"` or `key: 'text'`; none when the first
/// such match is empty or there is none.
std::optional<std::string> quoted_key(CharsView text, CharsView key) {
  // A hit without a colon and a quoted value after it is passed over, so a mere mention of the key
  // does not hide a real setting further on.
  for (size_t at = text.find(key); at != none; at = text.find(key, at + 1)) {
    size_t p = scan::skip_blank(text, at + key.size());
    if (p >= text.size() || text[p] != U':') continue;
    p = scan::skip_blank(text, p + 1);
    if (p >= text.size() || (text[p] != U'"' && text[p] != U'\'')) continue;
    // The value ends at the next quote of the same kind, with no escapes; the other kind may
    // appear inside, as in 'say "x"'.
    const size_t close = text.find(text[p], p + 1);
    if (close == none) continue;
    if (close == p + 1) return std::nullopt;
    return utf8(text.substr(p + 1, close - p - 1));
  }
  return std::nullopt;
}

/// The text inside `key: [ ... ]`, up to the first "]"; `word` keys need a word boundary before them.
std::optional<CharsView> bracket_key(CharsView text, CharsView key) {
  for (size_t at = text.find(key); at != none; at = text.find(key, at + 1)) {
    // Keeps "tools" from matching the end of a longer word such as "mytools".
    if (at > 0 && is_word_char(text[at - 1])) continue;
    size_t p = scan::skip_blank(text, at + key.size());
    if (p >= text.size() || text[p] != U':') continue;
    p = scan::skip_blank(text, p + 1);
    if (p >= text.size() || text[p] != U'[') continue;
    const size_t close = text.find(U']', p + 1);
    if (close == none) continue;
    return text.substr(p + 1, close - p - 1);
  }
  return std::nullopt;
}

/// The digits after the first `key: <digits>`; `bounded` asks for a word boundary before the key.
std::optional<CharsView> number_key(CharsView text, CharsView key, bool bounded) {
  for (size_t at = text.find(key); at != none; at = text.find(key, at + 1)) {
    if (bounded && at > 0 && is_word_char(text[at - 1])) continue;
    size_t p = scan::skip_blank(text, at + key.size());
    if (p >= text.size() || text[p] != U':') continue;
    p = scan::skip_blank(text, p + 1);
    const size_t start = p;
    while (p < text.size() && is_ascii_digit(text[p])) ++p;
    // Only leading digits count: "retry: 3x" gives 3, while "retry: -2" gives nothing and the
    // search goes on.
    if (p > start) return text.substr(start, p - start);
  }
  return std::nullopt;
}

// Digits that parse_int refuses, such as a number too large for it, become the largest int64
// instead of dropping the setting.
int64_t whole_number(CharsView digits) { return parse_int(utf8(digits)).value_or(std::numeric_limits<int64_t>::max()); }

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

// Only keys found in the text are set, which lets node() leave out an empty policy. The retry
// count is written as bare digits, but timeout, cache and join need quotes: an unquoted "timeout:
// 30" is not picked up.
Json policy_of(CharsView text) {
  Json policy = Json::object();
  if (const auto retry = number_key(text, U"retry", true)) policy.set("retry", whole_number(*retry));
  for (const std::u32string_view key : {U"timeout", U"cache", U"join"}) {
    if (const auto value = quoted_key(text, key)) policy.set(utf8(key), *value);
  }
  if (const auto list = bracket_key(text, U"tools")) {
    Json tools = Json::array();
    for (const CharsView raw : scan::split_plain(*list)) {
      CharsView item = trim_chars(raw);
      while (!item.empty() && is_quote(item.front())) item.remove_prefix(1);
      while (!item.empty() && is_quote(item.back())) item.remove_suffix(1);
      if (!item.empty()) tools.push_back(utf8(item));
    }
    // Set even when no item remains, so "tools: []" is stored as an empty list and is distinct
    // from a policy without the key.
    policy.set("tools", std::move(tools));
  }
  return policy;
}

/// `on: <value>`, the first comma-separated piece of the edge's meta text that is one.
Json condition_of(CharsView meta) {
  for (const CharsView piece : split_top_level(meta)) {
    // The key is matched in any case. A piece such as "one: x" also passes this test but fails the
    // next, where a colon must follow.
    if (piece.size() < 2 || to_lower(utf8(piece.substr(0, 2))) != "on") continue;
    size_t p = scan::skip_blank(piece, 2);
    if (p >= piece.size() || piece[p] != U':') continue;
    p = scan::skip_blank(piece, p + 1);
    const CharsView value = piece.substr(p);
    // A value that is empty or spans lines does not count, and the search moves on to the next
    // piece.
    if (value.empty() || value.find(U'\n') != none || value.find(U'\r') != none) continue;
    CharsView trimmed = trim_chars(value);
    // One matching pair of quotes is removed, so on: "PASS" and on: PASS give the same condition.
    if (trimmed.size() >= 2 && is_quote(trimmed.front()) && trimmed.back() == trimmed.front()) {
      trimmed = trim_chars(trimmed.substr(1, trimmed.size() - 2));
    }
    // Quotes with nothing inside end the search with null, the same value an edge without a
    // condition has.
    return trimmed.empty() ? Json() : Json(utf8(trimmed));
  }
  return {};
}

// Zero is treated like a missing key: both give null.
Json max_loops_of(CharsView meta) {
  const auto digits = number_key(meta, U"maxLoops", false);
  if (!digits) return {};
  const int64_t n = whole_number(*digits);
  return n > 0 ? Json(n) : Json();
}

// Unlike a policy, a schedule carries each of its keys, with null for those missing. A days list
// without any items is null too.
Json schedule_of(CharsView text) {
  Json days;
  if (const auto list = bracket_key(text, U"days")) {
    Json items = Json::array();
    for (const CharsView raw : scan::split_plain(*list)) {
      CharsView item = trim_chars(raw);
      if (!item.empty() && is_quote(item.front())) item.remove_prefix(1);
      if (!item.empty() && is_quote(item.back())) item.remove_suffix(1);
      if (!item.empty()) items.push_back(utf8(item));
    }
    if (!items.empty()) days = std::move(items);
  }
  Json schedule = Json::object({{"type", "schedule"}, {"days", days}});
  for (const std::u32string_view key : {U"start", U"deadline", U"tz"}) {
    const auto value = quoted_key(text, key);
    schedule.set(utf8(key), value ? Json(*value) : Json());
  }
  return schedule;
}

// The construct methods are entered with the cursor on their first character and leave it just
// past what they consumed. Errors leave by exception, so no caller sees a half-read statement.
class Parser {
 public:
  // Decoding to UTF-32 first makes positions, including those in errors, count characters instead
  // of bytes.
  explicit Parser(std::string_view source) : chars_(to_utf32(source)), s_(chars_) {}

  // Dispatches on the text at the cursor until only blanks are left. Empty source gives an empty
  // array.
  Json statements() {
    Json out = Json::array();
    while (true) {
      skip_blank();
      if (at_end()) return out;
      // A fenced block is a comment: it is skipped whole and leaves no statement.
      if (starts_at(s_, at_, U"```")) {
        const size_t close = s_.find(U"```", at_ + 3);
        if (close == none) fail("Unclosed comment block, expected ```", at_ + 3);
        at_ = close + 3;
      } else if (starts_at(s_, at_, U"@graph")) {
        out.push_back(graph());
      } else if (starts_at(s_, at_, U"@include")) {
        out.push_back(include());
      } else if (starts_at(s_, at_, U"->")) {
        // An arrow between two file bindings is just stepped over. "(a.zrt)#x# -> (b.zrt)#y#"
        // yields two node statements and no edge; only their order in the array remains.
        at_ += 2;
      } else if (peek() == U'!') {
        out.push_back(manual_node());
      } else if (peek() == U'(') {
        out.push_back(labelled());
      } else if (peek() == U'#') {
        out.push_back(edge());
      } else {
        fail(fmt::format("Unexpected token \"{}\"", utf8(s_.substr(at_, 16))), at_);
      }
    }
  }

 private:
  Chars chars_;
  // A view into chars_, so it must stay declared after it, and a copied Parser would still point
  // at the text of the first one.
  CharsView s_;
  size_t at_ = 0;

  [[noreturn]] static void fail(std::string message, size_t index) { throw ZrnParseError(std::move(message), index); }

  bool at_end() const { return at_ >= s_.size(); }
  // Returns 0 at the end of the text, so callers can compare against a character without a bounds
  // check.
  char32_t peek() const { return at_ < s_.size() ? s_[at_] : 0; }
  void skip_blank() { at_ = scan::skip_blank(s_, at_); }

  void expect(char32_t c) {
    if (peek() != c) fail(fmt::format("Expected \"{}\"", utf8(CharsView(&c, 1))), at_);
    ++at_;
  }

  CharsView label() {
    const size_t open = at_;
    // The first ")" closes the label, so a file binding cannot contain one.
    const size_t close = s_.find(U')', open + 1);
    if (close == none) fail("Unclosed (, expected )", open);
    at_ = close + 1;
    return trim_chars(s_.substr(open + 1, close - open - 1));
  }

  /// "#name#" at the cursor; errors point at `construct`.
  std::string name(size_t construct) {
    // Expects the cursor on the opening "#" and does not check it; callers test for it beforehand.
    const size_t close = s_.find(U'#', at_ + 1);
    if (close == none) fail("Unclosed name, expected #", construct);
    const CharsView inner = trim_chars(s_.substr(at_ + 1, close - at_ - 1));
    if (inner.empty()) fail("Empty name", construct);
    at_ = close + 1;
    return utf8(inner);
  }

  // The body ends at the first "}" outside quotes; braces do not nest.
  CharsView braces() {
    const size_t open = at_;
    for (size_t p = open + 1; p < s_.size(); ++p) {
      if (is_quote(s_[p])) {
        p = skip_quoted(s_, p);
      } else if (s_[p] == U'}') {
        at_ = p + 1;
        return s_.substr(open + 1, p - open - 1);
      }
    }
    fail("Unclosed {, expected }", open);
  }

  CharsView brackets() {
    const size_t open = at_;
    int depth = 0;
    for (size_t p = open; p < s_.size(); ++p) {
      if (is_quote(s_[p])) {
        p = skip_quoted(s_, p);
      } else if (s_[p] == U'[') {
        // Counting starts at the opening bracket itself. In "[a[b]c]" the depth goes 1, 2, 1, 0,
        // and the body is "a[b]c".
        ++depth;
      } else if (s_[p] == U']' && --depth == 0) {
        at_ = p + 1;
        return s_.substr(open + 1, p - open - 1);
      }
    }
    fail("Unclosed [, expected ]", open);
  }

  /// Moves to the next non-blank character when it is `c`; otherwise leaves the cursor where it was.
  bool next_is(char32_t c) {
    const size_t p = scan::skip_blank(s_, at_);
    if (p >= s_.size() || s_[p] != c) return false;
    // On success the cursor stands on the character, not after it, as brackets() and braces()
    // need.
    at_ = p;
    return true;
  }

  Json node(CharsView binding, bool manual) {
    const size_t hash = at_;
    const std::string id = name(hash);
    if (binding.empty()) fail("Empty file binding — use (file.zrt)#name#", hash);
    Json statement = Json::object({{"type", "node"}, {"id", id}, {"file", utf8(binding)}, {"manual", manual}});
    // A binding that names no tool stays a plain file, and the "tool" key is then absent.
    if (const std::string tool = tool_binding(utf8(binding)); !tool.empty()) statement.set("tool", tool);
    // The order is fixed: first the io block, then the policy. An io block after the policy is
    // left for statements(), which rejects its "[" as an unexpected token.
    if (next_is(U'[')) statement.set("io", parse_io_block(brackets()));
    if (next_is(U'{')) {
      Json policy = policy_of(braces());
      if (!policy.empty()) statement.set("policy", std::move(policy));
    }
    return statement;
  }

  Json manual_node() {
    const size_t bang = at_;
    ++at_;
    skip_blank();
    if (peek() != U'(') fail("A manual node must be !(file.zrt)#name#", bang);
    const CharsView binding = label();
    skip_blank();
    expect(U'#');
    // expect() has stepped past the "#", but node() reads the name from it, so the cursor goes
    // back by one.
    --at_;
    Json statement = node(binding, true);
    // Checked only after the whole node has been read; the index still points at the "!".
    if (statement.has("tool")) fail("A manual node must bind a .zrt file, not a tool", bang);
    return statement;
  }

  Json labelled() {
    const CharsView text = label();
    skip_blank();
    // What follows the label decides: "#" makes it a node's file binding, "{" makes it a named
    // block.
    if (peek() == U'#') return node(text, false);
    if (peek() != U'{') fail(fmt::format("Expected #name# or {{ after ({})", utf8(text)), at_);
    if (to_lower(utf8(text)) != "schedule") {
      fail(fmt::format("Unknown block \"({})\" — only (schedule) {{ ... }} is recognised", utf8(text)), at_);
    }
    return schedule_of(braces());
  }

  Json edge() {
    const size_t start = at_;
    const std::string from = name(start);
    skip_blank();
    const bool fanout = starts_at(s_, at_, U"=>");
    // A name outside a binding can only open an edge, so one that stands alone is an error here.
    if (!fanout && !starts_at(s_, at_, U"->")) {
      fail(fmt::format("Expected -> or => after #{}# (a bare #name# must start an edge: #from# -> #to#)", from), at_);
    }
    at_ += 2;
    CharsView meta;
    // The optional settings come between arrow and target, as in "#a# -> {on: FAIL} #b#". Without
    // them meta stays empty, and on and maxLoops are null.
    if (next_is(U'{')) meta = braces();
    skip_blank();
    if (peek() != U'#') {
      fail(fmt::format("Expected target #name# after {} in edge from #{}#", fanout ? "=>" : "->", from), at_);
    }
    // Passing start makes an error in the target's name point at the beginning of the edge.
    const std::string to = name(start);
    Json statement = Json::object(
        {{"type", "edge"}, {"from", from}, {"to", to}, {"on", condition_of(meta)}, {"maxLoops", max_loops_of(meta)}});
    // Present only on "=>" edges; a plain edge has no such key.
    if (fanout) statement.set("fanout", true);
    return statement;
  }

  Json graph() {
    at_ += 6;
    skip_blank();
    if (peek() != U'[') fail("@graph must be followed by [in(...), out(...)]", at_);
    return Json::object({{"type", "graph"}, {"io", parse_io_block(brackets())}});
  }

  Json include() {
    at_ += 8;
    skip_blank();
    if (!is_quote(peek())) {
      fail("@include must be followed by a quoted path, e.g. @include \"contracts.zrn\"", at_);
    }
    const size_t open = at_;
    // The path runs to the next quote of the same kind, without escapes, and is kept untrimmed. It
    // is only recorded here; the file is not opened.
    const size_t close = s_.find(s_[open], open + 1);
    if (close == none) fail("Unterminated @include path", open + 1);
    at_ = close + 1;
    return Json::object({{"type", "include"}, {"path", utf8(s_.substr(open + 1, close - open - 1))}});
  }
};

}  // namespace

Json parse(std::string_view source) { return Parser(source).statements(); }

// The first schedule wins and later ones are ignored. Graph and include statements have no place
// in the result and are left out.
Graph as_graph(const Json& statements) {
  Graph graph;
  for (const Json& statement : statements.items()) {
    const std::string& type = statement["type"].str();
    if (type == "node") {
      graph.nodes.push_back(statement);
    } else if (type == "edge") {
      graph.edges.push_back(statement);
    } else if (type == "schedule" && graph.schedule.is_null()) {
      graph.schedule = statement;
    }
  }
  return graph;
}

// Gives the tool's name, or "" for anything that is not a valid tool binding: "tool:grep" gives
// "grep", while "tool:", "tool:9x" and "tool:a-b" give "".
std::string tool_binding(std::string_view file) {
  const std::string binding = trim(file);
  // Refusing the bare prefix here also guarantees that name[0] below exists.
  if (!binding.starts_with("tool:") || binding.size() == 5) return "";
  const std::string_view name = std::string_view(binding).substr(5);
  const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!ascii_letter(name[0]) && name[0] != '_') return "";
  for (const char c : name) {
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return "";
  }
  return std::string(name);
}

}  // namespace qorvane::workflow::zrn
