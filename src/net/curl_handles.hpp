#pragma once

#include <memory>

#include "base/fd.hpp"
#include "net/curl_library.hpp"
#include "net/http.hpp"

/// The libcurl objects behind one request. Private to the HTTP client.
namespace qorvane::net::detail {

/// A multi handle, and with it a cache of open connections, on loan to one transfer at a time.
class PooledMulti {
 public:
  PooledMulti();
  PooledMulti(const PooledMulti&) = delete;
  PooledMulti& operator=(const PooledMulti&) = delete;
  ~PooledMulti();

  CURLM* get() const { return handle_; }

 private:
  CURLM* handle_ = nullptr;
};

/// An easy handle set up for a request, whose body it refers to. Throws ValueError.
class EasyHandle {
 public:
  explicit EasyHandle(const HttpRequest& request);

  CURL* get() const { return handle_.get(); }
  template <class Value>
  void set(CURLoption option, Value value) {
    curl().easy_setopt(get(), option, value);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  /// Whether a socket to that address may be opened: always through a proxy, which does the resolving.
  bool may_connect(const sockaddr& address) const {
    return proxied_ || !request_.address_allowed || request_.address_allowed(address);
  }

 private:
  void set_headers(const HttpRequest& request);
  void set_proxy(std::string_view scheme, const std::optional<std::string>& chosen);
  void set_authorities();
  void set_body(const HttpRequest& request);
  static size_t read_body(char* buffer, size_t size, size_t count, void* data);
  static int seek_body(void* data, curl_off_t offset, int origin);

  const HttpRequest& request_;
  Fd body_file_;
  bool proxied_ = false;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_{nullptr, curl().slist_free_all};
  std::unique_ptr<CURL, void (*)(CURL*)> handle_{nullptr, curl().easy_cleanup};
};

}  // namespace qorvane::net::detail
