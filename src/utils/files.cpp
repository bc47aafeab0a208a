#include "utils/files.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexo::utils {
namespace {

// "<op> <path>: <reason>", the reason in lower case like the rest of our error texts.
quonkit::Error SysError(std::string_view op, const std::string& path, int errnum) {
  char buf[256];
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return quonkit::Error(fmt::format("{} {}: {}", op, path, reason));
}

// Closes on scope exit; close errors are of no interest to the callers that use this.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Hands the descriptor back to the caller, who now closes it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes every byte, going on after short writes and interruptions; returns 0 or an errno.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return !S_ISDIR(st.st_mode);
}

quonkit::Error CopyFile(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) {
    return SysError("stat", src, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return quonkit::Error(fmt::format("{} is not a regular file", src));
  }
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return SysError("open", src, errno);
  }
  FdCloser closeIn(in);
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    return SysError("open", dst, errno);
  }
  FdCloser closeOut(out);
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SysError("read", src, errno);
    }
    if (n == 0) {
      return {};
    }
    if (int err = WriteAll(out, std::string_view(buf, static_cast<size_t>(n))); err != 0) {
      return SysError("write", dst, err);
    }
  }
}

quonkit::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {{}, SysError("open", path, errno)};
  }
  FdCloser closeFd(fd);
  std::string content;
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {{}, SysError("read", path, errno)};
    }
    if (n == 0) {
      return {std::move(content), {}};
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

quonkit::Error ChangeMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return SysError("chmod", path, errno);
  }
  return {};
}

quonkit::Error WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Same folder as the target, so the rename stays on one file system and is atomic.
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return SysError("open", tmp, errno);
  }
  FdCloser closeTmp(fd);
  auto fail = [&](std::string_view op, const std::string& what, int errnum) {
    ::unlink(tmp.c_str());
    return SysError(op, what, errnum);
  };
  if (int err = WriteAll(fd, bytes); err != 0) {
    return fail("write", tmp, err);
  }
  if (::fchmod(fd, mode) != 0) {
    return fail("chmod", tmp, errno);
  }
  if (::fsync(fd) != 0) {
    return fail("sync", tmp, errno);
  }
  // A failed close can be the first report of a failed write on some file systems.
  if (::close(closeTmp.Release()) != 0) {
    return fail("close", tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("rename", path, errno);
  }
  // The new name is only durable once the folder itself is on disk.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    return SysError("open", dir, errno);
  }
  FdCloser closeDir(dirFd);
  if (::fsync(dirFd) != 0) {
    return SysError("sync", dir, errno);
  }
  return {};
}

}  // namespace vexo::utils
