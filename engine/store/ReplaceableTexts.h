#pragma once
// The administrator's replacements of user-visible texts (the sections whose
// names begin with "ErrorStrings": socket errors, HTTP pages, SOCKS and SSL
// refusals), kept in memory so that a session building an error never reads
// the store (a read may wait for a save in progress).
//
// The texts are read from the store on first use and again at every
// ReloadReplaceableTexts (the engine calls it when it loads its
// configuration; whoever replaces the configuration later calls it too).
// Threads: any; a reload replaces the whole set at once, so a reader sees the
// old set or the new one, never a mixture.
#include <string>

// The value `name` of `section` (both compared without regard to case, as in
// the store) when it is set, else `defaultText`. A value set to an empty text
// counts as set.
std::string ReplaceableText(const std::string& section, const std::string& name, const std::string& defaultText);

// Reads every section below "ErrorStrings" again.
void ReloadReplaceableTexts();
