// The web cache on a temporary directory: the index record form (golden
// bytes, every cut), file names, the index's recovery rules (duplicates,
// foreign file names, a cut or damaged index, an index that cannot be
// opened), the cache decision, the size limit with and without auto purge,
// replacement of an entry, Verify, and sessions racing a purge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SettingsFixture.h"
#include "webproxy/CCacheIndexRecord.h"
#include "webproxy/CCachePurgeCriterion.h"
#include "webproxy/CHTTPHeaderList.h"
#include "webproxy/CWWWCache.h"
#include "webproxy/HTTPDate.h"

namespace fs = std::filesystem;

namespace {

// Reads a whole file as bytes; a missing file gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents in binary mode, so bytes such as "\x00" are written as they are.
void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Fixed stored and last-modified times make the golden record's bytes predictable. Size and hit
// count default to 10 and 0.
CCacheEntry Entry(const std::string& url, const std::string& file, uint32_t size = 10, uint32_t hits = 0) {
  CCacheEntry entry;
  entry.m_url = url;
  entry.m_fileName = file;
  entry.m_stored = 0x01020304;
  entry.m_lastModified = 0x05060708;
  entry.m_contentType = "text/html";
  entry.m_size = size;
  entry.m_hitCount = hits;
  return entry;
}

// Serializes one entry exactly as the index file holds it.
std::string Record(const CCacheEntry& entry) {
  std::string out;
  CCacheIndexRecord::Append(out, entry);
  return out;
}

// The expected bytes lay out the record in order. The URL and file name come first, each as
// length-prefixed text. Then come the stored and last-modified times as 32-bit values, least
// significant byte first, so 0x01020304 becomes 04 03 02 01. Last are the content type, then size
// and hit count in the same 32-bit form.
TEST(CacheIndexRecord, GoldenBytesAndEveryCut) {
  const std::string record = Record(Entry("h/p", "0000000A", 0x11223344, 5));
  const std::string expected = std::string("\x03h/p\x08" "0000000A", 13) +
                               std::string("\x04\x03\x02\x01\x08\x07\x06\x05", 8) + "\x09text/html" +
                               std::string("\x44\x33\x22\x11\x05\x00\x00\x00", 8);
  EXPECT_EQ(record, expected);
  size_t offset = 0;
  CCacheEntry read;
  ASSERT_EQ(CCacheIndexRecord::Read(record, offset, read), CCacheIndexRecord::Result::kRecord);
  EXPECT_EQ(offset, record.size());
  EXPECT_EQ(read.m_url, "h/p");
  EXPECT_EQ(read.m_fileName, "0000000A");
  EXPECT_EQ(read.m_stored, 0x01020304u);
  EXPECT_EQ(read.m_lastModified, 0x05060708u);
  EXPECT_EQ(read.m_contentType, "text/html");
  EXPECT_EQ(read.m_size, 0x11223344u);
  EXPECT_EQ(read.HitCount(), 5u);
  // Every proper prefix must report kTruncated and leave offset at 0. A loader can then stop at a
  // cut record without consuming part of it, keeping everything read before.
  for (size_t cut = 0; cut < record.size(); ++cut) {
    size_t at = 0;
    EXPECT_EQ(CCacheIndexRecord::Read(std::string_view(record).substr(0, cut), at, read),
              CCacheIndexRecord::Result::kTruncated)
        << cut;
    EXPECT_EQ(at, 0u);
  }
}

// Each case's expected prefix shows the form used for that length. Lengths below 255 take one
// byte. 255 to 65533 take 0xFF and then a 16-bit length, so 65533 gives FF FD FF. 65534 takes 0xFF
// 0xFF 0xFF and then a 32-bit length. All lengths are stored least significant byte first.
TEST(CacheIndexRecord, TextLengthForms) {
  struct Case {
    size_t length;
    std::string prefix;
  };
  const Case cases[] = {
      {0, std::string("\x00", 1)},
      {254, "\xFE"},
      {255, std::string("\xFF\xFF\x00", 3)},
      {65533, "\xFF\xFD\xFF"},
      {65534, std::string("\xFF\xFF\xFF\xFE\xFF\x00\x00", 7)},
  };
  for (const Case& c : cases) {
    std::string out;
    CCacheIndexRecord::AppendText(out, std::string(c.length, 'x'));
    EXPECT_EQ(out.substr(0, c.prefix.size()), c.prefix) << c.length;
    EXPECT_EQ(out.size(), c.prefix.size() + c.length);
  }
  // The wide form of the archive: the marker, a plain prefix counting UTF-16
  // units, then the units.
  std::string wide = std::string("\xFF\xFE\xFF\x03h\x00/\x00\x01\x04", 10);
  std::string rest = Record(Entry("", "0000000B")).substr(1);
  size_t offset = 0;
  CCacheEntry read;
  ASSERT_EQ(CCacheIndexRecord::Read(wide + rest, offset, read), CCacheIndexRecord::Result::kRecord);
  EXPECT_EQ(read.m_url, "h/?");
  // A length no writer produces is damage, not a cut.
  std::string huge = std::string("\xFF\xFF\xFF\x00\x00\x00\x10", 7);
  offset = 0;
  EXPECT_EQ(CCacheIndexRecord::Read(huge, offset, read), CCacheIndexRecord::Result::kDamaged);
}

// Names count in base 36 over eight characters, digits before upper-case letters. The carry runs
// leftward, so 0000000Z is followed by 00000010, and the name after ZZZZZZZY is 00000000.
TEST(CacheFileNames, CountInBaseThirtySix) {
  EXPECT_EQ(CWWWCache::NextFileName("00000000"), "00000001");
  EXPECT_EQ(CWWWCache::NextFileName("00000009"), "0000000A");
  EXPECT_EQ(CWWWCache::NextFileName("0000000Z"), "00000010");
  EXPECT_EQ(CWWWCache::NextFileName("0ZZZZZZZ"), "10000000");
  EXPECT_EQ(CWWWCache::NextFileName("ZZZZZZZY"), "00000000");
  // The rejected names cover seven or nine characters, lower case, a slash and a dot.
  for (const char* bad : {"0000000", "../00000", "0000000a", "00000/00", "000000000"}) {
    EXPECT_FALSE(IsCacheFileName(bad)) << bad;
  }
  EXPECT_TRUE(IsCacheFileName("0A1Z9ZZZ"));
}

// Points the cache at a "cache" subdirectory of the fixture's temporary directory. Bodies are kept
// there as <name>.pvc and the index as cache.idx.
class CacheTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    dir = m_dir / "cache";
    cache.m_cacheDirectory = dir.string();
  }
  fs::path Index() const { return dir / "cache.idx"; }
  // Writes size bytes of filler; only the file's existence and length matter.
  void Body(const std::string& file, size_t size) { WriteFile(dir / (file + ".pvc"), std::string(size, 'b')); }
  bool HasBody(const std::string& file) const { return fs::exists(dir / (file + ".pvc")); }
  // Stores a response of `size` bytes under a key as a session would.
  std::shared_ptr<CCacheEntry> Store(const std::string& key, uint32_t size) {
    auto entry = cache.NewEntry(key);
    Body(entry->m_fileName, size);
    entry->m_size = size;
    // m_size is set before AddEntry, since the totals and the size limit are driven by it.
    cache.AddEntry(entry);
    return entry;
  }
  // Reads every record of the index file in order. The offset check fails the test if the file
  // ends in a partial or damaged record.
  std::vector<std::string> IndexURLs() const {
    const std::string data = ReadFile(Index());
    std::vector<std::string> urls;
    size_t offset = 0;
    CCacheEntry entry;
    while (CCacheIndexRecord::Read(data, offset, entry) == CCacheIndexRecord::Result::kRecord) urls.push_back(entry.m_url);
    EXPECT_EQ(offset, data.size());
    return urls;
  }

  fs::path dir;
  CWWWCache cache;
};

