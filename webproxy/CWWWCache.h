#pragma once
// The engine's web cache: a directory of response bodies ("<name>.pvc", one
// per resource, names counting in base 36) and the index "cache.idx" that
// lists them; in memory, a map from cache key to entry. Sessions consult it
// before fetching, answer from it and store fresh responses in it; the
// engine loads its settings and index at start-up and closes it at
// shutdown; the remote console purges, checks and removes URLs.
//
// Ownership: the engine owns the one cache; entries are shared (see
// CCacheEntry), so removing an entry never pulls it from under a session.
// Threads: any. The entry map and the totals are guarded by the map's lock,
// the index file by the index mutex, taken in that order; a record is
// appended without the map lock. The options word and the purging flag are
// atomics read without a lock.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/store/CLockableContainer.h"
#include "engine/store/LockGuard.h"
#include "webproxy/CCacheEntry.h"
#include "webproxy/CRequestFilterCollection.h"

class CHTTPHeaderList;
class CSession;

class CWWWCache : public CLockableContainer<std::map<std::string, std::shared_ptr<CCacheEntry>>> {
 public:
  using Guard = LockGuard<const CWWWCache>;
  // Options bits.
  enum : int32_t { kStoreResponses = 1, kLookupRequests = 2 };
  // Cache actions of a request (see Decision).
  enum : int32_t {
    kActionFetch = 0,
    kActionSendCopy = 2,
    kActionNotModified = 3,
    kActionRevalidateOwnDate = 4,
    kActionRevalidateClientDate = 5,
  };
  static constexpr double kMegabyte = 1048576.0;
  static constexpr const char* kIndexName = "cache.idx";

  // What the cache makes of a request that may use it.
  struct Decision {
    int32_t action = kActionFetch;
    bool store = false;
    std::shared_ptr<CCacheEntry> entry;  // the entry the action refers to
    // Set when the request's "If-Modified-Since" is to be replaced.
    std::string ifModifiedSince;
  };

  CWWWCache() = default;
  ~CWWWCache() override;

  const char* GetClassName() const override { return "CWWWCache"; }
  // The settings as a console sees them, under the map's lock: directory,
  // options, limit, what to cache, maximum size, auto purge, the two day
  // counts, the totals (not read back), then the cache and purge filters.
  // Loading switches storing and lookups back on as configured; a running
  // cache keeps its directory.
  void Serialize(CArchive& archive) override;

  // The settings' values below the key, then the two filter collections
  // under "<key>\CacheFilter" and "<key>\PurgeFilter". The options saved are
  // the configured ones, not those a full cache or a failed index switched
  // off for the time being.
  virtual void SaveSettings(const std::string& key);
  // Reads them back; new settings switch storing and lookups back on as
  // configured (unless the index is not open).
  virtual void LoadSettings(const std::string& key);

  // Start-up: creates the directory, opens the index, reads its records and
  // rewrites it. An index that cannot be opened, or is damaged (not merely
  // cut short), leaves caching off until the next start.
  void LoadIndex();
  // Shutdown: rewrites the index, forgets every entry, closes the index.
  void CloseCache();

  std::shared_ptr<CCacheEntry> Lookup(const std::string& key) const;
  bool Contains(const std::string& key) const;
  // Whether a session's request may use the cache: an HTTP GET that the
  // cache filter admits when what to cache is specified. Failures say no.
  bool ShouldCache(CSession& session) const;
  // The decision for a request that may use the cache, at time `now` (UTC
  // seconds): its key and its "Pragma" and "If-Modified-Since" values.
  Decision Decide(const std::string& key, const std::string& pragma, const std::string& ifModifiedSince,
                  std::time_t now) const;
  // A response the cache must not keep: it depends on request headers the
  // cache does not store, or is not a plain body (cookies, private or
  // no-store, Vary, an encoding).
  static bool ResponseMayBeStored(const CHTTPHeaderList& response);

