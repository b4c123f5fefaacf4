#pragma once
// Free-text trace lines (the debugger-output facility): written to standard
// error when tracing is on, dropped otherwise.
#include <string>

namespace platform {

void EnableDebugOutput(bool on);
bool DebugOutputEnabled();
void OutputDebugString(const std::string& text);

}  // namespace platform
