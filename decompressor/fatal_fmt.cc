// Formatted fatal errors: the message is formatted into a fixed buffer and
// ends the boot through boot_fatal. Long mode, decompressor and
// confidential-guest code.
#include "decompressor/fatal_fmt.h"

#include "decompressor/console.h"
#include "efistub/format_text.h"

namespace {
constexpr size_t kFatalBufferSize = 1024;
char fatal_fmt_buffer[kFatalBufferSize];
}  // namespace

extern "C" void boot_fatal_fmt(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_text(fatal_fmt_buffer, kFatalBufferSize, format, args);
  va_end(args);
  // boot_fatal frames the text with its own blank lines; a cut message keeps
  // its last byte.
  if (n > 0 && n <= (int)kFatalBufferSize - 1 && fatal_fmt_buffer[n - 1] == '\n') fatal_fmt_buffer[n - 1] = 0;
  boot_fatal(fatal_fmt_buffer);
}
