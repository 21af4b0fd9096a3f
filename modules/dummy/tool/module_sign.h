// Module signing: a detached PKCS#7 signature (SHA-256, RSA, no certificates,
// signer named by issuer and serial) appended with its module_signature
// descriptor and trailer. Host code of the module tooling, also used by tests
// to re-sign altered copies of a module.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace module_sign {

class Signer {
 public:
  // key_file holds the private key; cert_file the certificate (both PEM,
  // possibly the same file).
  static std::unique_ptr<Signer> load(const std::string &key_file, const std::string &cert_file,
                                      std::string *why);
  ~Signer();

  // The DER signature of content, or empty on failure.
  std::vector<uint8_t> sign(std::span<const uint8_t> content, std::string *why) const;
  // Appends signature, descriptor and trailer to image.
  bool append_signature(std::vector<uint8_t> &image, std::string *why) const;

 private:
  Signer() = default;
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace module_sign
