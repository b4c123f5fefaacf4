#pragma once
// One open log file (a service log or a user's audit file).
//
// The owner (a service or a user) opens it and keeps the shared pointer; every
// line queued for it holds a reference too, so the descriptor stays open, and
// cannot be handed to another file, until the last queued line is written.
// Closing only stops new lines: lines queued before Close() are still written
// to this file, lines offered afterwards are refused. The descriptor is
// released with the last reference, on whichever thread drops it.
//
// Open/Close/IsOpen: any thread. Append: the log manager's thread only.
#include <atomic>
#include <memory>
#include <string>

class CLogFile {
 public:
  // Creates `directory` if missing (one level; a failure is ignored) and
  // opens "<directory>/<name>.log" for appending (mode 0640), creating the
  // file when missing and keeping its content. An empty directory means the
  // program directory. Returns null when the file cannot be opened or when
  // `name` is not a plain file name (empty, ".", "..", or holding '/').
  static std::shared_ptr<CLogFile> Open(const std::string& directory, const std::string& name);

  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;
  ~CLogFile();

  // The owner is done with the file: lines offered from now on are refused.
  void Close() { m_open.store(false); }
  bool IsOpen() const { return m_open.load(); }
  const std::string& Path() const { return m_path; }

  // Writes the line at the file's end in one write (repeated only for the
  // part a short write left). Failures are ignored.
  void Append(const std::string& line);

 private:
  CLogFile(int descriptor, std::string path);

  const int m_descriptor;
  const std::string m_path;
  std::atomic<bool> m_open{true};
};