TEST_F(CacheTest, IndexRecoveryRules) {
  fs::create_directories(dir);
  Body("00000001", 10);
  Body("00000002", 10);
  Body("00000003", 10);
  WriteFile(m_dir / "victim.pvc", "must stay");
  // In order: a valid record, a seven-character file name, a name leading out of the directory, a
  // second record for h/a, a record reusing 00000002, and a valid record with size 7 and two hits.
  // A cut record for h/f follows.
  std::string index = Record(Entry("h/a", "00000001")) + Record(Entry("h/b", "0000002")) +
                      Record(Entry("h/c", "../victim")) + Record(Entry("h/a", "00000002")) +
                      Record(Entry("h/d", "00000002")) + Record(Entry("h/e", "00000003", 7, 2));
  // Cut inside the last record: read up to there, caching stays on.
  WriteFile(Index(), index + Record(Entry("h/f", "00000004")).substr(0, 9));
  // LoadIndex keeps every record it can read, drops the invalid ones, deletes the bodies of
  // replaced records and rewrites the index from what it keeps.
  cache.LoadIndex();
  // 3 is the value the tests expect whenever caching is fully on.
  EXPECT_EQ(cache.Options(), 3);
  EXPECT_EQ(cache.Lookup("h/a")->m_fileName, "00000002") << "the later record replaces the earlier";
  EXPECT_FALSE(HasBody("00000001")) << "the earlier record's file goes";
  EXPECT_FALSE(cache.Contains("h/b")) << "a seven-character name is dropped";
  EXPECT_FALSE(cache.Contains("h/c"));
  // The file outside the cache directory is left untouched, although a record named "../victim".
  EXPECT_EQ(ReadFile(m_dir / "victim.pvc"), "must stay");
  EXPECT_FALSE(cache.Contains("h/d")) << "a file already in use by another URL";
  EXPECT_TRUE(HasBody("00000002"));
  EXPECT_FALSE(cache.Contains("h/f"));
  EXPECT_EQ(IndexURLs(), (std::vector<std::string>{"h/a", "h/e"})) << "rewritten from the map";
  // Totals come from the kept entries: size 10 for h/a plus 7 for h/e gives 17. Hit bytes are hits
  // times size: 0*10 + 2*7 = 14.
  EXPECT_EQ(cache.Totals().totalSize, 17);
  EXPECT_EQ(cache.Totals().totalHitBytes, 14);
  // No cache.idx.new is left beside the index after the rewrite.
  EXPECT_FALSE(fs::exists(dir / "cache.idx.new"));
  // The next name follows the greatest one found.
  EXPECT_EQ(cache.NewEntry("h/x")->m_fileName, "00000004");
  // A cut at the very end is not treated as a failure, so no report is queued.
  EXPECT_TRUE(cache.TakeFailureReport().empty());
}

