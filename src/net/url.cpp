/*
 * Splits an absolute URL into its parts, resolves a reference against a base, and escapes or
 * decodes text. `Url::parse` takes the scheme, the fragment and the query off one view, and what
 * remains is the authority and the path; `read_host_and_port` then gets the authority without its
 * credentials. `resolve_url` uses the same parser to tell an absolute reference from a relative
 * one. Splitting decodes nothing, so a caller decodes the part it needs afterwards.
 */
#include "net/url.hpp"

#include "base/text.hpp"

namespace qorvane::net {
namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// Cuts `mark` and what follows it off the text, and returns what followed.
std::string_view cut_after(std::string_view& text, char mark) {
  const size_t at = text.find(mark);
  if (at == text.npos) return {};
  // `exchange` hands back the old text, so the second part is cut from the whole of it. When the
  // mark comes last, `at + 1` equals the size and the result is empty, just as for no mark.
  return std::exchange(text, text.substr(0, at)).substr(at + 1);
}

bool read_host_and_port(std::string_view text, Url& url) {
  std::string_view port;
  if (text.starts_with('[')) {
    // Asked separately because `cut_after` returns nothing both for a missing bracket and for one
    // that ends the text. "[::1]:8080" leaves "[::1" in `text` and ":8080" in `port`, each of
    // which then loses its first character.
    if (!contains(text, "]")) return false;
    port = cut_after(text, ']');
    if (!port.empty() && !port.starts_with(':')) return false;
    port.remove_prefix(port.empty() ? 0 : 1);
    text.remove_prefix(1);
  } else {
    // The first colon ends the host, so an IPv6 address needs its brackets: a bare "::1" leaves an
    // empty host and is refused.
    port = cut_after(text, ':');
  }
  url.host = to_lower(text);
  if (!port.empty()) {
    const int64_t number = is_digits(port) ? parse_int(port).value_or(-1) : -1;
    if (number < 0 || number > 65535) return false;
    url.port = static_cast<int>(number);
  }
  return !url.host.empty();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, an "A". In "%4z" `low` is -1, so the percent sign is copied
    // alone and the loop goes on with the "4". A "%" with fewer than two characters after it is
    // copied too.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += plus_is_space && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

/// Whether the reference begins with a scheme of its own ("file:", "javascript:"), which makes it absolute.
bool has_scheme(std::string_view ref) {
  const size_t colon = ref.find(':');
  if (colon == 0 || colon == ref.npos || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  return std::ranges::all_of(ref.substr(0, colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (std::ranges::any_of(text, [](unsigned char c) { return c <= ' ' || c == 0x7F; })) return std::nullopt;
  const size_t scheme_end = text.find("://");
  if (scheme_end == 0 || scheme_end == text.npos) return std::nullopt;
  Url url{.scheme = to_lower(text.substr(0, scheme_end))};
  if (!std::ranges::all_of(url.scheme, [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }

  text.remove_prefix(scheme_end + 3);
  // The fragment goes first because it may hold a "?" of its own: "p?a#b?c" has the query "a" and
  // the fragment "b?c".
  url.fragment = cut_after(text, '#');
  url.query = cut_after(text, '?');
  std::string_view authority = text.substr(0, text.find('/'));
  url.authority = authority;
  url.path = text.substr(authority.size());
  // The last "@" counts, so one inside a password does not end up in the host. Only the local view
  // shrinks; `url.authority`, and so `origin()`, keeps the credentials.
  if (const size_t at = authority.rfind('@'); at != authority.npos) {
    url.has_credentials = true;
    authority.remove_prefix(at + 1);
  }
  if (!read_host_and_port(authority, url)) return std::nullopt;
  return url;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  for (const char c : text) {
    if (is_ascii_alnum(c) || contains("-._~", {&c, 1}) || contains(keep, {&c, 1})) {
      out += c;
    } else {
      // Without the cast, a byte from 0x80 up could be formatted as a negative number. The two
      // UTF-8 bytes C3 A9 become "%C3%A9".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) { return decode(text, false); }

std::string query_decode(std::string_view text) { return decode(text, true); }

std::string resolve_url(const std::string& base, std::string_view reference) {
  std::string ref(trim(reference));
  if (net::Url::parse(ref) || has_scheme(ref)) return ref;
  const auto url = net::Url::parse(base);
  if (!url) return ref;
  if (ref.starts_with("//")) return url->scheme + ":" + ref;
  const std::string origin = url->origin();
  if (ref.starts_with("/")) return origin + ref;
  std::string path = url->path.empty() ? "/" : url->path;
  if (ref.starts_with("?")) return origin + path + ref;
  if (ref.starts_with("#") || ref.empty()) return origin + path + (url->query.empty() ? "" : "?" + url->query) + ref;
  path = path.substr(0, path.rfind('/') + 1) + ref;
  // Remove the dot segments.
  Strings kept;
  const Strings parts = split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == "..") {
      // The first part is never popped, so ".." cannot climb above the root. For "../c" against
      // "/a/b" the path is "/a/../c"; its parts "", "a", "..", "c" leave "" and "c", which join to
      // "/c".
      if (kept.size() > 1) kept.pop_back();
    } else if (part != ".") {
      kept.push_back(part);
    }
    // A final dot segment names a directory: the empty part makes "/a/b/.." end as "/a/" and not
    // "/a".
    if ((part == "." || part == "..") && i + 1 == parts.size()) kept.push_back("");
  }
  return origin + join(kept, "/");
}

}  // namespace qorvane::net
