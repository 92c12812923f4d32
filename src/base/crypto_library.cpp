// The functions of libcrypto that the vault, release signatures, terminal links and the password prompt call.
// Digests are our own (base/hash.hpp), so a run that uses none of those never maps the library, and one that
// sends a request loads it with libcurl, off the path to the first request.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/lazy_library.hpp"

namespace {

// One handle for all the forwarders below. The 3 in the file name is the ABI version, so the
// headers used for the build must come from the same major version of OpenSSL. The handle is
// private to this source file; callers include the OpenSSL headers and use the ordinary names,
// without seeing that a call passes through here. A further libcrypto function needs its own line
// below to be loaded in the same way.
qorvane::LazyLibrary libcrypto("libcrypto.so.3");

}  // namespace

// The last list of each line repeats the parameter names in call order. Take care there: in
// EVP_PBE_scrypt the values n, r, p and max_memory share one type, so swapping two of them would
// still compile and derive a different key. Contexts and keys come in pairs of new and free, and
// both halves are forwarded so that the library that allocated an object also releases it. With
// GCM, EVP_DecryptFinal_ex is the call that checks the tag, so decrypted bytes count only after it
// succeeds. CRYPTO_memcmp returns 0 for equal input and, unlike memcmp, gives no order.
QORVANE_FORWARD(libcrypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (), ())
QORVANE_FORWARD(libcrypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * context), (context))
QORVANE_FORWARD(libcrypto, int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * context, int type, int argument, void* data),
                (context, type, argument, data))
QORVANE_FORWARD(libcrypto, const EVP_CIPHER*, EVP_aes_256_gcm, (), ())
QORVANE_FORWARD(libcrypto, int, EVP_EncryptInit_ex,
                (EVP_CIPHER_CTX * context, const EVP_CIPHER* cipher, ENGINE* engine, const unsigned char* key,
                 const unsigned char* iv),
                (context, cipher, engine, key, iv))
QORVANE_FORWARD(libcrypto, int, EVP_EncryptUpdate,
                (EVP_CIPHER_CTX * context, unsigned char* out, int* written, const unsigned char* in, int length),
                (context, out, written, in, length))
QORVANE_FORWARD(libcrypto, int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * context, unsigned char* out, int* written),
                (context, out, written))
QORVANE_FORWARD(libcrypto, int, EVP_DecryptInit_ex,
                (EVP_CIPHER_CTX * context, const EVP_CIPHER* cipher, ENGINE* engine, const unsigned char* key,
                 const unsigned char* iv),
                (context, cipher, engine, key, iv))
QORVANE_FORWARD(libcrypto, int, EVP_DecryptUpdate,
                (EVP_CIPHER_CTX * context, unsigned char* out, int* written, const unsigned char* in, int length),
                (context, out, written, in, length))
QORVANE_FORWARD(libcrypto, int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * context, unsigned char* out, int* written),
                (context, out, written))
QORVANE_FORWARD(libcrypto, int, EVP_PBE_scrypt,
                (const char* password, size_t password_length, const unsigned char* salt, size_t salt_length,
                 uint64_t n, uint64_t r, uint64_t p, uint64_t max_memory, unsigned char* key, size_t key_length),
                (password, password_length, salt, salt_length, n, r, p, max_memory, key, key_length))
QORVANE_FORWARD(libcrypto, const EVP_MD*, EVP_sha256, (), ())
QORVANE_FORWARD(libcrypto, int, EVP_Digest,
                (const void* data, size_t count, unsigned char* digest, unsigned int* size, const EVP_MD* type,
                 ENGINE* engine),
                (data, count, digest, size, type, engine))
QORVANE_FORWARD(libcrypto, EVP_MD_CTX*, EVP_MD_CTX_new, (), ())
QORVANE_FORWARD(libcrypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * context), (context))
QORVANE_FORWARD(libcrypto, EVP_PKEY*, EVP_PKEY_new_raw_public_key,
                (int type, ENGINE* engine, const unsigned char* key, size_t length), (type, engine, key, length))
QORVANE_FORWARD(libcrypto, void, EVP_PKEY_free, (EVP_PKEY * key), (key))
QORVANE_FORWARD(libcrypto, int, EVP_DigestVerifyInit,
                (EVP_MD_CTX * context, EVP_PKEY_CTX** key_context, const EVP_MD* type, ENGINE* engine, EVP_PKEY* key),
                (context, key_context, type, engine, key))
QORVANE_FORWARD(libcrypto, int, EVP_DigestVerify,
                (EVP_MD_CTX * context, const unsigned char* signature, size_t signature_length,
                 const unsigned char* data, size_t data_length),
                (context, signature, signature_length, data, data_length))
QORVANE_FORWARD(libcrypto, unsigned char*, EVP_Q_mac,
                (OSSL_LIB_CTX * library, const char* name, const char* properties, const char* digest,
                 const OSSL_PARAM* parameters, const void* key, size_t key_length, const unsigned char* data,
                 size_t data_length, unsigned char* out, size_t out_size, size_t* written),
                (library, name, properties, digest, parameters, key, key_length, data, data_length, out, out_size,
                 written))
QORVANE_FORWARD(libcrypto, int, CRYPTO_memcmp, (const void* a, const void* b, size_t length), (a, b, length))
QORVANE_FORWARD(libcrypto, void, OPENSSL_cleanse, (void* data, size_t length), (data, length))