  // An entry with a fresh file name for a response about to be stored; not
  // in the map until AddEntry. A present entry of the key stays until then
  // and gives its hit count to the new one.
  std::shared_ptr<CCacheEntry> NewEntry(const std::string& key);
  // Commits a completed entry: appends its record, replaces any entry of its
  // key (deleting that entry's file), and holds the size limit.
  void AddEntry(const std::shared_ptr<CCacheEntry>& entry);
  // Deletes the entry of a key and its file; with `reenable`, storing
  // resumes when the cache has come back under its limit.
  void RemoveEntry(const std::string& key, bool reenable);
  // The entry of a URL given with or without "http://".
  void RemoveURL(const std::string& url);
  // Removes every entry the purge filter matches and rewrites the index.
  void Purge();
  // Forgets every entry whose file has gone and rewrites the index.
  void Verify();
  // Rewrites the index from the map into a new file that replaces the old
  // one only once it is complete on disk. False when it could not.
  bool WriteIndex();
  // Appends one record to the index; false when the index is not open or
  // the write failed.
  bool AppendIndexRecord(const CCacheEntry& entry);
  // One more hit of an entry (counted in the totals while it is cached).
  void RecordHit(CCacheEntry& entry);

  // "<cache directory>/<file name>.pvc".
  std::string FilePath(const std::string& fileName) const;
  // The options in force: none while the index is not open.
  int32_t Options() const { return m_indexOpen.load() ? m_options.load() : 0; }
  bool IsIndexOpen() const { return m_indexOpen.load(); }
  CCacheTotals Totals() const;
  // The name after `name` in base 36 ("0000000Z" -> "00000010"); after
  // "ZZZZZZZY" comes "00000000".
  static std::string NextFileName(const std::string& name);

  // A problem an administrator should see, taken once by the first session
  // that asks (the cache has no log of its own); empty when there is none.
  std::string TakeFailureReport();
  // Records a problem in the trace and, unless one was reported and no
  // success came since, for TakeFailureReport (`pending`) or for the caller
  // to log itself; true when it is such a first report. ReportSuccess clears
  // that state.
  bool ReportFailure(const std::string& text, bool pending = true);
  void ReportSuccess();

  // Settings.
  std::string m_cacheDirectory = "cache";
  int32_t m_configuredOptions = kStoreResponses | kLookupRequests;
  int32_t m_specifyWhatToCache = 0;
  int32_t m_limitCacheSize = 1;
  uint32_t m_maxSize = 100;  // megabytes
  int32_t m_autoPurge = 1;
  int32_t m_daysVolatile = 2;
  int32_t m_daysNonVolatile = 60;
  CRequestFilterCollection m_cacheFilter;
  CRequestFilterCollection m_purgeFilter;

 private:
  // Over the limit: the size limit is set and the total has passed it.
  bool OverLimit() const;
  // Removes an entry found in the map; the map lock is held.
  void Forget(const std::string& key, bool deleteFile);
  void ClearOption(int32_t bit) { m_options.fetch_and(~bit); }
  void SetOption(int32_t bit) { m_options.fetch_or(bit); }
  // Makes the index file the open one for appends; the index mutex is held.
  bool OpenIndexForAppend();
  std::string IndexPath() const;
  void Trace(const std::string& text) const;

  std::atomic<int32_t> m_options{kStoreResponses | kLookupRequests};
  std::atomic<bool> m_purging{false};
  std::atomic<bool> m_indexOpen{false};
  CCacheTotals m_totals;                   // guarded by the map lock
  std::string m_lastFileName = "00000000";  // guarded by the map lock
  std::recursive_mutex m_indexMutex;       // after the map lock
  int m_indexFile = -1;                    // guarded by the index mutex

  std::mutex m_reportMutex;
  std::string m_pendingReport;  // guarded by m_reportMutex
  bool m_reported = false;      // guarded by m_reportMutex
};
