#pragma once
// The registry's text export format (REGEDIT4), so that a configuration can be
// prepared, inspected and moved without the engine running.
#include <string>

namespace platform::registry {

// Writes the whole store to `path`. False with a one-line reason in `error`.
bool ExportText(const std::string& path, std::string* error);

// Merges the file into the store in one transaction: either every line takes
// effect or, on the first malformed line, nothing does and `error` names it
// ("line N: ...").
bool ImportText(const std::string& path, std::string* error);

}  // namespace platform::registry
