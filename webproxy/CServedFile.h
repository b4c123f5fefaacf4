#pragma once
// Local files that the WWW proxy serves as complete HTTP replies: the
// ServerRoot directory for non-proxy requests and the engine's own resource
// directory. A request names a file by a URL path; only a regular file that
// resolves inside its directory, after every link is followed, is served.
//
// Threads: any; no state.
#include <cstdint>
#include <ctime>
#include <string>

class CServedFile {
 public:
  enum class Result { kServed, kDenied, kNotFound };

  // Names longer than this are refused like a file that cannot be opened.
  static constexpr size_t kMaxFileName = 511;

  // Resolves `path` (a URL path or a relative name) below `root`. kDenied when
  // a ".." element appears or the resolved file lies outside the root (a link
  // leading out); kNotFound when the root or the file does not exist or the
  // name is too long. On kServed, `resolved` is the absolute file name.
  static Result Resolve(const std::string& root, const std::string& path, std::string* resolved);

  // Opens a regular file for reading; -1 for anything else (a directory, a
  // device, a FIFO, a missing file), found without waiting on it. The caller
  // owns the descriptor.
  static int Open(const std::string& fileName, uint64_t* size);

  // The reply's status line and headers.
  static std::string Header(std::time_t now, const std::string& mimeType, uint64_t size);
};
