// The lean HTTP/1.1 client: the request is written here, the answer read with Boost.Beast's parser over our own
// connections (net/link.hpp), whose waits the cancel event and the time-outs end. Beast stays in this one file.
#include <fmt/format.h>
#include <poll.h>
#include <zlib.h>

#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <deque>
#include <exception>
#include <limits>

#include "base/env.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "net/link.hpp"
#include "net/proxy_route.hpp"
#include "net/transfer.hpp"
#include "net/url.hpp"

namespace qorvane::net::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr size_t max_idle_links = 8;
constexpr size_t read_size = 64 * 1024;
constexpr uint32_t max_head = 256 * 1024;

/// The head and the body's bytes of one answer, as the parser finds them (after chunking, before decoding).
class AnswerParser final : public http::basic_parser<false> {
 public:
  AnswerParser() {
    body_limit(std::numeric_limits<std::uint64_t>::max());  // "none" reads as a limit below every length here
    header_limit(max_head);
    eager(true);
  }

  HttpHead head;
  std::string body;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int status, beast::string_view, int, beast::error_code&) override { head.status = status; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    head.headers.emplace_back(to_lower(std::string_view(name.data(), name.size())),
                              trim(std::string_view(value.data(), value.size())));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view bytes, beast::error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

/// Undoes gzip or deflate, as the answer arrives.
class Inflater {
 public:
  Inflater() { start(15 + 32); }  // gzip or zlib, by the header
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream_); }

  std::string feed(std::string_view bytes) {
    std::string out;
    if (ended_) return out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    std::array<char, read_size> buffer;  // filled by the reads, so left uninitialised
    while (stream_.avail_in > 0 && !ended_) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream_.avail_out = static_cast<uInt>(buffer.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_DATA_ERROR && !raw_ && stream_.total_out == 0) {
        // Some servers send "deflate" without zlib's header.
        inflateEnd(&stream_);
        start(-15);
        raw_ = true;
        return feed(bytes);
      }
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        throw ConnectionError("the compressed answer is damaged");
      }
      out.append(buffer.data(), buffer.size() - stream_.avail_out);
      ended_ = status == Z_STREAM_END;
      if (status == Z_BUF_ERROR && stream_.avail_out != 0) break;
    }
    return out;
  }

 private:
  void start(int window) {
    stream_ = {};
    if (inflateInit2(&stream_, window) != Z_OK) throw std::bad_alloc();
  }

  z_stream stream_{};
  bool raw_ = false;
  bool ended_ = false;
};

/// A reader that stops at its stream's own end mark may leave the body's end unread: the server's next write, which
/// can come a moment later. The next request for the origin reads it first, for this long at most and this much.
constexpr Seconds end_wait = 250ms;
constexpr size_t max_unread_end = 64 * 1024;

/// An open connection between requests, by origin and proxy. `unfinished` is the answer whose end has not come yet.
struct IdleLink {
  std::string key;
  std::unique_ptr<Link> link;
  std::unique_ptr<AnswerParser> unfinished;
  std::string unparsed;
};

Locked<std::deque<IdleLink>> idle_links;

/// Parses what came of an answer that nobody reads any more. False once it is not HTTP.
bool skip_through(AnswerParser& parser, std::string& unparsed) {
  while (!unparsed.empty() && !parser.is_done()) {
    beast::error_code error;
    const size_t used = parser.put(boost::asio::buffer(unparsed.data(), unparsed.size()), error);
    unparsed.erase(0, used);
    parser.body.clear();
    if (error == http::error::need_more) break;
    if (error) return false;
    if (used == 0) break;
  }
  return true;
}

/// Reads the end of an answer left unfinished, within `end_wait` in all and `max_unread_end` bytes: a server that
/// still trickles the answer nobody reads would otherwise hold the next request for as long as it goes on.
/// True when it came and nothing else did, so that the connection can carry another request.
bool finish_answer(IdleLink& idle, const std::optional<Event>& cancel) {
  const Deadline deadline(end_wait);
  Seconds left = deadline.remaining();
  Pace pace(cancel, left);
  std::array<char, read_size> buffer;  // filled by the reads, so left uninitialised
  size_t read = 0;
  try {
    while (!idle.unfinished->is_done()) {
      left = deadline.remaining();
      if (left <= Seconds(0)) return false;
      pace.begin(left);
      const size_t got = idle.link->read_some(buffer.data(), buffer.size(), pace);
      read += got;
      if (got == 0 || read > max_unread_end) return false;
      idle.unparsed.append(buffer.data(), got);
      if (!skip_through(*idle.unfinished, idle.unparsed)) return false;
    }
  } catch (const TimeoutError&) {
    return false;
  } catch (const ConnectionError&) {
    return false;
  }
  return idle.unfinished->keep_alive() && idle.unparsed.empty() && idle.link->still_idle();
}

