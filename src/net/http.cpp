/*
 * Sends a request and lets the caller pull the response at its own pace. HttpStream tries the lean
 * client if asked and falls back to CurlTransfer when that returns nothing. CurlTransfer has no
 * thread of its own: await_head and read both go through run_until, which alternates step and wait
 * until libcurl's callbacks have filled the head or the received bytes. Between those calls the
 * transfer stands still.
 */
#include "net/http.hpp"

#include <array>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "net/curl_handles.hpp"
#include "net/transfer.hpp"

namespace qorvane::net {

namespace {

using detail::curl;

/// Drives one request through libcurl on the calling thread, waiting on its sockets and its cancel event together.
class CurlTransfer final : public detail::Transfer {
 public:
  // libcurl keeps `this` and the error buffer's address, so the object must not move. Adding the
  // handle sends nothing yet; the first step does.
  explicit CurlTransfer(const HttpRequest& request) : request_(request), easy_(request) {
    easy_.set(CURLOPT_ERRORBUFFER, error_text_.data());
    easy_.set(CURLOPT_HEADERFUNCTION, &on_header);
    easy_.set(CURLOPT_HEADERDATA, this);
    easy_.set(CURLOPT_WRITEFUNCTION, &on_body);
    easy_.set(CURLOPT_WRITEDATA, this);
    easy_.set(CURLOPT_PREREQFUNCTION, &on_connected);
    easy_.set(CURLOPT_PREREQDATA, this);
    curl().multi_add_handle(multi_.get(), easy_.get());
  }

  ~CurlTransfer() override {
    // A reader that stopped at its own end mark leaves the body's end unread; taking it saves the connection.
    if (head_complete_ && !result_) step();
    curl().multi_remove_handle(multi_.get(), easy_.get());
  }

  const HttpHead& head() const override { return head_; }

  // Until the connection stands, the limit is connect_timeout; on_connected then switches to
  // timeout. With 5 s and 30 s, an unreachable server fails after 5 s, while a connected one may
  // stay silent for 30 s.
  void await_head() {
    silence_ = Deadline(request_.connect_timeout.value_or(request_.timeout));
    if (!run_until([this] { return head_complete_; })) throw ConnectionError("the server sent no response");
  }

  std::optional<std::string> read() override {
    // The time that the caller spent between two reads is not the server's silence.
    note_progress();
    if (!run_until([this] { return !received_.empty(); })) return std::nullopt;
    return std::exchange(received_, {});
  }

 private:
  static size_t on_header(char* data, size_t, size_t size, void* self) {
    static_cast<CurlTransfer*>(self)->take_header_line(trim({data, size}, " \t\r\n"));
    // Any other count would make libcurl abort the transfer.
    return size;
  }

  static size_t on_body(char* data, size_t, size_t size, void* self) {
    static_cast<CurlTransfer*>(self)->received_.append(data, size);
    return size;
  }

  static int on_connected(void* self, char*, char*, int, int) {
    static_cast<CurlTransfer*>(self)->note_progress();
    return CURL_PREREQFUNC_OK;
  }

  void note_progress() { silence_ = Deadline(request_.timeout); }

  void take_header_line(const std::string& line) {
    note_progress();
    if (head_complete_) return;  // a trailer
    if (line.starts_with("HTTP/")) {
      head_ = {};  // whatever came before was an interim response
    } else if (!line.empty()) {
      // Names are lowered because HttpHead::header compares them exactly.
      const auto [name, value] = split_once(line, ":");
      head_.headers.emplace_back(to_lower(name), trim(value));
    } else {
      long status = 0;
      curl().easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
      head_.status = static_cast<int>(status);
      // A blank line after a 103 leaves the head incomplete, and the next status line clears it; a
      // blank line after a 200 or a 404 completes it.
      head_complete_ = status >= 200;
    }
  }

