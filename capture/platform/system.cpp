/*
 * Reads and writes raw file descriptors, retrying calls that a signal interrupted, and turns a
 * kernel release into a system name. Errors are thrown as CaptureError through errno_code, except
 * that a writer that is not strict gives up quietly.
 */
#include "platform/system.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sys/utsname.h>
#include <unistd.h>

#include "app/failure.h"

namespace capture {
namespace {

int64_t errno_code(int e) { return platform_code(-int64_t(e == 0 ? EIO : e)); }

}  // namespace

size_t FdReader::read(uint8_t* buf, size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, capacity);
    // Zero is passed on as well; for a nonzero capacity it means end of input.
    if (n >= 0) return size_t(n);
    if (errno != EINTR) throw CaptureError(errno_code(errno));
  }
}

void FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (strict_) throw CaptureError(errno_code(n < 0 ? errno : EIO));
      return;
    }
    // write may accept only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(size_t(n));
  }
}

std::string system_name(const std::string& kernel_release) {
  long parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= kernel_release.size() || !std::isdigit(static_cast<unsigned char>(kernel_release[i]))) break;
    long v = 0;
    while (i < kernel_release.size() && std::isdigit(static_cast<unsigned char>(kernel_release[i]))) {
      // The cap keeps a long run of digits from overflowing. Parts not reached stay 0, so
      // "6.1-rc2" gives "linux-6.1.0".
      v = std::min(v * 10 + (kernel_release[i] - '0'), 999999L);
      ++i;
    }
    parts[k] = v;
    if (i >= kernel_release.size() || kernel_release[i] != '.') break;
    ++i;
  }
  return "linux-" + std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]);
}

std::string running_system_name() {
  struct utsname u {};
  if (uname(&u) != 0) return system_name("");
  return system_name(u.release);
}

}  // namespace capture
