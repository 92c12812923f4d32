/*
 * Decides whether an edge fires. edge_matches lets a blank condition fire, evaluates a parsed tree
 * with holds, and gives text that the grammar refused to legacy_matches. Both routes end in the
 * same compare and member helpers, so values follow the same rules in old and new conditions. An
 * exception on the way means that the edge does not fire.
 */
#include "base/text.hpp"
#include "foundation/project.hpp"
#include "workflow/chars.hpp"
#include "workflow/literal.hpp"
#include "workflow/zrn/condition.hpp"
#include "workflow/zrn/scan.hpp"

namespace qorvane::workflow::zrn {
namespace {

std::string upper_form(const Json& value) { return to_upper(text_form(value)); }

// Booleans count as 1 and 0, and text must be a plain decimal number in full: "1e3" is 1000, while
// "3 apples" is none because stod stops early.
std::optional<double> as_number(const Json& value) {
  if (value.is_bool()) return value.as_bool() ? 1.0 : 0.0;
  if (value.is_number()) return value.as_double();
  if (!value.is_string()) return std::nullopt;
  const std::string text = trim(value.str());
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  try {
    const double number = std::stod(text, &used);
    if (used != text.size() || std::isnan(number) || std::isinf(number)) return std::nullopt;
    // stod also accepts hexadecimal, so "0x10" has to be turned away by its characters.
    if (text.find_first_not_of("+-0123456789.eE") != std::string::npos) return std::nullopt;
    return number;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool compare(const Json& left, std::string_view op, const Json& right) {
  // Equality compares upper-cased text, so pass equals PASS. A null has the text None here, so
  // "score != 3" holds when there is no score.
  if (op == "==") return upper_form(left) == upper_form(right);
  if (op == "!=") return upper_form(left) != upper_form(right);
  // Ordering against a missing value is false in either direction, so "score < 3" does not hold
  // without a score.
  if (left.is_null() || right.is_null()) return false;
  const auto a = as_number(left);
  const auto b = as_number(right);
  const auto order = [&](auto x, auto y) {
    if (op == "<") return x < y;
    if (op == "<=") return x <= y;
    if (op == ">") return x > y;
    if (op == ">=") return x >= y;
    return false;
  };
  // Numbers are used only if both sides are numeric: 10 > 9 holds. Otherwise the texts are
  // compared by code point, which puts 10 before 9a.
  if (a && b) return order(*a, *b);
  return order(to_utf32(text_form(left)), to_utf32(text_form(right)));
}

Json literal(std::string_view text) { return literal_value(text, false); }

bool member(const Json& value, const Strings& items) {
  const std::string have = upper_form(value.is_null() ? Json("") : value);
  // Items are read as literals and compared like ==, without regard to case.
  return std::ranges::any_of(items, [&](const std::string& item) { return upper_form(literal(item)) == have; });
}

/// Replaces `#id.field#` and `$input.name`; none when a reference has no value.
std::optional<std::string> expand_path(const std::string& path, const EdgeContext& context) {
  const auto value_text = [](const Json& value) -> std::optional<std::string> {
    if (value.is_null() || value == Json("")) return std::nullopt;
    return text_form(value);
  };
  const Chars text = to_utf32(path);
  // The first pass fills in node outputs, the second fills in inputs on its result. With an output
  // dir of "out" and an input name of "a.txt", "#build.dir#/$input.name" becomes "out/a.txt".
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == U'#') {
      const size_t close = text.find(U'#', at + 1);
      if (close != Chars::npos) {
        const CharsView inner = CharsView(text).substr(at + 1, close - at - 1);
        const size_t dot = inner.find(U'.');
        if (dot != CharsView::npos && scan::is_field_name(inner.substr(0, dot)) &&
            scan::is_field_name(inner.substr(dot + 1))) {
          const auto value = value_text(context.node_outputs[utf8(inner.substr(0, dot))][utf8(inner.substr(dot + 1))]);
          if (!value) return std::nullopt;
          out += *value;
          at = close + 1;
          continue;
        }
      }
    }
    // A # that opens no well-formed reference is kept as ordinary text, one code point at a time.
    out += to_utf8(CharsView(text).substr(at, 1));
    ++at;
  }
  std::string expanded;
  for (size_t p = 0; p < out.size();) {
    const size_t found = out.find("$input.", p);
    if (found == std::string::npos) {
      expanded += out.substr(p);
      break;
    }
    expanded += out.substr(p, found - p);
    // 7 is the length of "$input."; if no letter or underscore follows, the marker itself is
    // copied.
    size_t end = found + 7;
    if (end < out.size() && (std::isalpha(static_cast<unsigned char>(out[end])) || out[end] == '_')) {
      while (end < out.size() &&
             (std::isalnum(static_cast<unsigned char>(out[end])) || out[end] == '_' || out[end] == '-')) {
        ++end;
      }
      const auto value = value_text(context.inputs[out.substr(found + 7, end - found - 7)]);
      if (!value) return std::nullopt;
      expanded += *value;
    } else {
      expanded += out.substr(found, end - found);
    }
    // Moving past the whole reference means that an inserted input value is not scanned again.
    p = end;
  }
  return expanded;
}

bool path_test(const std::string& raw, const EdgeContext& context) {
  const auto path = expand_path(raw, context);
  // A reference without a value makes the test false instead of an error, so "not exists(...)"
  // holds in that case.
  if (!path || trim(*path).empty()) return false;
  Path target = expand_user(trim(*path));
  // A relative path is taken from the run's directory, and from the live one only if the context
  // has none.
  if (target.is_relative()) target = (context.cwd.empty() ? Path(foundation::live_cwd()) : context.cwd) / target;
  std::error_code error;
  // The error_code overload keeps a file system failure from throwing; it counts as not there.
  return std::filesystem::exists(target, error) && !error;
}

bool holds(const Json& tree, const std::string& verdict, const Json& outputs, const EdgeContext& context) {
  const std::string& kind = tree["kind"].str();
  if (kind == "and") {
    return std::ranges::all_of(tree["items"].items(),
                               [&](const Json& item) { return holds(item, verdict, outputs, context); });
  }
  if (kind == "or") {
    return std::ranges::any_of(tree["items"].items(),
                               [&](const Json& item) { return holds(item, verdict, outputs, context); });
  }
  if (kind == "not") return !holds(tree["item"], verdict, outputs, context);
  // Only the condition's side is upper-cased, so the caller must pass the verdict in upper case.
  if (kind == "verdict") return to_upper(tree["value"].str()) == verdict;
  if (kind == "cmp") return compare(outputs[tree["field"].str()], tree["op"].str(), literal(tree["value"].str()));
  if (kind == "in") return member(outputs[tree["field"].str()], tree["values"].strings());
  if (kind == "exists") return path_test(tree["path"].str(), context);
  // A node of an unknown kind does not hold.
  return false;
}

// Tries a comparison, then a list, then takes the whole text as a verdict. "msg == hello world"
// has too many words for the grammar, but here msg is compared with "hello world". Expects trimmed
// text, since the field must start at the first character.
bool legacy_matches(const std::string& text, const std::string& verdict, const Json& outputs) {
  const Chars chars = to_utf32(text);
  size_t at = 0;
  if (!chars.empty() && (is_ascii_letter(chars[0]) || chars[0] == U'_')) {
    while (at < chars.size() &&
           (is_ascii_letter(chars[at]) || is_ascii_digit(chars[at]) || chars[at] == U'_' || chars[at] == U'-')) {
      ++at;
    }
  }
  if (at > 0) {
    const std::string field = utf8(CharsView(chars).substr(0, at));
    const size_t p = scan::skip_blank(chars, at);
    // Longer operators come first; otherwise "score >= 3" would match > and compare with "= 3".
    for (const std::u32string_view op : {U"==", U"!=", U">=", U"<=", U">", U"<"}) {
      if (!starts_at(chars, p, op)) continue;
      const CharsView rest = CharsView(chars).substr(scan::skip_blank(chars, p + op.size()));
      if (!rest.empty() && rest.find(U'\n') == CharsView::npos && rest.find(U'\r') == CharsView::npos) {
        return compare(outputs[field], utf8(op), literal(utf8(rest)));
      }
      // An operator with no value, or with one that spans lines, ends the search, and the text
      // falls through to the verdict comparison.
      break;
    }
    if (p > at && starts_at(chars, p, U"in") && p + 2 < chars.size() && is_blank_char(chars[p + 2])) {
      const size_t open = scan::skip_blank(chars, p + 2);
      // The list must close at the very end of the text and hold no other ]. As [ and ] are then
      // two different characters, the length open + 2 cannot exceed the size.
      if (open < chars.size() && chars[open] == U'[' && chars.back() == U']' &&
          CharsView(chars).substr(open + 1, chars.size() - open - 2).find(U']') == CharsView::npos) {
        Strings items;
        for (const CharsView item : scan::split_plain(CharsView(chars).substr(open + 1, chars.size() - open - 2))) {
          items.push_back(utf8(item));
        }
        return member(outputs[field], items);
      }
    }
  }
  return to_upper(text) == verdict;
}

}  // namespace

std::string text_form(const Json& value) {
  if (value.is_string()) return value.str();
  if (value.is_null()) return "None";
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  return value.dump();
}

bool edge_matches(const Json& edge, const std::string& verdict, const Json& outputs, const EdgeContext& context) {
  try {
    const std::string text = trim(edge["on"].str());
    if (text.empty()) return true;
    const Json tree = parse_condition(Json(text));
    if (!tree.is_null()) return holds(tree, verdict, outputs, context);
    return legacy_matches(text, verdict, outputs);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qorvane::workflow::zrn
