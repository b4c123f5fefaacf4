#pragma once
// One complete log line and the file it belongs to. Made by the writer,
// destroyed by the log manager once written (or discarded).
#include <memory>
#include <string>

#include "logging/CLogFile.h"
#include "platform/CObject.h"

class CLogEntry : public CObject {
 public:
  CLogEntry(std::string text, std::shared_ptr<CLogFile> file) : m_text(std::move(text)), m_file(std::move(file)) {}
  const char* GetClassName() const override { return "CLogEntry"; }

  std::string m_text;
  // Keeps the file's descriptor alive until this line is written.
  std::shared_ptr<CLogFile> m_file;
};