TEST_F(CacheTest, DamagedIndexKeepsWhatWasReadAndSwitchesCachingOff) {
  fs::create_directories(dir);
  Body("00000001", 10);
  // A valid record is followed by a length no writer produces. The records before the damage are
  // kept and the index is rewritten with them, but caching goes off and a report is queued.
  WriteFile(Index(), Record(Entry("h/a", "00000001")) + std::string("\xFF\xFF\xFF\x00\x00\x00\x7F", 7));
  cache.LoadIndex();
  EXPECT_EQ(cache.Options(), 0);
  EXPECT_TRUE(cache.Contains("h/a"));
  EXPECT_EQ(IndexURLs(), (std::vector<std::string>{"h/a"}));
  EXPECT_NE(cache.TakeFailureReport().find("damaged"), std::string::npos);
  // TakeFailureReport empties the report once it has been taken.
  EXPECT_TRUE(cache.TakeFailureReport().empty()) << "reported once";
}

// The cache directory is a regular file, so the index cannot be opened. Appends then fail and
// caching stays off.
TEST_F(CacheTest, IndexThatCannotBeOpenedLeavesCachingOff) {
  WriteFile(m_dir / "plainfile", "x");
  cache.m_cacheDirectory = (m_dir / "plainfile").string();
  cache.LoadIndex();
  EXPECT_EQ(cache.Options(), 0);
  EXPECT_FALSE(cache.AppendIndexRecord(Entry("h/a", "00000001")));
  EXPECT_NE(cache.TakeFailureReport().find("cannot be opened"), std::string::npos);
  // New settings do not switch it on while there is no index.
  cache.LoadSettings("Cache");
  EXPECT_EQ(cache.Options(), 0);
}

