#include "base/text.hpp"
#include "workflow/chars.hpp"
#include "workflow/io_block.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::zrt {
namespace {

constexpr size_t none = CharsView::npos;

/// For every offset, where the next character of a kind stands, so that each lookahead costs
/// constant time and a source full of "#" and "(" still parses in linear time.
struct NextTable {
  std::vector<size_t> hash, close_paren, name_stop, non_blank, bracket_then_brace;

  explicit NextTable(CharsView s) {
    const size_t n = s.size();
    hash.assign(n + 2, none);
    close_paren.assign(n + 2, none);
    name_stop.assign(n + 2, none);
    non_blank.assign(n + 2, n);
    bracket_then_brace.assign(n + 2, none);
    for (size_t at = n; at-- > 0;) {
      const char32_t c = s[at];
      hash[at] = c == U'#' ? at : hash[at + 1];
      close_paren[at] = c == U')' ? at : close_paren[at + 1];
      const bool stop = c == U'#' || c == U'{' || c == U'}' || c == U'\r' || c == U'\n';
      name_stop[at] = stop ? at : name_stop[at + 1];
      non_blank[at] = is_blank_char(c) ? non_blank[at + 1] : at;
    }
    for (size_t at = n; at-- > 0;) {
      const size_t after = non_blank[at + 1];
      const bool here = s[at] == U']' && after < n && s[after] == U'{';
      bracket_then_brace[at] = here ? at : bracket_then_brace[at + 1];
    }
  }
};

class Parser {
 public:
  explicit Parser(std::string_view source, std::vector<AgentPlace>* places = nullptr)
      : chars_(to_utf32(source)), s_(chars_), next_(s_), places_(places) {}

  Json top() { return sequence(Kind::top); }

 private:
  enum class Kind { top, body, parallel };

  Chars chars_;
  CharsView s_;
  NextTable next_;
  size_t at_ = 0;
  int depth_ = 0;
  std::vector<AgentPlace>* places_;
  std::string scope_ = "root";  ///< the path of the agent whose body is read, kept only for `places_`

  [[noreturn]] static void fail(std::string message, size_t index) { throw ZrtParseError(std::move(message), index); }

  size_t size() const { return s_.size(); }
  bool at_end() const { return at_ >= size(); }
  char32_t peek(size_t at) const { return at < size() ? s_[at] : 0; }
  void skip_blank() { at_ = next_.non_blank[at_]; }

  bool is_parallel_marker(size_t at) const {
    if (peek(at) != U'/' || peek(at + 1) != U'/') return false;
    if (at == 0) return true;
    const char32_t before = s_[at - 1];
    return before == U'\n' || before == U'\r' || before == U' ' || before == U'\t' || before == U'{' || before == U'}';
  }

  bool is_closing_brace(size_t at) const {
    if (peek(at) != U'}') return false;
    const char32_t after = peek(at + 1);
    return at + 1 >= size() || is_blank_char(after) || after == U'/' || after == U'}';
  }

  /// "#name#", an optional "(...)" unless `with_prompt` is false, an optional "[...]", then "{".
  bool agent_lookahead(size_t at, bool with_prompt) const {
    if (peek(at) != U'#') return false;
    const size_t stop = next_.name_stop[at + 1];
    if (stop == none || stop == at + 1 || s_[stop] != U'#') return false;
    size_t p = next_.non_blank[stop + 1];
    if (with_prompt && peek(p) == U'(') {
      const size_t close = next_.close_paren[p + 1];
      if (close == none) return false;
      p = next_.non_blank[close + 1];
    }
    if (peek(p) == U'{') return true;
    return peek(p) == U'[' && next_.bracket_then_brace[p + 1] != none;
  }

  /// "(", one or more characters other than ")", ")", then an agent header without a trailing prompt file.
  bool prefix_lookahead(size_t at) const {
    if (peek(at) != U'(') return false;
    const size_t close = next_.close_paren[at + 1];
    if (close == none || close == at + 1) return false;
    return agent_lookahead(next_.non_blank[close + 1], false);
  }

  Json sequence(Kind kind) {
    Json nodes = Json::array();
    while (true) {
      skip_blank();
      if (at_end()) return nodes;
      if (kind == Kind::body && is_closing_brace(at_)) return nodes;
      if (kind == Kind::parallel && is_parallel_marker(at_)) return nodes;
      if (starts_at(s_, at_, U"```")) {
        skip_comment();
      } else if (kind == Kind::top && starts_at(s_, at_, U"@line")) {
        nodes.push_back(file_declaration());
      } else if (starts_at(s_, at_, U"->")) {
        at_ += 2;
      } else if (is_parallel_marker(at_)) {
        nodes.push_back(parallel_block());
      } else if ((peek(at_) == U'(' && prefix_lookahead(at_)) || peek(at_) == U'#') {
        nodes.push_back(agent(kind == Kind::parallel));
      } else if (const CharsView text = task_text(kind); !text.empty()) {
        nodes.push_back(Json::object({{"type", "task"}, {"text", utf8(text)}}));
      }
    }
  }

  void skip_comment() {
    const size_t open_end = at_ + 3;
    const size_t close = s_.find(U"```", open_end);
    if (close == none) fail("Unclosed comment block, expected ```", open_end);
    at_ = close + 3;
  }

