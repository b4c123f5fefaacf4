/*
 * Implements the web cache's settings, its on-disk index and the life of its entries. LoadIndex
 * rebuilds the map from the index's records, WriteIndex replaces the index with one record per
 * entry and recomputes the totals, and AddEntry appends one record for each committed entry.
 * Entries go NewEntry, then AddEntry, then RemoveEntry and Forget; Purge and Verify rebuild from
 * the map. The map guard is taken before the index mutex. Purge and Verify share m_purging and
 * switch storing and lookups off for their run, then put back the options they saved.
 */
#include "webproxy/CWWWCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "engine/store/SettingsStore.h"
#include "framework/CEngineLink.h"
#include "platform/CArchive.h"
#include "framework/CPVDataObject.h"
#include "framework/CSession.h"
#include "platform/DebugOutput.h"
#include "webproxy/CCacheIndexRecord.h"
#include "webproxy/CHTTPHeaderList.h"
#include "webproxy/HTTPDate.h"

namespace {

// Base-36 digits in ASCII order, so a digit's successor is the next character. For '\0', strchr
// finds the terminator, which is why NextFileName tests '\0' itself.
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Archive buffer sizes: reading the index, rewriting it.
constexpr size_t kReadBuffer = 32768;
constexpr size_t kWriteBuffer = 8192;
// Turns the day counts into the freshness window used by Decide.
constexpr int64_t kSecondsPerDay = 86400;
// Event raised when a purge leaves the cache full.
constexpr uint32_t kEventCacheFull = 131;

// Loops over partial writes and retries EINTR. On failure it returns false with errno left for
// ErrorText.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Whether a comma-separated header value holds the token (any case).
bool HasToken(const std::string& value, const char* token) {
  // Splits on commas and trims blanks, then compares only the part before any '='. For example, in
  // "no-cache, Private=\"set-cookie\"" the second element yields "Private", which matches
  // "private".
  const size_t length = std::strlen(token);
  size_t start = 0;
  // The bound is `<=` so an empty element after a trailing comma is still visited; the loop ends
  // once start passes the end.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    size_t a = start, b = end;
    while (a < b && std::isspace(static_cast<unsigned char>(value[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(value[b - 1]))) --b;
    // "private" may carry a list of fields: private="set-cookie".
    size_t word = a;
    while (word < b && value[word] != '=') ++word;
    while (word > a && std::isspace(static_cast<unsigned char>(value[word - 1]))) --word;
    if (word - a == length && EqualNoCase(value.substr(a, length), token)) return true;
    start = end + 1;
  }
  return false;
}

// Reads errno when called, so it must run before any later call that may change errno.
std::string ErrorText() { return std::strerror(errno); }

}  // namespace

// Closes the append descriptor under the mutex that guards it.
CWWWCache::~CWWWCache() {
  std::lock_guard lock(m_indexMutex);
  if (m_indexFile >= 0) ::close(m_indexFile);
}

void CWWWCache::Serialize(CArchive& archive) {
  Guard guard(*this);
  // A running cache keeps its directory: its files are being written there.
  // The directory a console sends is taken by a cache not yet opened.
  std::string directory = m_cacheDirectory;
  // A copy is transferred so that loading into a cache whose index is open leaves its directory
  // unchanged.
  archive.Transfer(directory);
  if (archive.IsLoading() && !m_indexOpen.load()) m_cacheDirectory = directory;
  archive.Transfer(m_configuredOptions);
  archive.Transfer(m_limitCacheSize);
  archive.Transfer(m_specifyWhatToCache);
  archive.Transfer(m_maxSize);
  archive.Transfer(m_autoPurge);
  archive.Transfer(m_daysVolatile);
  archive.Transfer(m_daysNonVolatile);
  // The totals are the cache's own count; what a console sends back is not.
  CCacheTotals totals = m_totals;
  archive.Transfer(totals.totalSize);
  archive.Transfer(totals.totalHitBytes);
  m_cacheFilter.Serialize(archive);
  m_purgeFilter.Serialize(archive);
  // Loading puts the in-force options back to the configured ones, undoing any ClearOption since.
  if (archive.IsLoading()) m_options = m_configuredOptions;
}

void CWWWCache::SaveSettings(const std::string& key) {
  WriteText(key, "CacheDirectory", m_cacheDirectory);
  // Saves the configured options, never the in-force m_options.
  WriteNumber(key, "CacheOptions", static_cast<uint32_t>(m_configuredOptions));
  WriteNumber(key, "SpecifyWhatToCache", static_cast<uint32_t>(m_specifyWhatToCache));
  WriteNumber(key, "LimitCacheSize", static_cast<uint32_t>(m_limitCacheSize));
  WriteNumber(key, "MaxSize", m_maxSize);
  WriteNumber(key, "AutoPurge", static_cast<uint32_t>(m_autoPurge));
  WriteNumber(key, "DaysBeforeCheckVolatile", static_cast<uint32_t>(m_daysVolatile));
  WriteNumber(key, "DaysBeforeCheckNonVolatile", static_cast<uint32_t>(m_daysNonVolatile));
  m_cacheFilter.SaveToRegistry(key + "\\CacheFilter");
  m_purgeFilter.SaveToRegistry(key + "\\PurgeFilter");
}

void CWWWCache::LoadSettings(const std::string& key) {
  m_cacheDirectory = ReadText(key, "CacheDirectory", "cache");
  // The default 3 is kStoreResponses | kLookupRequests.
  m_configuredOptions = static_cast<int32_t>(ReadNumber(key, "CacheOptions", 3));
  m_specifyWhatToCache = static_cast<int32_t>(ReadNumber(key, "SpecifyWhatToCache", 0));
  m_limitCacheSize = static_cast<int32_t>(ReadNumber(key, "LimitCacheSize", 1));
  m_maxSize = ReadNumber(key, "MaxSize", 100);
  m_autoPurge = static_cast<int32_t>(ReadNumber(key, "AutoPurge", 1));
  m_daysVolatile = static_cast<int32_t>(ReadNumber(key, "DaysBeforeCheckVolatile", 2));
  m_daysNonVolatile = static_cast<int32_t>(ReadNumber(key, "DaysBeforeCheckNonVolatile", 60));
  m_cacheFilter.LoadFromRegistry(key + "\\CacheFilter");
  m_purgeFilter.LoadFromRegistry(key + "\\PurgeFilter");
  // As in Serialize, reloading switches back on what was turned off for the time being.
  m_options = m_configuredOptions;
}

// For example, "cache" and "0000001A" give "cache/0000001A.pvc".
std::string CWWWCache::FilePath(const std::string& fileName) const {
  return m_cacheDirectory + "/" + fileName + ".pvc";
}

std::string CWWWCache::IndexPath() const { return m_cacheDirectory + "/" + kIndexName; }

void CWWWCache::Trace(const std::string& text) const { platform::OutputDebugString("CWWWCache: " + text + "\n"); }

// Increments from the last character with carry. "0000000Z" sets the 'Z' to '0' and carries, then
// the '0' before it becomes '1', giving "00000010". A character outside kDigits is reset to '0'
// and carries like 'Z'.
std::string CWWWCache::NextFileName(const std::string& name) {
  std::string next = name;
  for (size_t i = next.size(); i-- > 0;) {
    const char* at = std::strchr(kDigits, next[i]);
    if (next[i] == 'Z' || next[i] == '\0' || !at) {
      next[i] = '0';
      continue;
    }
    next[i] = at[1];
    break;
  }
  // Wrapping round: the name after the last is the first.
  if (next == "ZZZZZZZZ") next = "00000000";
  return next;
}

CCacheTotals CWWWCache::Totals() const {
  Guard guard(*this);
  return m_totals;
}

// Compares in fractional megabytes. With m_maxSize 100, a total of 110 MB gives 110.0, which is
// over. Exactly 100 MB is not over.
bool CWWWCache::OverLimit() const { return m_limitCacheSize && m_maxSize < m_totals.totalSize / kMegabyte; }

bool CWWWCache::ReportFailure(const std::string& text, bool pending) {
  Trace(text);
  std::lock_guard lock(m_reportMutex);
  // Only the first failure since the last ReportSuccess returns true or sets the pending text;
  // every failure is traced.
  if (m_reported) return false;
  m_reported = true;
  if (pending) m_pendingReport = text;
  return true;
}

void CWWWCache::ReportSuccess() {
  std::lock_guard lock(m_reportMutex);
  m_reported = false;
  m_pendingReport.clear();
}

std::string CWWWCache::TakeFailureReport() {
  std::lock_guard lock(m_reportMutex);
  std::string text;
  // The swap empties the pending text, so one caller gets it. m_reported stays set, so later
  // failures stay quiet until ReportSuccess.
  text.swap(m_pendingReport);
  return text;
}

bool CWWWCache::OpenIndexForAppend() {
  // There is no O_CREAT here, so an index that has gone fails. O_APPEND puts each record at the
  // end. On failure m_indexFile is left as it was.
  const int fd = ::open(IndexPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  if (m_indexFile >= 0) ::close(m_indexFile);
  m_indexFile = fd;
  return true;
}

void CWWWCache::LoadIndex() {
  Guard guard(*this);
  // Map guard first, then the index mutex: the order the rest of the class keeps.
  std::lock_guard indexLock(m_indexMutex);
  if (::mkdir(m_cacheDirectory.c_str(), 0700) != 0 && errno != EEXIST) {
    // Opening the index below fails too and says so.
  }
  // O_CREAT makes a first start begin with an empty index.
  const int fd = ::open(IndexPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    ClearOption(kStoreResponses | kLookupRequests);
    ReportFailure("Cache index " + IndexPath() + " cannot be opened (" + ErrorText() + ") - caching is off");
    return;
  }
  if (m_indexFile >= 0) ::close(m_indexFile);
  m_indexFile = fd;
  m_indexOpen = true;

  // Zeroed here; the WriteIndex at the end recomputes them from the map.
  m_totals = {};
  std::set<std::string> fileNames;
  // Files of entries already in the map take part in the one-file-per-URL check.
  for (const auto& [key, entry] : m_items) fileNames.insert(entry->m_fileName);
  std::string buffer;
  size_t offset = 0;
  bool endOfFile = false;
  bool damaged = false;
  std::string chunk(kReadBuffer, '\0');
  for (;;) {
    auto entry = std::make_shared<CCacheEntry>();
    // Read parses one record at offset. kTruncated means the buffer ends within a record and more
    // bytes are needed.
    const CCacheIndexRecord::Result result = CCacheIndexRecord::Read(buffer, offset, *entry);
    if (result == CCacheIndexRecord::Result::kDamaged) {
      damaged = true;
      break;
    }
    if (result == CCacheIndexRecord::Result::kTruncated) {
      if (endOfFile) break;  // the file ends within a record: read up to here
      // Drops the parsed prefix so the buffer holds only unparsed bytes.
      buffer.erase(0, offset);
      offset = 0;
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0) {
        // An interrupted read simply retries. The next Read on the unchanged buffer reports
        // kTruncated again and reads once more.
        if (errno == EINTR) continue;
        damaged = true;
        break;
      }
      // At end of file the next Read returns kTruncated again, and the check above then stops.
      if (n == 0) endOfFile = true;
      buffer.append(chunk.data(), static_cast<size_t>(n));
      continue;
    }
    // A name that is not one of ours never reaches the file system.
    if (!IsCacheFileName(entry->m_fileName)) continue;
    const auto present = m_items.find(entry->m_url);
    if (present != m_items.end()) {
      // A later record of the URL replaces the earlier; the earlier's file
      // goes unless both name the same file.
      const bool sameFile = present->second->m_fileName == entry->m_fileName;
      // Frees the old name so the new record may reuse the same file.
      fileNames.erase(present->second->m_fileName);
      Forget(entry->m_url, !sameFile);
    }
    // Two URLs cannot share one file: removing one would take the other's.
    if (!fileNames.insert(entry->m_fileName).second) continue;
    entry->m_totals = &m_totals;
    // For names of equal length, string order is base-36 order, so NewEntry continues after the
    // highest name read.
    if (entry->m_fileName > m_lastFileName) m_lastFileName = entry->m_fileName;
    m_items[entry->m_url] = std::move(entry);
  }
  if (damaged) {
    ClearOption(kStoreResponses | kLookupRequests);
    ReportFailure("Cache index " + IndexPath() + " is damaged - caching is off until the next start");
  }
  // Runs even after damage, since the index is open. It replaces the file with the records read so
  // far and recomputes the totals.
  WriteIndex();
}

bool CWWWCache::WriteIndex() {
  Guard guard(*this);
  std::lock_guard indexLock(m_indexMutex);
  // The totals are recomputed even when the index is not open, so callers still get current
  // figures.
  m_totals = {};
  for (const auto& [key, entry] : m_items) {
    m_totals.totalSize += entry->m_size;
    // The hit bytes are hit count times size, truncated to 32 bits like every other adjustment to
    // this total.
    m_totals.totalHitBytes += static_cast<uint32_t>(entry->HitCount() * entry->m_size);
  }
  if (!m_indexOpen) return false;
  // The new index is written beside the old one and takes its place only
  // when it is complete on disk: a crash or a full disk leaves the old one.
  const std::string path = IndexPath();
  const std::string temporary = path + ".new";
  // O_TRUNC overwrites a ".new" left by an earlier failed rewrite.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Once `written` is false, every later step is skipped and the old index stays.
  bool written = fd >= 0;
  std::string buffer;
  for (const auto& [key, entry] : m_items) {
    if (!written) break;
    CCacheIndexRecord::Append(buffer, *entry);
    // Flushes every 8 KiB or so, keeping the buffer small for a large map.
    if (buffer.size() >= kWriteBuffer) {
      written = WriteAll(fd, buffer.data(), buffer.size());
      buffer.clear();
    }
  }
  if (written) written = WriteAll(fd, buffer.data(), buffer.size());
  // The fsync comes before the rename, so the renamed file never has unwritten data.
  if (written) written = ::fsync(fd) == 0;
  // Captured now because close and unlink may change errno.
  const std::string error = written ? std::string() : ErrorText();
  if (fd >= 0) ::close(fd);
  if (written) written = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    ::unlink(temporary.c_str());
    ReportFailure("Cache index " + path + " cannot be rewritten (" + (error.empty() ? ErrorText() : error) + ")");
    return false;
  }
  // Syncing the directory makes the rename itself durable.
  const int directory = ::open(m_cacheDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  // The open descriptor still refers to the file that was replaced, so the new one is opened for
  // appends.
  if (!OpenIndexForAppend()) {
    // Records completed from now on are kept in memory and written with the
    // next rewrite.
    ReportFailure("Cache index " + path + " cannot be reopened (" + ErrorText() + ")");
  }
  // True even when reopening failed, because the rewrite is on disk.
  return true;
}

bool CWWWCache::AppendIndexRecord(const CCacheEntry& entry) {
  std::string record;
  // The record is built before locking, so the mutex covers only the write.
  CCacheIndexRecord::Append(record, entry);
  std::lock_guard indexLock(m_indexMutex);
  // With no open index the entry still enters the map and reaches disk with the next rewrite.
  if (m_indexFile < 0) return false;
  if (WriteAll(m_indexFile, record.data(), record.size())) return true;
  ReportFailure("Cache index " + IndexPath() + " cannot be written (" + ErrorText() + ")");
  return false;
}

void CWWWCache::CloseCache() {
  Guard guard(*this);
  std::lock_guard indexLock(m_indexMutex);
  // The index mutex is recursive, so WriteIndex can take it again here.
  WriteIndex();
  m_items.clear();
  m_totals = {};
  if (m_indexFile >= 0) ::close(m_indexFile);
  m_indexFile = -1;
  m_indexOpen = false;
}

std::shared_ptr<CCacheEntry> CWWWCache::Lookup(const std::string& key) const {
  Guard guard(*this);
  const auto it = m_items.find(key);
  // A shared pointer, so a caller keeps the entry after it leaves the map.
  return it == m_items.end() ? nullptr : it->second;
}

bool CWWWCache::Contains(const std::string& key) const { return Lookup(key) != nullptr; }

bool CWWWCache::ShouldCache(CSession& session) const {
  // Any exception from the session counts as "do not cache".
  try {
    CPVDataObject scheme, method;
    session.GetActivityValue(12, scheme);
    session.GetActivityValue(13, method);
    if (!EqualNoCase(scheme.m_text, "HTTP") || !EqualNoCase(method.m_text, "GET")) return false;
    if (m_specifyWhatToCache) return m_cacheFilter.MatchesRequest(session);
    return true;
  } catch (...) {
    return false;
  }
}

CWWWCache::Decision CWWWCache::Decide(const std::string& key, const std::string& pragma,
                                      const std::string& ifModifiedSince, std::time_t now) const {
  Decision decision;
  // Only a whole "no-cache" value, in any case, skips the lookup. The request is fetched and its
  // response stored.
  if (EqualNoCase(pragma, "no-cache")) {
    decision.store = true;
    return decision;
  }
  decision.entry = Lookup(key);
  if (!decision.entry) {
    decision.store = true;
    return decision;
  }
  const CCacheEntry& entry = *decision.entry;
  // Only an exact "text/html" counts as volatile; a value with parameters such as a charset does
  // not.
  const bool isVolatile = EqualNoCase(entry.m_contentType, "text/html");
  const int64_t days = isVolatile ? m_daysVolatile : m_daysNonVolatile;
  // Signed arithmetic, so a large day count cannot wrap the threshold. Example: 2 days and a copy
  // stored 100000 s ago gives a threshold of now−172800, so the copy is fresh.
  const bool fresh = static_cast<int64_t>(entry.m_stored) > static_cast<int64_t>(now) - kSecondsPerDay * days;
  std::time_t clientDate = 0;
  // An unparsable date counts as no date.
  const bool hasClientDate = !ifModifiedSince.empty() && ParseHTTPDate(ifModifiedSince, &clientDate);
  if (fresh) {
    // If the client's copy is at least as new as ours, it gets 304; otherwise it gets our copy.
    decision.action = hasClientDate && entry.m_lastModified <= clientDate ? kActionNotModified : kActionSendCopy;
    return decision;
  }
  // Stale with no client date: the action stays kActionFetch with store false, but the entry is
  // still attached.
  if (!hasClientDate) return decision;
  // If our copy is newer than the client's, it is revalidated with our own date; otherwise the
  // client's date is kept.
  if (entry.m_lastModified > clientDate) {
    decision.ifModifiedSince = FormatLocalHTTPDate(entry.m_lastModified);
    decision.action = kActionRevalidateOwnDate;
  } else {
    decision.action = kActionRevalidateClientDate;
  }
  return decision;
}

bool CWWWCache::ResponseMayBeStored(const CHTTPHeaderList& response) {
  for (const char* name : {"Set-Cookie", "Set-Cookie2", "Vary", "Transfer-Encoding"}) {
    if (response.Has(name)) return false;
  }
  const std::string encoding = response.Get("Content-Encoding");
  // An explicit "identity" encoding is still a plain body.
  if (response.Has("Content-Encoding") && !EqualNoCase(encoding, "identity")) return false;
  // Each Cache-Control header is checked on its own, so any one of them can refuse.
  for (const CHTTPHeader& header : response.Entries()) {
    if (!EqualNoCase(header.m_name, "Cache-Control")) continue;
    if (HasToken(header.m_value, "private") || HasToken(header.m_value, "no-store")) return false;
  }
  return true;
}

std::shared_ptr<CCacheEntry> CWWWCache::NewEntry(const std::string& key) {
  Guard guard(*this);
  // The name is advanced under the guard, so two new entries never get the same name.
  m_lastFileName = NextFileName(m_lastFileName);
  auto entry = std::make_shared<CCacheEntry>();
  entry->m_url = key;
  const auto present = m_items.find(key);
  if (present != m_items.end()) entry->m_hitCount = present->second->HitCount();
  entry->m_fileName = m_lastFileName;
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  entry->m_stored = now;
  entry->m_lastModified = now;
  entry->m_totals = &m_totals;
  return entry;
}

void CWWWCache::Forget(const std::string& key, bool deleteFile) {
  const auto it = m_items.find(key);
  if (it == m_items.end()) return;
  // The pointer is copied before erasing, so the entry outlives the erase for the totals update
  // below.
  const std::shared_ptr<CCacheEntry> entry = it->second;
  m_items.erase(it);
  if (deleteFile) ::unlink(FilePath(entry->m_fileName).c_str());
  m_totals.totalSize -= entry->m_size;
  // Subtracts the same truncated product that AddEntry and RecordHit built up.
  m_totals.totalHitBytes -= static_cast<uint32_t>(entry->HitCount() * entry->m_size);
}

void CWWWCache::AddEntry(const std::shared_ptr<CCacheEntry>& entry) {
  // The record goes first, without the map lock (lock order).
  AppendIndexRecord(*entry);
  bool full = false;
  {
    Guard guard(*this);
    const auto present = m_items.find(entry->m_url);
    if (present != m_items.end() && present->second != entry) {
      // The old entry's file is deleted only when it differs from the new one.
      Forget(entry->m_url, present->second->m_fileName != entry->m_fileName);
    }
    m_items[entry->m_url] = entry;
    m_totals.totalSize += entry->m_size;
    m_totals.totalHitBytes += static_cast<uint32_t>(entry->HitCount() * entry->m_size);
    // The limit is decided under the guard but acted on after it, since RemoveEntry and Purge take
    // their own locks.
    full = OverLimit();
  }
  if (!full) return;
  // Over the limit, the entry just added is dropped again and its file is deleted.
  RemoveEntry(entry->m_url, true);
  if (m_autoPurge) {
    Purge();
  } else {
    ClearOption(kStoreResponses);
  }
}

void CWWWCache::RemoveEntry(const std::string& key, bool reenable) {
  Guard guard(*this);
  if (m_items.find(key) == m_items.end()) return;
  Forget(key, true);
  // Storing resumes only if a full cache had turned it off, it is configured on, no purge runs,
  // and the total is now strictly below the limit. With 100 MB allowed, 99.5 MB resumes; exactly
  // 100 MB neither resumes nor counts as over.
  if (reenable && !(m_options & kStoreResponses) && (m_configuredOptions & kStoreResponses) && !m_purging &&
      m_maxSize > m_totals.totalSize / kMegabyte) {
    SetOption(kStoreResponses);
  }
}

void CWWWCache::RemoveURL(const std::string& url) {
  const bool prefixed = url.size() >= 7 && EqualNoCase(url.substr(0, 7), "http://");
  RemoveEntry(prefixed ? url.substr(7) : url, true);
}

void CWWWCache::RecordHit(CCacheEntry& entry) {
  Guard guard(*this);
  entry.m_hitCount.fetch_add(1);
  const auto it = m_items.find(entry.m_url);
  // Totals grow only while this very object is the map's entry, matching what Forget subtracts
  // later.
  if (it != m_items.end() && it->second.get() == &entry) m_totals.totalHitBytes += entry.m_size;
}

void CWWWCache::Purge() {
  // A Purge or Verify already running makes this call return at once.
  if (m_purging.exchange(true)) return;
  // Storing and lookups are off for the purge; the saved options are put back below.
  const int32_t remembered = m_options.exchange(m_options & ~(kStoreResponses | kLookupRequests));
  bool full = false;
  {
    Guard guard(*this);
    std::lock_guard indexLock(m_indexMutex);
    // Chosen first, removed after: removing while walking the map would
    // pull entries out from under the walk.
    std::vector<std::string> chosen;
    for (const auto& [key, entry] : m_items) {
      if (m_purgeFilter.MatchesEntry(*entry)) chosen.push_back(key);
    }
    // With reenable false, storing is not switched back on partway through the purge.
    for (const std::string& key : chosen) RemoveEntry(key, false);
    WriteIndex();
    m_options = remembered;
    // Still over the limit after purging: storing stays off and the event is raised.
    if (OverLimit()) {
      ClearOption(kStoreResponses);
      full = true;
    }
  }
  m_purging = false;
  // Told after the locks are released.
  if (full) {
    if (CEngineLink* link = CEngineLink::Get()) link->SendEvent(kEventCacheFull, "", "", "");
  }
}

void CWWWCache::Verify() {
  if (m_purging.exchange(true)) return;
  const int32_t remembered = m_options.exchange(m_options & ~(kStoreResponses | kLookupRequests));
  {
    Guard guard(*this);
    std::lock_guard indexLock(m_indexMutex);
    std::vector<std::string> missing;
    for (const auto& [key, entry] : m_items) {
      struct stat info {};
      if (::stat(FilePath(entry->m_fileName).c_str(), &info) != 0) missing.push_back(key);
    }
    // Erased without Forget: the files are already gone, and WriteIndex recomputes the totals.
    for (const std::string& key : missing) m_items.erase(key);
    WriteIndex();
    m_options = remembered;
  }
  m_purging = false;
}
