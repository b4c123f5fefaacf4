// Request criteria, filters and collections: the comparisons and their type
// gate, "not", the variable tables, the rendered line, the purge criteria on
// cache entries, the AND/OR of filters and collections, and the settings
// layout (a removed filter must not come back after a save).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "SettingsFixture.h"
#include "engine/store/SettingsStore.h"
#include "framework/CPVDataObject.h"
#include "framework/CSession.h"
#include "webproxy/CCacheEntry.h"
#include "webproxy/CCachePurgeCriterion.h"
#include "webproxy/CRequestCriterion.h"
#include "webproxy/CRequestFilter.h"
#include "webproxy/CRequestFilterCollection.h"

namespace {

// A session that answers what a WWW session would: the base's client values
// and the request's method, URL and headers.
class FakeSession : public CSession {
 public:
  // Codes 13 and 15 answer with the method and URL fields. Any other code falls back to CSession,
  // which supplies client values such as the port read at code 1 from m_clientPort.
  void GetActivityValue(uint32_t code, CPVDataObject& value) override {
    if (code == 13) {
      value.SetText(method);
    } else if (code == 15) {
      value.SetText(url);
    } else {
      CSession::GetActivityValue(code, value);
    }
  }
  // A header that is not present reads as empty text instead of failing.
  void GetRequestValue(const std::string& name, CPVDataObject& value) override {
    const auto it = headers.find(name);
    value.SetText(it == headers.end() ? "" : it->second);
  }
  // Defaults let each test change only the field it checks.
  std::string method = "GET";
  std::string url = "host/a/b";
  std::map<std::string, std::string> headers;
};

// Text and Unsigned build typed values, since comparisons check the value's type before comparing.
CPVDataObject Text(const std::string& text) {
  CPVDataObject v;
  v.SetText(text);
  return v;
}
CPVDataObject Unsigned(uint32_t n) {
  CPVDataObject v;
  v.SetUnsigned(n);
  return v;
}

// Builds a criterion of type T with its fields set directly. T lets the same helper make a
// CCachePurgeCriterion, whose m_dataIndex refers to a different table when it is asked about a
// cache entry. m_not is stored as 1 or 0.
template <class T = CRequestCriterion>
std::unique_ptr<T> Criterion(int32_t index, int32_t comparison, const CPVDataObject& value, bool negate = false,
                             const std::string& variableName = "") {
  auto c = std::make_unique<T>();
  c->m_dataIndex = index;
  c->m_comparison = comparison;
  c->m_value = value;
  c->m_not = negate ? 1 : 0;
  c->m_variableName = variableName;
  return c;
}

TEST(RequestCriterion, ComparisonsTypeGateAndNot) {
  FakeSession session;
  session.m_clientPort = 1025;
  session.headers["User-Agent"] = "Mozilla/5.0 CURL";
  struct Case {
    const char* what;
    int32_t index;
    int32_t comparison;
    CPVDataObject value;
    bool negate;
    bool expected;
  };
  // kEquals compares exactly, while kBeginsWith, kEndsWith and kContains ignore case and fail when
  // the value is longer than the field. kGreaterThan is strict (1025 is not greater than 1025). A
  // text value given to a numeric comparison, a number given to kContains, a text compared with a
  // number, a comparison code outside the table (7, -1) and variable 25 all give false even with
  // m_not set. m_not inverts only a comparison that actually ran.
  const Case cases[] = {
      {"method equals is exact", 13, CRequestCriterion::kEquals, Text("get"), false, false},
      {"method equals", 13, CRequestCriterion::kEquals, Text("GET"), false, true},
      {"begins with ignores case", 13, CRequestCriterion::kBeginsWith, Text("get"), false, true},
      {"begins with a longer value", 13, CRequestCriterion::kBeginsWith, Text("GETTER"), false, false},
      {"ends with", 15, CRequestCriterion::kEndsWith, Text("/A/B"), false, true},
      {"ends with a longer value", 15, CRequestCriterion::kEndsWith, Text("xhost/a/b"), false, false},
      {"contains ignores case", 15, CRequestCriterion::kContains, Text("ST/A"), false, true},
      {"header contains ignores case", 18, CRequestCriterion::kContains, Text("curl"), false, true},
      {"port greater than", 1, CRequestCriterion::kGreaterThan, Unsigned(1024), false, true},
      {"port greater than, not", 1, CRequestCriterion::kGreaterThan, Unsigned(1024), true, false},
      {"port not greater than itself", 1, CRequestCriterion::kGreaterThan, Unsigned(1025), false, false},
      {"port not greater, not", 1, CRequestCriterion::kGreaterThan, Unsigned(1025), true, true},
      {"port less than", 1, CRequestCriterion::kLessThan, Unsigned(2000), false, true},
      {"greater than a text fails the gate", 1, CRequestCriterion::kGreaterThan, Text("1"), false, false},
      {"...and not does not invert it", 1, CRequestCriterion::kGreaterThan, Text("1"), true, false},
      {"contains with a number fails the gate", 15, CRequestCriterion::kContains, Unsigned(1), true, false},
      {"types differ: not equal", 1, CRequestCriterion::kEquals, Text("1025"), false, false},
      {"a value the session does not supply is empty", 20, CRequestCriterion::kIsEmpty, Text(""), false, true},
      {"comparison outside the table", 13, 7, Text("GET"), false, false},
      {"...whatever not says", 13, -1, Text("GET"), true, false},
      {"variable outside the table", 25, CRequestCriterion::kIsEmpty, Text(""), true, false},
  };
  for (const Case& c : cases) {
    // Every criterion is given "User-Agent" as m_variableName; index 18 reads the header it names.
    const auto criterion = Criterion(c.index, c.comparison, c.value, c.negate, "User-Agent");
    EXPECT_EQ(criterion->Evaluate(session), c.expected) << c.what;
  }
  // A request criterion says nothing about cache entries.
  CCacheEntry entry;
  // EvaluateEntry on a plain request criterion returns false, even for kIsEmpty on an empty value.
  EXPECT_FALSE(Criterion(0, CRequestCriterion::kIsEmpty, Text(""))->EvaluateEntry(entry));
}

// Describe builds "[Not ]<label> <comparison> <value>": text values in quotes, numbers plain, and
// the header label followed by the variable name. It also stores the line into Description.
TEST(RequestCriterion, RenderedLine) {
  CPVDataObject real;
  real.SetReal(2.5);
  CPVDataObject negative;
  negative.SetSigned(-3);
  EXPECT_EQ(Criterion(18, CRequestCriterion::kContains, Text("curl"), true, "User-Agent")->Describe(),
            "Not HTTP Header field User-Agent contains \"curl\"");
  EXPECT_EQ(Criterion(13, CRequestCriterion::kEquals, Text("POST"))->Describe(), "HTTP Method equals \"POST\"");
  EXPECT_EQ(Criterion(1, CRequestCriterion::kGreaterThan, Unsigned(1024))->Describe(),
            "Client port number greater than 1024");
  EXPECT_EQ(Criterion(11, CRequestCriterion::kLessThan, negative)->Describe(), "User: Account balance less than -3");
  // A CCachePurgeCriterion takes labels from its own table, so indexes 6 and 4 name cache
  // properties here. The real 2.5 is printed as "2.5".
  EXPECT_EQ(Criterion<CCachePurgeCriterion>(6, CRequestCriterion::kLessThan, real)->Describe(),
            "Relative Cache efficiency (%) less than 2.5");
  EXPECT_EQ(Criterion<CCachePurgeCriterion>(4, CRequestCriterion::kLessThan, Unsigned(1))->Describe(),
            "Hit count less than 1");
  // Out of its own table: the description stays.
  auto outside = Criterion<CCachePurgeCriterion>(7, CRequestCriterion::kEquals, Text("x"));
  outside->Description = "kept";
  EXPECT_EQ(outside->Describe(), "kept");
  // The line becomes the description.
  auto line = Criterion(13, CRequestCriterion::kIsEmpty, Text(""));
  line->Describe();
  // Even an empty text value is rendered as a pair of quotes.
  EXPECT_EQ(line->Description, "HTTP Method is empty \"\"");
}

TEST(CachePurgeCriterion, EntryProperties) {
  // The entry reads the shared totals through m_totals, so the efficiency at index 6 is worked out
  // against the whole cache, as in the 6000 traced below.
  CCacheTotals totals{1000, 50};
  CCacheEntry entry;
  entry.m_url = "h/p";
  entry.m_fileName = "0000000A";
  entry.m_size = 100001;
  entry.m_contentType = "text/html";
  entry.m_hitCount = 3;
  entry.m_totals = &totals;
  CPVDataObject real;
  real.SetReal(6000.0);  // 3 * 1000 * 100 / 50
  struct Case {
    int32_t index;
    int32_t comparison;
    CPVDataObject value;
    bool expected;
  };
  // By the values used, the entry table runs: 0 URL, 1 file name, 2 size, 3 content type, 4 hit
  // count, 5 hits times size (3 * 100001 = 300003), 6 relative efficiency. Index 7 is outside the
  // table and gives false. Text comparisons ignore case ("H/" begins "h/p").
  const Case cases[] = {
      {2, CRequestCriterion::kGreaterThan, Unsigned(100000), true},
      {2, CRequestCriterion::kGreaterThan, Unsigned(100001), false},
      {4, CRequestCriterion::kLessThan, Unsigned(1), false},
      {4, CRequestCriterion::kEquals, Unsigned(3), true},
      {5, CRequestCriterion::kEquals, Unsigned(300003), true},
      {6, CRequestCriterion::kEquals, real, true},
      {0, CRequestCriterion::kBeginsWith, Text("H/"), true},
      {1, CRequestCriterion::kEquals, Text("0000000A"), true},
      {3, CRequestCriterion::kContains, Text("HTML"), true},
      {7, CRequestCriterion::kIsEmpty, Text(""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Criterion<CCachePurgeCriterion>(c.index, c.comparison, c.value)->EvaluateEntry(entry), c.expected)
        << "index " << c.index;
  }
  // Without hits anywhere the efficiency is 100.
  totals.totalHitBytes = 0;
  CPVDataObject hundred;
  hundred.SetReal(100.0);
  EXPECT_TRUE(Criterion<CCachePurgeCriterion>(6, CRequestCriterion::kEquals, hundred)->EvaluateEntry(entry));
  // Asked about a session, a purge criterion reads the request variables.
  FakeSession session;
  // Evaluate with a session uses the request table, where 13 is the method, not the entry table.
  EXPECT_TRUE(Criterion<CCachePurgeCriterion>(13, CRequestCriterion::kEquals, Text("GET"))->Evaluate(session));
}

// A filter ANDs its criteria and a collection ORs its filters. The empty cases fall on opposite
// sides: an empty collection matches nothing, while an empty filter matches everything.
TEST(RequestFilterCollection, AndOfCriteriaOrOfFilters) {
  FakeSession session;
  CRequestFilterCollection collection;
  CCacheEntry entry;
  EXPECT_FALSE(collection.MatchesRequest(session)) << "an empty collection matches nothing";
  EXPECT_FALSE(collection.MatchesEntry(entry));

  auto both = std::make_unique<CRequestFilter>();
  both->AddCriterion(Criterion(13, CRequestCriterion::kEquals, Text("POST")));
  both->AddCriterion(Criterion(15, CRequestCriterion::kContains, Text("host")));
  // The session's default method is GET, so the first criterion already fails.
  EXPECT_FALSE(both->MatchesRequest(session));
  session.method = "POST";
  EXPECT_TRUE(both->MatchesRequest(session));
  session.url = "elsewhere/";
  EXPECT_FALSE(both->MatchesRequest(session)) << "every criterion must hold";
  collection.AddFilter(std::move(both));
  // With its only filter failing, the collection fails too.
  EXPECT_FALSE(collection.MatchesRequest(session));

  // ORed with the failing filter, the empty filter makes the collection match both the request and
  // the entry.
  collection.AddFilter(std::make_unique<CRequestFilter>());
  EXPECT_TRUE(collection.MatchesRequest(session)) << "an empty filter matches everything";
  EXPECT_TRUE(collection.MatchesEntry(entry));
}

class FilterSettingsTest : public SettingsFixture {};

// SaveToRegistry writes each filter under FilterN and each criterion under CriterionN, numbered
// from 0 in list order. A Type value names the class so that LoadFromRegistry can recreate the
// right subclass.
TEST_F(FilterSettingsTest, SavedAndLoadedAndRemovedFiltersStayRemoved) {
  CRequestFilterCollection saved;
  auto first = std::make_unique<CRequestFilter>();
  first->Name = "posts";
  first->Description = "no uploads";
  first->AddCriterion(Criterion(18, CRequestCriterion::kBeginsWith, Text("curl"), true, "User-Agent"));
  auto purge = Criterion<CCachePurgeCriterion>(4, CRequestCriterion::kLessThan, Unsigned(1));
  purge->Name = "unused";
  first->AddCriterion(std::move(purge));
  saved.AddFilter(std::move(first));
  auto second = std::make_unique<CRequestFilter>();
  second->Name = "second";
  saved.AddFilter(std::move(second));
  saved.SaveToRegistry("Cache\\PurgeFilter");
  // Criterion1 is the second criterion of the first filter, the purge one.
  EXPECT_EQ(ReadText("Cache\\PurgeFilter\\Filter0\\Criterion1", "Type", ""), "CCachePurgeCriterion");
  // A criterion of a class that does not exist is skipped.
  WriteText("Cache\\PurgeFilter\\Filter0\\Criterion2", std::string("Type"), std::string("CNoSuchCriterion"));

  // Loading rebuilds filters and criteria in saved order. The unknown Type written above is
  // skipped, leaving two criteria.
  CRequestFilterCollection loaded;
  loaded.LoadFromRegistry("Cache\\PurgeFilter");
  ASSERT_EQ(loaded.GetCount(), 2u);
  const CRequestFilter* filter = loaded.GetHead();
  EXPECT_EQ(filter->Name, "posts");
  EXPECT_EQ(filter->Description, "no uploads");
  // The head is the header criterion and the tail the purge criterion, each with every field
  // restored, including the value's type.
  ASSERT_EQ(filter->Criteria().GetCount(), 2u);
  const CRequestCriterion* header = filter->Criteria().GetHead();
  EXPECT_STREQ(header->GetClassName(), "CRequestCriterion");
  EXPECT_EQ(header->m_dataIndex, 18);
  EXPECT_EQ(header->m_comparison, CRequestCriterion::kBeginsWith);
  EXPECT_EQ(header->m_variableName, "User-Agent");
  EXPECT_EQ(header->m_not, 1u);
  EXPECT_EQ(header->m_value.m_type, CPVDataObject::kText);
  EXPECT_EQ(header->m_value.m_text, "curl");
  const CRequestCriterion* unused = filter->Criteria().GetTail();
  EXPECT_STREQ(unused->GetClassName(), "CCachePurgeCriterion");
  EXPECT_EQ(unused->Name, "unused");
  EXPECT_EQ(unused->m_value.m_unsigned, 1u);

  // One filter fewer: the saved tree must not keep the old one.
  delete loaded.RemoveHead();
  loaded.SaveToRegistry("Cache\\PurgeFilter");
  CRequestFilterCollection again;
  again.LoadFromRegistry("Cache\\PurgeFilter");
  ASSERT_EQ(again.GetCount(), 1u);
  EXPECT_EQ(again.GetHead()->Name, "second");
  // Loading again replaces rather than adds.
  again.LoadFromRegistry("Cache\\PurgeFilter");
  EXPECT_EQ(again.GetCount(), 1u);
}

}  // namespace
