// The harness's module loader: verifies the appended signature against a
// trusted certificate, reads the ELF with bounds checks, checks the version
// magic and every symbol version, lays the sections out below 2 GiB, applies
// x86-64 relocations, patches static calls, sets parameters from the load
// arguments, runs init_module, discards .init sections, and runs
// cleanup_module on unload. Any bad input gets a negative error number and
// a message, never a crash. Host code (tests only).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel.h"

namespace kernel {

struct ModuleRegion {
  u8 *base = nullptr;
  size_t size = 0;
};

class LoadedModule {
 public:
  std::string name;
  module *record = nullptr;  // in the module's own memory
  ModuleRegion core, init;   // init is empty once discarded
  std::string args;

  // Address of a symbol or section the module defines; 0 when there is
  // none or it was discarded with the .init sections.
  u64 symbol(std::string_view name) const;
  u64 section(std::string_view name) const;

 private:
  friend class ModuleLoader;
  struct Place {
    u64 address;
    bool in_init;
  };
  std::map<std::string, Place, std::less<>> symbols_, sections_;
};

struct LoadOptions {
  bool run_init = true;  // false: link and check everything, then free
  std::function<void(const LoadedModule &)> before_init;
};

class ModuleLoader {
 public:
  // Trusts signatures by the certificate in cert_pem_file.
  ModuleLoader(Kernel &kernel, const std::string &cert_pem_file);
  ~ModuleLoader();  // unloads what is still loaded

  // 0 or a negative error number; message says why (or notes on success).
  int load(std::span<const uint8_t> image, std::string_view args, std::string *message,
           const LoadOptions &options = {});
  int unload(std::string_view name, std::string *message);
  const LoadedModule *find(std::string_view name) const;

 private:
  struct Trust;
  Kernel &kernel_;
  std::unique_ptr<Trust> trust_;
  std::vector<std::unique_ptr<LoadedModule>> modules_;
};

// Splits a signed module into the signed content and the PKCS#7 block:
// 0, -ENODATA (no trailer: unsigned) or -EBADMSG/-ENOPKG (bad descriptor).
int split_module_signature(std::span<const uint8_t> image, std::span<const uint8_t> *content,
                           std::span<const uint8_t> *signature, std::string *why);

}  // namespace kernel
