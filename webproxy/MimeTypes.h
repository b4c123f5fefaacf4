#pragma once
// The MIME type of a file served by the WWW proxy, chosen from its name: a
// built-in table of extensions first, then the "MimeTypes" section of the
// settings ("<extension>", "NoExtension", "DefaultMimeType").
//
// Threads: any; reads the settings store, keeps no state.
#include <string>

std::string GetMimeType(const std::string& name);