// Decide returns the action, whether to store the response and a replacement If-Modified-Since.
// now is passed in so that every age is exact.
TEST_F(CacheTest, DecisionFreshStaleAndConditional) {
  cache.LoadIndex();
  const std::time_t now = 1700000000;
  auto html = cache.NewEntry("h/page");
  html->m_contentType = "TEXT/HTML";
  html->m_stored = static_cast<uint32_t>(now - 86400);  // one day old; volatile entries keep two
  html->m_lastModified = static_cast<uint32_t>(now - 10 * 86400);
  cache.AddEntry(html);
  auto image = cache.NewEntry("h/image");
  image->m_contentType = "image/gif";
  image->m_stored = static_cast<uint32_t>(now - 3 * 86400);
  image->m_lastModified = static_cast<uint32_t>(now - 10 * 86400);
  cache.AddEntry(image);
  auto old = cache.NewEntry("h/old");
  old->m_contentType = "text/html";
  old->m_stored = static_cast<uint32_t>(now - 3 * 86400);
  old->m_lastModified = static_cast<uint32_t>(now - 10 * 86400);
  cache.AddEntry(old);

  // same equals the entries' last-modified time; earlier is ten days before it.
  const std::string same = FormatLocalHTTPDate(now - 10 * 86400);
  const std::string earlier = FormatLocalHTTPDate(now - 20 * 86400);
  struct Case {
    const char* key;
    const char* pragma;
    std::string ims;
    int32_t action;
    bool store;
    std::string rewritten;
  };
  const Case cases[] = {
      {"h/none", "", "", CWWWCache::kActionFetch, true, ""},
      {"h/page", "NO-CACHE", "", CWWWCache::kActionFetch, true, ""},
      {"h/page", "", "", CWWWCache::kActionSendCopy, false, ""},
      {"h/page", "", same, CWWWCache::kActionNotModified, false, ""},
      {"h/page", "", earlier, CWWWCache::kActionSendCopy, false, ""},
      {"h/page", "", "not a date", CWWWCache::kActionSendCopy, false, ""},
      {"h/image", "", "", CWWWCache::kActionSendCopy, false, ""},
      {"h/old", "", "", CWWWCache::kActionFetch, false, ""},
      {"h/old", "", "garbage", CWWWCache::kActionFetch, false, ""},
      {"h/old", "", earlier, CWWWCache::kActionRevalidateOwnDate, false, same},
      {"h/old", "", same, CWWWCache::kActionRevalidateClientDate, false, ""},
  };
  for (const Case& c : cases) {
    const CWWWCache::Decision d = cache.Decide(c.key, c.pragma, c.ims, now);
    EXPECT_EQ(d.action, c.action) << c.key << " " << c.ims;
    EXPECT_EQ(d.store, c.store) << c.key << " " << c.ims;
    EXPECT_EQ(d.ifModifiedSince, c.rewritten) << c.key << " " << c.ims;
  }
}

