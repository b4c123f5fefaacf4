#include "logging/CLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The name comes from a service or user name that a console may set; as a
// single path component it can never place the file outside the directory.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::shared_ptr<CLogFile> CLogFile::Open(const std::string& directory, const std::string& name) {
  if (!IsPlainFileName(name) || directory.find('\0') != std::string::npos) return nullptr;
  // An empty directory would otherwise put the file at the file-system root.
  const std::string dir = directory.empty() ? "." : directory;
  ::mkdir(dir.c_str(), 0750);  // one level; an existing directory is fine, other failures show at open
  std::string path = dir + "/" + name + ".log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  return std::shared_ptr<CLogFile>(new CLogFile(fd, std::move(path)));
}

CLogFile::CLogFile(int descriptor, std::string path) : m_descriptor(descriptor), m_path(std::move(path)) {}

CLogFile::~CLogFile() { ::close(m_descriptor); }

void CLogFile::Append(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(m_descriptor, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk or a lost device: the line is dropped, logging goes on
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}