  /// False when the transfer ended well without becoming ready.
  template <class Ready>
  bool run_until(Ready ready) {
    while (true) {
      // Cancellation is checked before each round, even when data is ready. Readiness is then
      // tested before the result, so bytes that arrived along with a failure are handed out first
      // and the next call throws. The result stays set, so a read after the end gives no value
      // again.
      if (request_.cancel && request_.cancel->is_set()) throw Interrupted{};
      if (!ready() && !result_) step();
      if (ready()) return true;
      if (result_ == CURLE_OK) return false;
      if (result_) fail(*result_);
      if (silence_.expired()) throw TimeoutError("the request timed out");
      wait();
    }
  }

  void step() {
    int count = 0;
    if (curl().multi_perform(multi_.get(), &count) != CURLM_OK) result_ = CURLE_RECV_ERROR;
    while (const CURLMsg* message = curl().multi_info_read(multi_.get(), &count)) {
      if (message->msg == CURLMSG_DONE) result_ = message->data.result;
    }
    // Sent bytes count as progress too, or a long upload would time out while the server waits for
    // its end.
    curl_off_t sent = 0;
    curl().easy_getinfo(easy_.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
    if (std::exchange(sent_, sent) != sent) note_progress();
  }

  void wait() {
    // Without a cancel event the count passed below is 0, and the descriptor -1 is never looked
    // at.
    curl_waitfd cancel{.fd = request_.cancel ? request_.cancel->fd() : -1, .events = CURL_WAIT_POLLIN};
    curl().multi_poll(multi_.get(), &cancel, request_.cancel ? 1 : 0, silence_.poll_millis(), nullptr);
  }

  [[noreturn]] void fail(CURLcode code) const {
    const std::string reason = or_default(error_text_.data(), curl().easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(reason);
    throw ConnectionError(reason);
  }

  const HttpRequest& request_;
  // Declared before easy_ and so destroyed after it, since libcurl may write here as long as the
  // handle lives.
  std::array<char, CURL_ERROR_SIZE> error_text_{};
  detail::PooledMulti multi_;
  detail::EasyHandle easy_;
  HttpHead head_;
  bool head_complete_ = false;
  std::string received_;
  curl_off_t sent_ = 0;
  Deadline silence_;
  // Empty while the transfer runs; once set, run_until steps no more.
  std::optional<CURLcode> result_;
};

}  // namespace

std::unique_ptr<detail::Transfer> detail::send_broad(const HttpRequest& request) {
  auto transfer = std::make_unique<CurlTransfer>(request);
  transfer->await_head();
  return transfer;
}

// Of repeated headers, such as several set-cookie lines, this gives the first; the others are
// found only in `headers`.
std::string HttpHead::header(std::string_view name) const {
  const auto found = std::ranges::find(headers, name, &Fields::value_type::first);
  return found == headers.end() ? "" : found->second;
}

HttpStream::HttpStream(const HttpRequest& request) {
  // Only an empty result leads to the broad client; an exception from the lean one goes to the
  // caller without a second try.
  if (request.client == HttpClient::lean) transfer_ = detail::send_lean(request);
  if (!transfer_) transfer_ = detail::send_broad(request);
}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpHead& HttpStream::head() const { return transfer_->head(); }

std::optional<std::string> HttpStream::read() { return transfer_->read(); }

std::string HttpStream::read_all(size_t limit) {
  std::string body;
  while (body.size() < limit) {
    const auto bytes = read();
    if (!bytes) break;
    // With a limit of 10 and 8 bytes held, a piece of 5 adds 2; its other 3 are dropped, and a
    // later read does not return them.
    body.append(*bytes, 0, limit - body.size());
  }
  return body;
}

void warm_up_tls() {
  run_in_background("load-tls", [] { detail::load_tls(); });
}

HttpResponse fetch(const HttpRequest& request) {
  HttpStream stream(request);
  return {stream.head(), stream.read_all()};
}

}  // namespace qorvane::net
