#include "base/text.hpp"
#include "net/event_stream.hpp"
#include "net/url.hpp"

namespace qorvane::net {
namespace {

TEST(EventStream, GivesTheSameEventsWhereverTheChunksEnd) {
  const std::string_view stream =
      ": ping\r\nevent: x\r\ndata: {\"é\": 1} \r\n\r\nid: 3\ndata: two\rdata:tight\ndatum: no\rdata: last";
  for (size_t size = 1; size <= stream.size(); ++size) {
    EventStreamParser parser;
    Strings events;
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
  EXPECT_EQ(percent_encode("/a b&é", "/"), "/a%20b%26%C3%A9");
  EXPECT_EQ(percent_decode(percent_encode("/a b&é")), "/a b&é");
  // A "%" without two hex digits stays; "+" is a space only in a query.
  EXPECT_EQ(percent_decode("%7Ejo+%zz%4"), "~jo+%zz%4");
  EXPECT_EQ(query_decode("a+b%2Bc%"), "a b+c%");
}

}  // namespace
}  // namespace qorvane::net
