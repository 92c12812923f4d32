// The functions of libssl, and the few of libcrypto beside them, that the lean HTTP client calls. A run whose
// requests are all plain HTTP never maps either library.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/lazy_library.hpp"

namespace {

// The `.3` in both names is the ABI number of OpenSSL 3. The signatures below have to agree with
// the included headers, so the headers and this number belong to one major release; the compiler
// cannot notice a mismatch, since the names are plain strings.
qorvane::LazyLibrary libssl("libssl.so.3");
// libssl.so.3 itself depends on libcrypto.so.3. Naming the same library here keeps one copy in the
// process, and with it one error queue: what libssl records is what `ERR_get_error` reads back.
qorvane::LazyLibrary libcrypto_for_tls("libcrypto.so.3");

}  // namespace

// An entry gives the library, the return type, the name, the typed parameters and the bare
// arguments in the same order. The library must be the one that exports the name: the `X509_` and
// `ERR_` functions are in libcrypto. Code that uses OpenSSL macros such as
// `SSL_set_tlsext_host_name` reaches the two `_ctrl` entries without naming them.
QORVANE_FORWARD(libssl, const SSL_METHOD*, TLS_client_method, (), ())
QORVANE_FORWARD(libssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))
QORVANE_FORWARD(libssl, void, SSL_CTX_free, (SSL_CTX * context), (context))
QORVANE_FORWARD(libssl, long, SSL_CTX_ctrl, (SSL_CTX * context, int command, long value, void* data),
                (context, command, value, data))
QORVANE_FORWARD(libssl, uint64_t, SSL_CTX_set_options, (SSL_CTX * context, uint64_t options), (context, options))
QORVANE_FORWARD(libssl, void, SSL_CTX_set_verify, (SSL_CTX * context, int mode, SSL_verify_cb callback),
                (context, mode, callback))
QORVANE_FORWARD(libssl, int, SSL_CTX_load_verify_locations, (SSL_CTX * context, const char* file, const char* path),
                (context, file, path))
QORVANE_FORWARD(libssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * context), (context))
QORVANE_FORWARD(libssl, SSL*, SSL_new, (SSL_CTX * context), (context))
QORVANE_FORWARD(libssl, void, SSL_free, (SSL * ssl), (ssl))
QORVANE_FORWARD(libssl, int, SSL_set_fd, (SSL * ssl, int fd), (ssl, fd))
QORVANE_FORWARD(libssl, long, SSL_ctrl, (SSL * ssl, int command, long value, void* data), (ssl, command, value, data))
QORVANE_FORWARD(libssl, int, SSL_set1_host, (SSL * ssl, const char* host), (ssl, host))
QORVANE_FORWARD(libssl, X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl))
QORVANE_FORWARD(libssl, int, SSL_connect, (SSL * ssl), (ssl))
QORVANE_FORWARD(libssl, int, SSL_read, (SSL * ssl, void* buffer, int size), (ssl, buffer, size))
QORVANE_FORWARD(libssl, int, SSL_write, (SSL * ssl, const void* buffer, int size), (ssl, buffer, size))
QORVANE_FORWARD(libssl, int, SSL_get_error, (const SSL* ssl, int status), (ssl, status))
QORVANE_FORWARD(libssl, long, SSL_get_verify_result, (const SSL* ssl), (ssl))
QORVANE_FORWARD(libcrypto_for_tls, int, X509_VERIFY_PARAM_set1_ip_asc,
                (X509_VERIFY_PARAM * parameters, const char* address), (parameters, address))
QORVANE_FORWARD(libcrypto_for_tls, const char*, X509_verify_cert_error_string, (long code), (code))
QORVANE_FORWARD(libcrypto_for_tls, unsigned long, ERR_get_error, (), ())
QORVANE_FORWARD(libcrypto_for_tls, void, ERR_error_string_n, (unsigned long code, char* text, size_t size),
                (code, text, size))
QORVANE_FORWARD(libcrypto_for_tls, void, ERR_clear_error, (), ())
