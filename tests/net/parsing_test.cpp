/*
 * Checks the text parsers under the HTTP code: event streams, URLs with their escapes, and request
 * heads. Each test feeds literal input and compares the parts that come out. The event parser
 * keeps state between feeds and is drained after each one, while the URL and head parsers take the
 * whole text at once and give an empty result for input they refuse.
 */
#include "base/text.hpp"
#include "net/event_stream.hpp"
#include "net/request_head.hpp"
#include "net/url.hpp"

namespace qorvane::net {
namespace {

TEST(EventStream, GivesTheSameEventsWhereverTheChunksEnd) {
  // Mixes all three line endings, and its last line has none, so "last" can only come out of
  // finish(). Each data line counts as an event of its own, even without a blank line between.
  const std::string_view stream =
      ": ping\r\nevent: x\r\ndata: {\"é\": 1} \r\n\r\nid: 3\ndata: two\rdata:tight\ndatum: no\rdata: last";
  for (size_t size = 1; size <= stream.size(); ++size) {
    EventStreamParser parser;
    Strings events;
    // The bound lets the loop take exactly one step past the end, and that step calls finish().
    // With 10 bytes in pieces of 4, it feeds at 0, 4 and 8 and finishes at 12.
    for (size_t at = 0; at < stream.size() + size; at += size) {
      at < stream.size() ? parser.feed(stream.substr(at, size)) : parser.finish();
      while (const auto data = parser.next()) events.emplace_back(*data);
    }
    EXPECT_EQ(events, (Strings{"{\"é\": 1}", "two", "tight", "last"})) << size;
  }
}

TEST(Url, Splits) {
  const auto url = Url::parse("HTTP://me:pw@[::1]:8080/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin(), "http://me:pw@[::1]:8080");
  EXPECT_TRUE(url->has_credentials && url->is_loopback());
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ((Strings{url->path, url->query, url->fragment}), (Strings{"/a/b", "x=1", "top"}));

  // The host is what follows the "@" inside the authority, and the authority ends at the first
  // slash, "?" or "#". An "@" after that point is no longer a separator.
  for (const char* disguised : {"http://localhost@evil.example", "http://Evil.example#@localhost",
                                "http://evil.example?@localhost", "http://localhost:80@evil.example/"}) {
    EXPECT_EQ(Url::parse(disguised)->host, "evil.example") << disguised;
  }
  for (const char* bad : {"host/path", "://x", "http://", "http://:80", "http://a:x", "http://a:70000", "http://[::1",
                          "http://[::1]x", "http://a b", "http://a/\r\nX"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(Url, Escapes) {
  // The second argument names characters to leave as they are. The é becomes two escapes because
  // its UTF-8 form has two bytes.
  EXPECT_EQ(percent_encode("/a b&é", "/"), "/a%20b%26%C3%A9");
  EXPECT_EQ(percent_decode(percent_encode("/a b&é")), "/a b&é");
  // A "%" without two hex digits stays; "+" is a space only in a query.
  EXPECT_EQ(percent_decode("%7Ejo+%zz%4"), "~jo+%zz%4");
  // A "+" must become a blank before the escapes are decoded, or the plus from %2B would be lost
  // too.
  EXPECT_EQ(query_decode("a+b%2Bc%"), "a b+c%");
}

TEST(RequestHead, ReadsAWellFormedHeadAndKeepsALengthThatIsNoNumber) {
  const auto head =
      parse_request_head("POST /term?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Key:  k é \r\nContent-Length: 12\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ((Strings{head->method, head->target, head->path, head->header("x-key")}),
            (Strings{"POST", "/term?x=1", "/term", "k é"}));
  EXPECT_EQ(head->content_length, 12U);
  // The last number does not fit 64 bits. The header text stays readable, so a caller can tell a
  // bad length from an absent one.
  for (const std::string length : {"abc", "-1", "+5", "1 2", "99999999999999999999", ""}) {
    const auto odd = parse_request_head("POST / HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n");
    ASSERT_TRUE(odd) << length;
    EXPECT_EQ(odd->content_length, std::nullopt) << length;
    EXPECT_EQ(odd->header("content-length"), length);
  }
  // A chunked body has no length of its own.
  EXPECT_EQ(
      parse_request_head("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n")->content_length,
      std::nullopt);
}

TEST(RequestHead, RefusesWhatIsNoRequest) {
  using namespace std::string_view_literals;
  // Refusal covers ambiguous heads too: repeated Host or differing Content-Length fields leave no
  // single meaning to pick.
  for (const std::string_view bad : {
           "\r\n\r\n"sv,
           "GET / HTTP/1.1\r\n"sv,                            // not ended
           "GET /\r\n\r\n"sv,                                 // no version
           "GET / HTTP/2.0\r\n\r\n"sv,                        // not HTTP/1
           "GET  / HTTP/1.1\r\n\r\n"sv,                       // two blanks
           "GET http://evil.example/ HTTP/1.1\r\n\r\n"sv,     // not a path
           "G(T / HTTP/1.1\r\n\r\n"sv,                        // not a token
           "GET /a\x01 HTTP/1.1\r\n\r\n"sv,                   // control character in the target
           "GET / HTTP/1.1\r\nNo colon\r\n\r\n"sv,            // not a field
           "GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n"sv,     // folded line
           "GET / HTTP/1.1\r\nX y: a\r\n\r\n"sv,              // blank in the name
           "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n"sv,            // control character in a value
           "GET / HTTP/1.1\r\nX: a\nY: b\r\n\r\n"sv,          // a bare line feed
           "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"sv,  // two hosts
           "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"sv,
       }) {
    EXPECT_FALSE(parse_request_head(bad)) << bad;
  }
}

}  // namespace
}  // namespace qorvane::net
