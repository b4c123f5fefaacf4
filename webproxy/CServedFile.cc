#include "webproxy/CServedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "webproxy/HTTPDate.h"

namespace fs = std::filesystem;

CServedFile::Result CServedFile::Resolve(const std::string& root, const std::string& path, std::string* resolved) {
  if (root.size() + path.size() > kMaxFileName) return Result::kNotFound;
  const fs::path relative = fs::path(path).relative_path();
  for (const fs::path& element : relative) {
    if (element == "..") return Result::kDenied;
  }
  if (root.empty()) return Result::kNotFound;
  std::error_code error;
  const fs::path base = fs::canonical(root, error);
  if (error) return Result::kNotFound;
  const fs::path file = fs::canonical(base / relative, error);
  if (error) return Result::kNotFound;
  // Component-wise containment: "/srv/www2" is not inside "/srv/www".
  auto [baseEnd, fileIt] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (baseEnd != base.end()) return Result::kDenied;
  *resolved = file.string();
  return Result::kServed;
}

int CServedFile::Open(const std::string& fileName, uint64_t* size) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer and a device may
  // wait for its hardware; the type is known only once the file is open.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  // A regular file reads the same either way; the flag goes so that the
  // descriptor is the plain one the sender expects.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *size = static_cast<uint64_t>(info.st_size);
  return fd;
}

std::string CServedFile::Header(std::time_t now, const std::string& mimeType, uint64_t size) {
  return "HTTP/1.0 200 Document Follows\r\nDate: " + FormatHTTPDate(now) +
         "\r\nServer: Portava Engine\r\nContent-Type: " + mimeType + "\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n";
}
