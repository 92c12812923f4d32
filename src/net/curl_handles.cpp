/*
 * Prepares the libcurl handles for one request. Multi handles come from a shared pool, so that
 * open connections outlast a single transfer. The constructor of EasyHandle does the whole setup:
 * it checks the URL, then sets the method, body, headers, proxy and certificate authorities.
 * During the transfer libcurl calls back into static functions with the EasyHandle as their data,
 * so that object and its request must stay alive and in place until the transfer has ended.
 */
#include "net/curl_handles.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/locked.hpp"
#include "base/sole_fd.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace qorvane::net::detail {
namespace {

// Limits the handles at rest, not those in use. When eight are idle, the next one returned is
// destroyed together with its cached connections.
constexpr size_t max_idle_handles = 8;
constexpr const char* hashed_authorities = "/etc/ssl/certs";

// Shared by all threads and reached only under its lock.
Locked<std::vector<CURLM*>> idle_handles;

/// A socket must not survive the `exec` of a restart, nor be held by a child forked without one.
curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
  // The check sees the resolved address that is about to be used, not the host name. A refusal
  // makes this connection attempt fail.
  if (!static_cast<const EasyHandle*>(data)->may_connect(address->addr)) return CURL_SOCKET_BAD;
  return open_sole_socket(
      [address] { return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol); });
}

// The lower-case name wins: https_proxy is looked up before HTTPS_PROXY.
std::string proxy_variable(const std::string& name) { return env::get(name, env::get(to_upper(name))); }

}  // namespace

PooledMulti::PooledMulti() {
  // The handle returned last is lent first. The lock ends with this statement, so a new handle is
  // created without holding it.
  if (auto idle = idle_handles.lock(); !idle->empty()) {
    handle_ = idle->back();
    idle->pop_back();
    return;
  }
  handle_ = curl().multi_init();
  if (!handle_) throw std::bad_alloc();
}

PooledMulti::~PooledMulti() {
  // The next borrower gets the handle as it is, so the transfer must have removed its easy handle
  // by now.
  if (auto idle = idle_handles.lock(); idle->size() < max_idle_handles) {
    idle->push_back(handle_);
    return;
  }
  curl().multi_cleanup(handle_);
}

EasyHandle::EasyHandle(const HttpRequest& request) : request_(request) {
  const auto url = Url::parse(request.url);
  // Checked before any handle exists, so other schemes never reach libcurl.
  if (!url || !url->is_http()) throw ValueError("not an http(s) URL");
  handle_.reset(curl().easy_init());
  if (!handle_) throw std::bad_alloc();

  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_QUICK_EXIT, 1L);  // a cancelled request does not wait for its name lookup
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // GET is libcurl's default and needs no option. Any other method but HEAD sends a body, even an
  // empty one; a body given with GET or HEAD is not sent.
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    set_body(request);
  }
  set_headers(request);
  set_proxy(url->scheme, request.proxy);
  set_authorities();
}

void EasyHandle::set_body(const HttpRequest& request) {
  // libcurl keeps a pointer to these bytes and does not copy them, so the request must outlive the
  // transfer. The explicit size lets the body hold zero bytes.
  if (request.body_file.empty()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    return;
  }
  body_file_ = Fd(::open(request.body_file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status{};
  // The size is taken from the open descriptor, so it belongs to the very file that is read. If
  // the open failed, fstat is skipped and errno is still that of the open.
  if (!body_file_ || ::fstat(body_file_.get(), &status) != 0) throw OsError(errno, request.body_file);
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(status.st_size));
  set(CURLOPT_READFUNCTION, &read_body);
  set(CURLOPT_READDATA, this);
  // A request sent again on a fresh connection starts the file over.
  set(CURLOPT_SEEKFUNCTION, &seek_body);
  set(CURLOPT_SEEKDATA, this);
}

int EasyHandle::seek_body(void* data, curl_off_t offset, int origin) {
  const int fd = static_cast<EasyHandle*>(data)->body_file_.get();
  return ::lseek(fd, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

size_t EasyHandle::read_body(char* buffer, size_t size, size_t count, void* data) {
  const int fd = static_cast<EasyHandle*>(data)->body_file_.get();
  while (true) {
    const ssize_t got = ::read(fd, buffer, size * count);
    // Zero marks the end of the file and ends the body. An interrupted read is repeated; any other
    // error aborts the transfer instead of passing for an early end.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

void EasyHandle::set_headers(const HttpRequest& request) {
  const auto add = [this](const std::string& name, const std::string& value) {
    // Name and value are checked together, since a line break in either would start another
    // header. The explicit length of 3 keeps the zero byte in the searched set.
    const std::string line = name + ": " + value;
    // The value may be a secret, so the message names only the header.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != line.npos) {
      throw ValueError("invalid character in the header " + quote_literal(name));
    }
    // The list is released first because slist_append extends it and returns its head; reset must
    // not free what was just extended. The text is copied, so the local line may go.
    headers_.reset(curl().slist_append(headers_.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.headers) add(name, value);
  Strings cookies;
  for (const auto& [name, value] : request.cookies) cookies.push_back(name + "=" + value);
  // All cookies share one header: a=1 and b=2 become "Cookie: a=1; b=2".
  if (!cookies.empty()) add("Cookie", join(cookies, "; "));
  // A header with nothing after its colon tells libcurl to leave it out.
  add("Expect", "");  // saves the round trip before a large body
  set(CURLOPT_HTTPHEADER, headers_.get());
  set(CURLOPT_USERAGENT, request.user_agent.empty() ? nullptr : request.user_agent.c_str());
}

// Both options are always set, so that the library never reads the environment behind its lock's back.
void EasyHandle::set_proxy(std::string_view scheme, const std::optional<std::string>& chosen) {
  // An empty choice means a direct connection whatever the environment says; only an absent one
  // consults the environment. The empty exclusion list makes a chosen proxy hold for every host.
  if (chosen) {
    proxied_ = !chosen->empty();
    set(CURLOPT_PROXY, chosen->c_str());
    set(CURLOPT_NOPROXY, "");
    return;
  }
  // For the scheme https this tries https_proxy, HTTPS_PROXY and then all_proxy in both spellings.
  // libcurl copies the strings it is given, so the temporaries may go.
  const std::string proxy = or_default(proxy_variable(std::string(scheme) + "_proxy"), proxy_variable("all_proxy"));
  proxied_ = !proxy.empty();
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, proxy_variable("no_proxy").c_str());
}

void EasyHandle::set_authorities() {
  // A bundle named in the environment wins over the system's directory, and REQUESTS_CA_BUNDLE
  // over SSL_CERT_FILE.
  const std::string bundle = env::get("REQUESTS_CA_BUNDLE", env::get("SSL_CERT_FILE"));
  if (!bundle.empty()) {
    set(CURLOPT_CAINFO, bundle.c_str());
    return;
  }
  // A hashed directory is read one certificate at a time; the default bundle is parsed whole.
  static const bool hashed =
      std::ranges::any_of(list_dir(hashed_authorities), [](const Path& entry) { return entry.extension() == ".0"; });
  // The directory is scanned once per process. Without hashed entries libcurl keeps its built-in
  // default.
  if (!hashed) return;
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, hashed_authorities);
}

}  // namespace qorvane::net::detail
