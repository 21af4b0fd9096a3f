// Module signing with the C library of the TLS toolkit (host code).
#include "module_sign.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "kernel_records.h"

namespace module_sign {

namespace {

// Takes the oldest queued error, the one nearest the cause, then clears the queue so that a later
// message can't pick up leftovers. With an empty queue the text is just what.
std::string crypto_error(const char *what) {
  std::string s = what;
  unsigned long e = ERR_get_error();
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  ERR_clear_error();
  return s;
}

// The free function is a template argument, so the deleter holds no state and the smart pointers
// need no deleter passed in.
template <typename T, void (*F)(T *)>
struct Deleter {
  void operator()(T *p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

// sizeof counts the closing NUL, which must not reach the image.
constexpr size_t kTrailerLen = sizeof(MODULE_SIG_STRING) - 1;

}  // namespace

// Owns both objects. Either may still be null when load gives up halfway, and both free functions
// accept null.
struct Signer::Keys {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  ~Keys() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// Defined here because destroying keys_ needs the complete Keys type, which the header only
// declares.
Signer::~Signer() = default;

std::unique_ptr<Signer> Signer::load(const std::string &key_file, const std::string &cert_file,
                                     std::string *why) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<Signer> s(new Signer);
  s->keys_ = std::make_unique<Keys>();
  BioPtr kb(BIO_new_file(key_file.c_str(), "r"));
  // An unopened file leaves the key null, so the one check below covers both a missing file and
  // bad PEM.
  if (kb)
    s->keys_->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!s->keys_->key) {
    *why = crypto_error(("cannot read a private key from " + key_file).c_str());
    return nullptr;
  }
  BioPtr cb(BIO_new_file(cert_file.c_str(), "r"));
  if (cb)
    s->keys_->cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!s->keys_->cert) {
    *why = crypto_error(("cannot read a certificate from " + cert_file).c_str());
    return nullptr;
  }
  // Catches a mismatched pair at load time, before a signature could name a certificate that
  // cannot verify it.
  if (X509_check_private_key(s->keys_->cert, s->keys_->key) != 1) {
    *why = crypto_error("the certificate does not match the private key");
    return nullptr;
  }
  return s;
}

std::vector<uint8_t> Signer::sign(std::span<const uint8_t> content, std::string *why) const {
  BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_PARTIAL keeps the structure open until CMS_final digests the content; CMS_BINARY stops
  // line-ending translation, and CMS_NOATTR signs the content digest directly, without signed
  // attributes.
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOCERTS | CMS_NOATTR | CMS_NOSMIMECAP | CMS_PARTIAL;
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms || !CMS_add1_signer(cms.get(), keys_->cert, keys_->key, EVP_sha256(), flags) ||
      CMS_final(cms.get(), in.get(), nullptr, flags) != 1) {
    *why = crypto_error("signing failed");
    return {};
  }
  unsigned char *der = nullptr;
  // Given a null der, the encoder allocates the buffer itself, hence the OPENSSL_free after
  // copying.
  int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) {
    *why = crypto_error("encoding the signature failed");
    return {};
  }
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

bool Signer::append_signature(std::vector<uint8_t> &image, std::string *why) const {
  // Signed before anything is appended, so the signature covers the image as passed in, and a
  // failure leaves image untouched.
  std::vector<uint8_t> sig = sign(image, why);
  if (sig.empty())
    return false;
  module_signature ms{};
  ms.id_type = PKEY_ID_PKCS7;
  const uint32_t n = static_cast<uint32_t>(sig.size());
  // The length is stored big-endian: on a little-endian host 0x180 becomes the bytes 00 00 01 80.
  ms.sig_len = __builtin_bswap32(n);
  image.insert(image.end(), sig.begin(), sig.end());
  const auto *p = reinterpret_cast<const uint8_t *>(&ms);
  image.insert(image.end(), p, p + sizeof ms);
  image.insert(image.end(), MODULE_SIG_STRING, MODULE_SIG_STRING + kTrailerLen);
  return true;
}

}  // namespace module_sign
