#include <openssl/evp.h>

#include "../package/zip_fixture.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "extensions/release/meter.hpp"
#include "extensions/release/tarball.hpp"
#include "extensions/release/verify.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qorvane::extensions {
namespace {

using test::error_of;

/// A fresh key pair: the raw public key, and a function that signs.
struct Signer {
  Signer() {
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key);
    size_t size = 32;
    public_key.resize(size);
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_key.data()), &size);
  }
  ~Signer() {
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(context);
  }
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string signature(64, '\0');
    size_t size = 64;
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return signature;
  }

  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  std::string public_key;
};

std::string raw_digest(std::string_view data) {
  std::string digest(32, '\0');
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr, EVP_sha256(), nullptr);
  return digest;
}

TEST(Release, ChecksumListsAreReadStrictly) {
  const std::string digest(64, 'A');
  const auto sums = parse_checksums(digest + " *qorvane-cli_linux_amd64.tar.gz\n\n" + std::string(64, 'b') + "  x\n");
  EXPECT_EQ(sums.at("qorvane-cli_linux_amd64.tar.gz"), std::string(64, 'a'));
  EXPECT_EQ(sums.at("x"), std::string(64, 'b'));
  EXPECT_EQ(error_of([] { parse_checksums("lonely\n"); }), "SHA256SUMS.txt contains a malformed line");
  EXPECT_EQ(error_of([] { parse_checksums(std::string(63, 'a') + " x"); }), "SHA256SUMS.txt contains an invalid entry");
  EXPECT_EQ(error_of([] { parse_checksums("\xff"); }), "SHA256SUMS.txt is not valid UTF-8");
  EXPECT_EQ(error_of([] { verify_sha256("data", "", "Asset"); }), "Asset checksum verification failed.");
  EXPECT_EQ(error_of([] { verify_sha256("data", to_upper(sha256_hex("data")), "Asset"); }), "");
}

TEST(Release, SignaturesCoverTheDigestUnderTheReleaseKey) {
  const Signer signer;
  const std::string package = "package bytes";
  const std::string good = base64_encode(signer.sign(raw_digest(package)));
  const std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + signer.public_key;
  EXPECT_EQ(error_of([&] { verify_ed25519(package, good, der, "Enterprise release"); }), "");
  EXPECT_EQ(error_of([&] { verify_ed25519(package, good, signer.public_key, "Enterprise release"); }), "");
  std::string url_safe = good;
  std::ranges::replace(url_safe, '+', '-');
  std::ranges::replace(url_safe, '/', '_');
  for (const std::string& signature : {base64_encode(signer.sign(package)), good.substr(0, good.size() - 1),
                                       url_safe == good ? good + "-" : url_safe, std::string("")}) {
    EXPECT_EQ(error_of([&] { verify_ed25519(package, signature, der, "Enterprise release"); }),
              "Enterprise release signature verification failed.");
  }
  EXPECT_EQ(error_of([&] { verify_ed25519("other", good, der, "X"); }), "X signature verification failed.");
  // A key whose y is p itself: a non-canonical encoding.
  std::string not_canonical(32, '\xff');
  not_canonical[0] = '\xed';
  not_canonical[31] = '\x7f';
  EXPECT_FALSE(ed25519_verify(not_canonical, "m", signer.sign("m")));
  EXPECT_TRUE(ed25519_verify(signer.public_key, "m", signer.sign("m")));
}

TEST(Release, BothBase64AlphabetsAreStrict) {
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aGk"), std::nullopt);
  EXPECT_EQ(base64_decode("aGk", true), "hi");
  EXPECT_EQ(base64_decode("-_8=", false), std::nullopt);
  EXPECT_EQ(base64_decode("-_8", true), "\xfb\xff");
  EXPECT_EQ(base64_decode("aGl=", false), std::nullopt);  // stray bits
}

TEST(Release, TarballsStayInsideAndKeepTheExecuteBit) {
  const Path target = test::sandbox() / "out";
  extract_tarball(test::make_zip({{.name = "./a/./b", .content = "1"},
                                  {.name = "install.sh", .content = "#!/bin/sh\n", .perm = 0755},
                                  {.name = "link", .type = AE_IFLNK, .link_target = "/etc/passwd"}},
                                 true),
                  target);
  EXPECT_EQ(read_bytes(target / "a/./b"), "1");
  EXPECT_EQ(fs::status(target / "install.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(entry_exists(target / "link"));
  for (const std::string name : {"../x", "/etc/x", "a..b"}) {
    EXPECT_EQ(error_of([&] { extract_tarball(test::make_zip({{.name = name, .content = "x"}}, true), target); }),
              "Unsafe archive path: " + name);
  }
}

TEST(Release, TheMeterFormatsAndFitsItsRow) {
  EXPECT_EQ(format_size(0), "0 B");
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(1024), "1.0 KB");
  EXPECT_EQ(format_size(1.5 * 1024 * 1024), "1.5 MB");
  EXPECT_EQ(format_pair(512, 2048), "0.5/2.0 KB");
  EXPECT_EQ(format_time(65), "01:05");
  EXPECT_EQ(format_time(1e9), "5999:59");
  DownloadMeter meter("release\tnotes\n.zip", 1000);
  EXPECT_EQ(meter.label, "releasenotes.zip");
  meter.done = 999;
  const std::string wide = to_escaped(meter.row(120), false);
  EXPECT_TRUE(contains(wide, " 99%")) << wide;
  const std::string narrow = to_escaped(meter.row(30), false);
  EXPECT_TRUE(contains(narrow, "99%") && !contains(narrow, "/s")) << narrow;
  meter.end = DownloadMeter::End::cancelled;
  EXPECT_TRUE(to_escaped(meter.row(80), false).starts_with("  ○ Cancelled"));
  meter.end = DownloadMeter::End::finished;
  EXPECT_TRUE(to_escaped(meter.row(80), false).starts_with("  ✓ 100%"));
}

}  // namespace
}  // namespace qorvane::extensions