/// The newest open connection of `key` that can carry a request, or null.
std::unique_ptr<Link> take_idle(const std::string& key, const std::optional<Event>& cancel) {
  while (true) {
    IdleLink idle;
    {
      auto links = idle_links.lock();
      const auto found =
          std::find_if(links->rbegin(), links->rend(), [&](const auto& each) { return each.key == key; });
      if (found == links->rend()) return nullptr;
      idle = std::move(*found);
      links->erase(std::next(found).base());
    }
    if (idle.unfinished ? finish_answer(idle, cancel) : idle.link->still_idle()) return std::move(idle.link);
  }
}

void keep_idle(IdleLink idle) {
  auto links = idle_links.lock();
  links->push_back(std::move(idle));
  if (links->size() > max_idle_links) links->pop_front();
}

bool is_token(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return c > 32 && c < 127 && !contains("()<>@,;:\\\"/[]?={}", std::string_view(reinterpret_cast<char*>(&c), 1));
  });
}

void check_field(std::string_view name, std::string_view value) {
  // The value may be a secret, so the message names only the header.
  if (!is_token(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos) {
    throw ValueError("invalid character in the header " + quote_literal(name));
  }
}

std::string bracketed(const std::string& host) { return contains(host, ":") ? "[" + host + "]" : host; }

int default_port(const Url& url) { return url.scheme == "https" ? 443 : 80; }

/// The request's head and body, as they go on the wire.
std::string wire_request(const HttpRequest& request, const Url& url, const std::optional<Proxy>& proxy) {
  if (!is_token(request.method)) throw ValueError("invalid method " + quote_literal(request.method));
  const std::string host = bracketed(url.host) +
                           (url.port && *url.port != default_port(url) ? fmt::format(":{}", *url.port) : std::string());
  std::string target = (url.path.empty() ? "/" : url.path) + (url.query.empty() ? "" : "?" + url.query);
  const bool absolute = proxy && proxy->kind == Proxy::Kind::http && url.scheme == "http";
  if (absolute) target = url.scheme + "://" + host + target;

  Fields fields = {
      {"Host", host}, {"User-Agent", request.user_agent}, {"Accept", "*/*"}, {"Accept-Encoding", "gzip, deflate"}};
  if (absolute && !proxy->user.empty()) fields.emplace_back("Proxy-Authorization", basic_credentials(*proxy));
  // A header of the caller's replaces ours of that name, and an empty one leaves it out.
  for (const auto& [name, value] : request.headers) {
    check_field(name, value);
    if (is_one_of(to_lower(name), {"content-length", "transfer-encoding", "connection"})) continue;
    std::erase_if(fields, [&](const auto& field) { return to_lower(field.first) == to_lower(name); });
    fields.emplace_back(name, value);
  }
  Strings cookies;
  for (const auto& [name, value] : request.cookies) cookies.push_back(name + "=" + value);
  if (!cookies.empty()) {
    const std::string line = join(cookies, "; ");
    check_field("Cookie", line);
    fields.emplace_back("Cookie", line);
  }
  if (!request.body.empty() || !is_one_of(request.method, {"GET", "HEAD"})) {
    fields.emplace_back("Content-Length", std::to_string(request.body.size()));
  }
  std::string wire = request.method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields) {
    if (!value.empty()) wire += name + ": " + value + "\r\n";
  }
  wire += "\r\n";
  return wire + request.body;
}

class LeanTransfer final : public Transfer {
 public:
  LeanTransfer(const HttpRequest& request, Url url, std::optional<Proxy> proxy)
      : request_(request),
        url_(std::move(url)),
        proxy_(std::move(proxy)),
        pace_(request.cancel, request.timeout),
        wire_(wire_request(request, url_, proxy_)) {
    key_ = fmt::format("{}://{}:{} {}", url_.scheme, url_.host, port(), proxy_ ? proxy_->text : "");
    if (url_.scheme == "https") key_ += " " + env::get("REQUESTS_CA_BUNDLE", env::get("SSL_CERT_FILE"));
  }

  LeanTransfer(const LeanTransfer&) = delete;
  LeanTransfer& operator=(const LeanTransfer&) = delete;

  ~LeanTransfer() override {
    try {
      std::array<char, read_size> buffer;  // filled by the reads, so left uninitialised
      while (link_ && parser_ && parser_->is_header_done() && !parser_->is_done()) {
        const auto got = link_->read_now(buffer.data(), buffer.size());
        if (!got || *got == 0) break;
        take(buffer.data(), *got);
      }
      if (parser_ && parser_->is_done()) {
        give_back();
      } else if (std::uncaught_exceptions() == uncaught_ && link_ && parser_ && parser_->is_header_done() &&
                 parser_->keep_alive()) {
        // The reader stopped at its own end mark: the body's end may still be on its way. A stream left by an
        // error or an interruption is dropped.
        keep_idle({key_, std::move(link_), std::move(parser_), std::move(unparsed_)});
      }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the connection just closes
    }
  }