  CharsView task_text(Kind kind) {
    const size_t start = at_;
    for (; at_ < size(); ++at_) {
      const char32_t c = s_[at_];
      if (c == U'`' && starts_at(s_, at_, U"```")) break;
      if (c == U'-' && peek(at_ + 1) == U'>') break;
      if (c == U'/' && is_parallel_marker(at_)) break;
      if (kind == Kind::body && is_closing_brace(at_)) break;
      if (c == U'(' && prefix_lookahead(at_)) break;
      if (c == U'#' && agent_lookahead(at_, true)) break;
    }
    return trim_chars(s_.substr(start, at_ - start));
  }

  Json parallel_block() {
    at_ += 2;
    Json body = nested([&] { return sequence(Kind::parallel); });
    if (!is_parallel_marker(at_))
      fail("Unclosed parallel block, expected // (preceded by whitespace or a brace)", size());
    at_ += 2;
    return Json::object({{"type", "parallel"}, {"body", std::move(body)}});
  }

  template <class Read>
  Json nested(Read read) {
    if (++depth_ > max_nesting) fail(fmt::format("Nesting deeper than {} levels", max_nesting), at_);
    Json body = read();
    --depth_;
    return body;
  }

  Json file_declaration() {
    at_ += 5;
    skip_blank();
    if (peek(at_) != U'[') fail("@line must be followed by [in(...), out(...)]", at_);
    return Json::object({{"type", "workflow"}, {"io", parse_io_block(bracket())}});
  }

  CharsView bracket() {
    const size_t open = at_;
    int depth = 0;
    for (; at_ < size(); ++at_) {
      const char32_t c = s_[at_];
      if (c == U'\'' || c == U'"') {
        at_ = skip_quoted(s_, at_);
      } else if (c == U'[') {
        ++depth;
      } else if (c == U']' && --depth == 0) {
        ++at_;
        return s_.substr(open + 1, at_ - open - 2);
      }
    }
    fail("Unclosed [, expected ]", open);
  }

  /// The trimmed text of "(...)" at the cursor, null when empty.
  Json prompt_file(size_t header_start) {
    const size_t close = next_.close_paren[at_ + 1];
    if (close == none) fail("Unclosed prompt prefix, expected )", header_start);
    const CharsView inner = trim_chars(s_.substr(at_ + 1, close - at_ - 1));
    at_ = close + 1;
    return inner.empty() ? Json() : Json(utf8(inner));
  }

  Json agent(bool member) {
    const size_t start = at_;
    Json prompt;
    const bool leading = peek(at_) == U'(';
    if (leading) {
      prompt = prompt_file(start);
      skip_blank();
    }
    const size_t close = next_.hash[at_ + 1];
    if (close == none) fail("Unclosed agent name, expected #", start);
    Json node = header(trim_chars(s_.substr(at_ + 1, close - at_ - 1)), start);
    const std::string outer = scope_;
    if (places_) {
      scope_ += (member ? "//#" : "#") + node["name"].str() + "#";
      places_->push_back({scope_, at_});
    }
    at_ = close + 1;
    skip_blank();
    if (!leading && peek(at_) == U'(') {
      prompt = prompt_file(start);
      skip_blank();
    }
    std::optional<Json> io;
    if (peek(at_) == U'[') {
      io = parse_io_block(bracket());
      skip_blank();
    }
    const std::string name = node["name"].str();
    if (peek(at_) != U'{') {
      fail(fmt::format("Agent \"{0}\" must be followed by {{ — the prompt prefix goes either before or right after "
                       "the name: (file)#{0}# {{ ... }} or #{0}#(file) {{ ... }}",
                       name),
           at_);
    }
    ++at_;
    Json body = nested([&] { return sequence(Kind::body); });
    if (peek(at_) != U'}' || at_end()) fail(fmt::format("Unclosed body for agent \"{}\", expected }}", name), size());
    ++at_;
    scope_ = outer;
    Json agent = Json::object({{"type", "agent"},
                               {"name", node["name"]},
                               {"promptFile", prompt},
                               {"model", node["model"]},
                               {"effort", node["effort"]},
                               {"body", std::move(body)}});
    if (io) agent.set("io", std::move(*io));
    return agent;
  }

  /// Splits a gear off at the first ":"; returns the part before it.
  static CharsView split_gear(CharsView text, Json& effort, size_t start) {
    const size_t colon = text.find(U':');
    if (colon == none) return trim_chars(text);
    const std::string gear = to_lower(trimmed_utf8(text.substr(colon + 1)));
    if (gear.empty()) fail("Empty thinking gear after ':'", start);
    if (std::ranges::find(effort_gears, gear) == effort_gears.end()) {
      fail(fmt::format("Unknown thinking gear '{}' — use one of: auto, none, low, medium, high, max", gear), start);
    }
    effort = gear;
    return trim_chars(text.substr(0, colon));
  }

  /// Name, model and gear of the text between the two "#".
  static Json header(CharsView text, size_t start) {
    Json effort;
    CharsView name;
    std::optional<CharsView> model;
    if (const size_t at = text.find(U'@'); at == none) {
      name = split_gear(text, effort, start);
    } else {
      name = trim_chars(text.substr(0, at));
      model = split_gear(text.substr(at + 1), effort, start);
    }
    if (name.empty()) fail("Empty agent name", start);
    if (model && model->empty()) fail("Empty model after '@' in agent name", start);
    return Json::object({{"name", utf8(name)}, {"model", model ? Json(utf8(*model)) : Json()}, {"effort", effort}});
  }
};

}  // namespace

Json parse(std::string_view source) { return Parser(source).top(); }

std::vector<AgentPlace> agent_places(std::string_view source) {
  std::vector<AgentPlace> places;
  try {
    Parser(source, &places).top();
  } catch (const ZrtParseError&) {
    places.clear();
  }
  return places;
}

}  // namespace qorvane::workflow::zrt