TEST_F(CacheTest, SizeLimitWithoutAutoPurgeStopsStoringUntilBackUnder) {
  // With a limit of 1, 1000 bytes stay under it while 2<<20 (2097152) bytes pass it.
  cache.m_maxSize = 1;
  cache.m_autoPurge = 0;
  cache.LoadIndex();
  const auto small = Store("h/small", 1000);
  // Passing the limit without auto purge removes the new entry and its body and clears
  // kStoreResponses.
  const auto big = Store("h/big", 2 << 20);
  EXPECT_FALSE(cache.Contains("h/big")) << "removed at once";
  EXPECT_FALSE(HasBody(big->m_fileName));
  EXPECT_EQ(cache.Options() & CWWWCache::kStoreResponses, 0);
  EXPECT_EQ(cache.Totals().totalSize, 1000);
  cache.RemoveURL("HTTP://h/small");
  EXPECT_FALSE(cache.Contains("h/small"));
  // Falling back under the limit turns storing on again.
  EXPECT_EQ(cache.Options(), 3) << "storing resumes under the limit";
}

// The purge filter matches entries with fewer than one hit. With auto purge, the idle entry goes
// and the one with a recorded hit stays.
TEST_F(CacheTest, AutoPurgeRemovesWhatThePurgeFilterMatches) {
  cache.m_maxSize = 1;
  auto filter = std::make_unique<CRequestFilter>();
  auto unused = std::make_unique<CCachePurgeCriterion>();
  unused->m_dataIndex = 4;
  unused->m_comparison = CRequestCriterion::kLessThan;
  unused->m_value.SetUnsigned(1);
  filter->AddCriterion(std::move(unused));
  cache.m_purgeFilter.AddFilter(std::move(filter));
  cache.LoadIndex();
  const auto hit = Store("h/hit", 300000);
  cache.RecordHit(*hit);
  const auto idle = Store("h/idle", 300000);
  // 300000 + 300000 + 600000 = 1200000 bytes passes the limit, where the first two stores alone
  // did not.
  Store("h/over", 600000);  // passes the limit: removed, then the purge runs
  EXPECT_TRUE(cache.Contains("h/hit"));
  EXPECT_FALSE(cache.Contains("h/idle"));
  EXPECT_FALSE(cache.Contains("h/over"));
  EXPECT_FALSE(HasBody(idle->m_fileName));
  EXPECT_TRUE(HasBody(hit->m_fileName));
  EXPECT_EQ(cache.Options(), 3);
  // The purge rewrites the index, leaving only the surviving entry in it.
  EXPECT_EQ(IndexURLs(), (std::vector<std::string>{"h/hit"}));
}

// NewEntry for a key already present gives a fresh file name each time and carries over the hit
// count. The old entry stays in the map until AddEntry replaces it.
TEST_F(CacheTest, TwoFetchesOfOneKeyLeaveOneEntryAndOneFile) {
  cache.LoadIndex();
  const auto first = Store("h/p", 100);
  cache.RecordHit(*first);
  auto a = cache.NewEntry("h/p");
  auto b = cache.NewEntry("h/p");
  EXPECT_NE(a->m_fileName, b->m_fileName);
  EXPECT_EQ(a->HitCount(), 1u) << "the hit count carries over";
  EXPECT_TRUE(cache.Contains("h/p")) << "the old copy serves until a new one is complete";
  Body(a->m_fileName, 40);
  a->m_size = 40;
  Body(b->m_fileName, 50);
  b->m_size = 50;
  // Each replacement deletes the body of the entry it displaces. The first copy and a's body both
  // go, and only b's 50 bytes are counted.
  cache.AddEntry(a);
  cache.AddEntry(b);
  EXPECT_EQ(cache.Lookup("h/p"), b);
  EXPECT_FALSE(HasBody(first->m_fileName));
  EXPECT_FALSE(HasBody(a->m_fileName));
  EXPECT_EQ(cache.Totals().totalSize, 50);
  size_t files = 0;
  for (const auto& item : fs::directory_iterator(dir)) files += item.path().extension() == ".pvc";
  EXPECT_EQ(files, 1u);
  // Appended records: the index names the key three times; a restart keeps
  // the last.
  EXPECT_EQ(IndexURLs().size(), 3u);
  CWWWCache again;
  again.m_cacheDirectory = dir.string();
  // A fresh cache on the same directory resolves h/p to b's file, since the last of the three
  // records wins.
  again.LoadIndex();
  EXPECT_EQ(again.Lookup("h/p")->m_fileName, b->m_fileName);
  EXPECT_TRUE(HasBody(b->m_fileName));
}