  /// Sends the request and waits for the head of the answer. A connection that the server closed while it was
  /// idle is no failure of the request's: it goes again on a new one.
  void send() {
    pace_.begin(request_.connect_timeout.value_or(request_.timeout));
    while (true) {
      link_ = take_idle(key_, request_.cancel);
      const bool reused = link_ != nullptr;
      if (!link_) link_ = connect();
      pace_.progress();
      parser_ = make_parser();
      try {
        link_->write_all(wire_, pace_);
        await_head();
        return;
      } catch (const ConnectionError&) {
        if (!reused || got_bytes_) throw;
      }
    }
  }

  const HttpHead& head() const override { return head_; }

  std::optional<std::string> read() override {
    pace_.progress();
    std::array<char, read_size> buffer;  // filled by the reads, so left uninitialised
    while (received_.empty()) {
      pace_.check_cancel();
      if (!link_ || parser_->is_done()) {
        give_back();
        return std::nullopt;
      }
      const size_t got = link_->read_some(buffer.data(), buffer.size(), pace_);
      if (got == 0) {
        end_of_stream();
        continue;
      }
      take(buffer.data(), got);
    }
    pace_.check_cancel();
    return std::exchange(received_, {});
  }

 private:
  int port() const { return url_.port.value_or(default_port(url_)); }

  std::unique_ptr<Link> connect() {
    std::unique_ptr<Link> link =
        proxy_ ? open_through(*proxy_, url_, port(), pace_) : Link::open(url_.host, port(), pace_);
    if (url_.scheme == "https") link->start_tls(url_.host, pace_);
    return link;
  }

  std::unique_ptr<AnswerParser> make_parser() const {
    auto parser = std::make_unique<AnswerParser>();
    if (request_.method == "HEAD") parser->skip(true);
    return parser;
  }

  void await_head() {
    std::array<char, read_size> buffer;  // filled by the reads, so left uninitialised
    while (!parser_->is_header_done()) {
      const size_t got = link_->read_some(buffer.data(), buffer.size(), pace_);
      if (got == 0) throw ConnectionError(got_bytes_ ? "the answer broke off" : "the server sent no response");
      got_bytes_ = true;
      take(buffer.data(), got);
    }
    head_ = parser_->head;
    const std::string encoding = to_lower(head_.header("content-encoding"));
    if (is_one_of(encoding, {"gzip", "x-gzip", "deflate"})) inflater_.emplace();
    decode();
  }

  /// Parses what arrived: the head, interim answers before it, and the body.
  void take(const char* bytes, size_t size) {
    unparsed_.append(bytes, size);
    while (!unparsed_.empty() && !parser_->is_done()) {
      beast::error_code error;
      const size_t used = parser_->put(boost::asio::buffer(unparsed_.data(), unparsed_.size()), error);
      unparsed_.erase(0, used);
      if (error == http::error::need_more) break;
      if (error) throw ConnectionError("the answer is not HTTP: " + error.message());
      if (parser_->is_header_done() && parser_->head.status >= 100 && parser_->head.status < 200) {
        parser_ = make_parser();  // an interim answer; the real one follows
        continue;
      }
      if (used == 0) break;
    }
    if (parser_->is_header_done()) decode();
  }

  void decode() {
    if (head_.status == 0) return;  // the head is still being read
    std::string bytes = std::exchange(parser_->body, {});
    received_ += inflater_ ? inflater_->feed(bytes) : bytes;
  }

  void end_of_stream() {
    beast::error_code error;
    parser_->put_eof(error);
    if (error) throw ConnectionError("the connection was closed before the answer ended");
    link_.reset();  // the answer ran to the close, which leaves nothing to reuse
  }

  /// Keeps the connection for the next request once this answer has ended cleanly.
  void give_back() {
    if (!link_ || !parser_ || !parser_->is_done() || !parser_->keep_alive() || !unparsed_.empty()) return;
    keep_idle({.key = key_, .link = std::move(link_)});
  }

  const HttpRequest& request_;
  const Url url_;
  const std::optional<Proxy> proxy_;
  Pace pace_;
  const std::string wire_;
  std::string key_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<AnswerParser> parser_;
  std::string unparsed_;
  bool got_bytes_ = false;
  HttpHead head_;
  std::optional<Inflater> inflater_;
  std::string received_;
  const int uncaught_ = std::uncaught_exceptions();
};

}  // namespace

std::unique_ptr<Transfer> send_lean(const HttpRequest& request) {
  if (!request.body_file.empty() || request.address_allowed) return nullptr;
  const auto url = Url::parse(request.url);
  if (!url || !url->is_http() || url->host.empty()) throw ValueError("not an http(s) URL");
  std::optional<Proxy> proxy;
  try {
    proxy = proxy_for(*url, request);
  } catch (const ValueError&) {
    return nullptr;  // libcurl speaks more kinds of proxy
  }
  auto transfer = std::make_unique<LeanTransfer>(request, *url, std::move(proxy));
  transfer->send();
  return transfer;
}

}  // namespace qorvane::net::detail
