/*
 * Picks a MIME type from a file name's last extension. The built-in table is checked first, then
 * the extension as a value name in the "MimeTypes" settings section, then that section's
 * "DefaultMimeType". A name without a dot gets "text/html" when it is exactly "/", otherwise the
 * "NoExtension" setting.
 */
#include "webproxy/MimeTypes.h"

#include "engine/store/SettingsStore.h"
#include "webproxy/CHTTPHeaderList.h"

namespace {

constexpr const char* kSection = "MimeTypes";

struct MimeEntry {
  const char* m_extension;
  const char* m_type;
};

// Compared without regard to case, except "Z", whose lower-case form is a
// different compressor.
constexpr MimeEntry kBuiltIn[] = {
    {"htm", "text/html"},
    {"html", "text/html"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"ief", "image/ief"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"png", "image/x-png"},
    {"pcd", "image/x-photo-cd"},
    {"bmp", "image/x-MS-bmp"},
    {"rle", "image/x-MS-bmp"},
    {"rgb", "image/x-rgb"},
    {"xbm", "image/x-xbitmap"},
    {"exe", "application/octet-stream"},
    {"bin", "application/octet-stream"},
    {"gz", "application/x-gzip"},
    {"Z", "application/x-compress"},
    {"zip", "application/x-zip-compressed"},
    {"ps", "application/postscript"},
    {"eps", "application/postscript"},
    {"ai", "application/postscript"},
    {"hqx", "application/mac-binhex40"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"mp2", "audio/x-mpeg"},
    {"mpa", "audio/x-mpeg"},
    {"abs", "audio/x-mpeg"},
    {"ra", "audio/x-pn-realaudio"},
    {"ram", "audio/x-pn-realaudio"},
    {"wav", "audio/x-wav"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"qt", "video/quicktime"},
    {"mov", "video/quicktime"},
    {"mpv2", "video/x-mpeg2"},
    {"mp2v", "video/x-mpeg2"},
    {"avi", "video/x-msvideo"},
    {"vdo", "video/vdo"},
};

}  // namespace

std::string GetMimeType(const std::string& name) {
  // Only the last dot counts: "a.tar.gz" gives "gz", which maps to application/x-gzip.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    if (name == "/") return "text/html";
    return ReadText(kSection, "NoExtension", "text/plain");
  }
  const std::string extension = name.substr(dot + 1);
  for (const MimeEntry& entry : kBuiltIn) {
    // "Z" must match exactly: "f.Z" gives application/x-compress, while "f.z" misses the table and
    // is looked up in the settings as "z".
    const bool match = entry.m_extension[0] == 'Z' && entry.m_extension[1] == '\0' ? extension == "Z"
                                                                                  : EqualNoCase(extension, entry.m_extension);
    if (match) return entry.m_type;
  }
  // An empty name would read the section's unnamed value.
  if (!extension.empty()) {
    // The empty default shows that the value is absent, so the lookup falls through to
    // DefaultMimeType.
    std::string type = ReadText(kSection, extension, "");
    if (!type.empty()) return type;
  }
  // This is also reached for a name ending in a dot such as "file.", whose extension is empty.
  return ReadText(kSection, "DefaultMimeType", "application/unknown");
}