// Verify drops entries whose body file is missing and rewrites the index. CloseCache then empties
// the map and turns the options off.
TEST_F(CacheTest, VerifyForgetsEntriesWithoutFiles) {
  cache.LoadIndex();
  const auto kept = Store("h/kept", 10);
  const auto gone = Store("h/gone", 10);
  fs::remove(dir / (gone->m_fileName + ".pvc"));
  cache.Verify();
  EXPECT_TRUE(cache.Contains("h/kept"));
  EXPECT_FALSE(cache.Contains("h/gone"));
  EXPECT_EQ(IndexURLs(), (std::vector<std::string>{"h/kept"}));
  cache.CloseCache();
  EXPECT_FALSE(cache.Contains("h/kept"));
  EXPECT_EQ(cache.Options(), 0) << "nothing is stored once the cache is closed";
}

// Each case adds one header to a Content-Length base. These forbid storing: private in any case or
// with a field list, no-store as a whole token, Set-Cookie, Vary, a Content-Encoding other than
// identity, and Transfer-Encoding.
TEST(CacheResponses, WhatMayBeStored) {
  struct Case {
    const char* name;
    const char* value;
    bool storable;
  };
  const Case cases[] = {
      {"Content-Type", "text/html", true},
      {"Cache-Control", "max-age=60, public", true},
      {"Cache-Control", "max-age=60, Private", false},
      {"Cache-Control", "private=\"x\"", false},
      {"Cache-Control", "no-store", false},
      {"Cache-Control", "no-storex", true},
      {"Set-Cookie", "a=b", false},
      {"Vary", "Accept-Encoding", false},
      {"Content-Encoding", "gzip", false},
      {"Content-Encoding", "identity", true},
      {"Transfer-Encoding", "chunked", false},
  };
  for (const Case& c : cases) {
    CHTTPHeaderList headers;
    headers.Add("Content-Length", "10");
    headers.Add(c.name, c.value);
    EXPECT_EQ(CWWWCache::ResponseMayBeStored(headers), c.storable) << c.name << ": " << c.value;
  }
}

TEST_F(CacheTest, SessionsRacingPurgesAndReplacements) {
  // Entries are shared: a purge or a replacement while others read an entry
  // and count hits must leave every reader a whole entry.
  cache.m_maxSize = 1;
  auto filter = std::make_unique<CRequestFilter>();
  cache.m_purgeFilter.AddFilter(std::move(filter));  // an empty filter: purge everything
  cache.LoadIndex();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Readers stop early once the writer is done, so the joins need not wait for all 20000
      // lookups.
      for (int i = 0; i < 20000 && !stop; ++i) {
        if (auto entry = cache.Lookup("h/" + std::to_string(i % 8))) {
          cache.RecordHit(*entry);
          // Every entry a reader holds must still carry a full eight-character file name.
          EXPECT_EQ(entry->m_fileName.size(), 8u);
        }
      }
    });
  }
  // At 200000 bytes each, the stores repeatedly pass the limit and trigger the purge.
  for (int i = 0; i < 400; ++i) Store("h/" + std::to_string(i % 8), 200000);
  stop = true;
  for (auto& t : readers) t.join();
  // A final Purge after the readers have finished must leave no size counted and no body file on
  // disk.
  cache.Purge();
  EXPECT_EQ(cache.Totals().totalSize, 0);
  size_t files = 0;
  for (const auto& item : fs::directory_iterator(dir)) files += item.path().extension() == ".pvc";
  EXPECT_EQ(files, 0u);
}

}  // namespace
