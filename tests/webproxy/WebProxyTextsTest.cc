// Error pages, MIME types and HTTP dates: the texts the WWW proxy shows and
// reads, with their replacements in the settings store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SettingsFixture.h"
#include "webproxy/HTTPDate.h"
#include "webproxy/HTTPErrorPage.h"
#include "webproxy/MimeTypes.h"

namespace {

using WebProxyTextsTest = SettingsFixture;

TEST_F(WebProxyTextsTest, ErrorPagesUseBuiltInOrConfiguredTexts) {
  EXPECT_EQ(BuildHTTPErrorPage(HTTPErrorPages::kMalformedRequest),
            "HTTP/1.0 400 Malformed Request\r\n\r\n<HTML><HEAD><TITLE>Browser Error</TITLE></HEAD>\r\n"
            "<BODY><H1>Browser Error</H1><P><P>Your Browser sent a malformed request\r\n</BODY></HTML>\r\n");
  EXPECT_EQ(BuildHTTPErrorPage(HTTPErrorPages::kRequestDenied).substr(0, 29), "HTTP/1.0 401 Request denied\r\n");

  ASSERT_TRUE(WriteText("ErrorStrings\\HTTP", "ProtocolErrorTitle", "Nicht unterstuetzt"));
  ReloadReplaceableTexts();
  const std::string page = BuildHTTPErrorPage(HTTPErrorPages::kProtocolNotSupported);
  EXPECT_NE(page.find("<TITLE>Nicht unterstuetzt</TITLE>"), std::string::npos);
  EXPECT_NE(page.find("<H1>Nicht unterstuetzt</H1>"), std::string::npos);
  EXPECT_NE(page.find("Only HTTP, FTP and SSL are currently supported"), std::string::npos);
}

TEST_F(WebProxyTextsTest, SocketErrorPageEscapesItsMessage) {
  // Mended: a host name from the URL reached the page as markup.
  const std::string message = "Host name lookup for '<script>x</script>' failed";
  const std::string page = BuildHTTPErrorPage(HTTPErrorPages::kSocketError, &message);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.substr(0, 36), "HTTP/1.0 500 Internal Server Error\r\n");
  EXPECT_NE(page.find("<TITLE>Socket Error</TITLE>"), std::string::npos);
}

TEST_F(WebProxyTextsTest, MimeTypesFromTableThenSettings) {
  const std::vector<std::pair<std::string, std::string>> builtIn = {
      {"/docs/page.HTM", "text/html"},     {"a.Jpeg", "image/jpeg"},   {"x.png", "image/x-png"},
      {"arc.Z", "application/x-compress"}, {"a.tar.gz", "application/x-gzip"},
      {"/", "text/html"},                  {"README", "text/plain"},   {"clip.MOV", "video/quicktime"},
      {"a.bmp", "image/x-MS-bmp"},         {"x.z", "application/unknown"},
      {"/pkg-1.0/readme", "application/unknown"},
  };
  for (const auto& [name, type] : builtIn) EXPECT_EQ(GetMimeType(name), type) << name;

  ASSERT_TRUE(WriteText("MimeTypes", "z", "application/x-pack"));
  ASSERT_TRUE(WriteText("MimeTypes", "0/readme", "text/x-readme"));
  ASSERT_TRUE(WriteText("MimeTypes", "css", "text/css"));
  ASSERT_TRUE(WriteText("MimeTypes", "empty", ""));
  ASSERT_TRUE(WriteText("MimeTypes", "gif", "image/other"));
  EXPECT_EQ(GetMimeType("x.z"), "application/x-pack");
  EXPECT_EQ(GetMimeType("/pkg-1.0/readme"), "text/x-readme");
  EXPECT_EQ(GetMimeType("s.CSS"), "text/css");  // the store compares names without case
  EXPECT_EQ(GetMimeType("a.gif"), "image/gif");  // built-in types are not overridden
  EXPECT_EQ(GetMimeType("a.empty"), "application/unknown");

  ASSERT_TRUE(WriteText("MimeTypes", "DefaultMimeType", "application/octet-stream"));
  ASSERT_TRUE(WriteText("MimeTypes", "NoExtension", "text/x-plain"));
  EXPECT_EQ(GetMimeType("a.unknown"), "application/octet-stream");
  EXPECT_EQ(GetMimeType("Makefile"), "text/x-plain");
  EXPECT_EQ(GetMimeType("/"), "text/html");
}

TEST(HTTPDateTest, ThreeFormsOfOneInstant) {
  std::tm expected{};
  expected.tm_year = 94;
  expected.tm_mon = 10;
  expected.tm_mday = 6;
  expected.tm_hour = 8;
  expected.tm_min = 49;
  expected.tm_sec = 37;
  expected.tm_isdst = -1;
  const std::time_t instant = std::mktime(&expected);
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "sun, 06 NOV 1994 08:49:37 GMT"}) {
    std::time_t parsed = 0;
    EXPECT_TRUE(ParseHTTPDate(text, &parsed)) << text;
    EXPECT_EQ(parsed, instant) << text;
  }
  std::time_t twoThousands = 0;
  ASSERT_TRUE(ParseHTTPDate("Monday, 06-Nov-04 08:49:37 GMT", &twoThousands));
  EXPECT_GT(twoThousands, instant);
}

TEST(HTTPDateTest, RejectsInvalidDates) {
  for (const char* text : {
           "Sunday, 06-Nov-1994 08:49:37 GMT",      // the year becomes 3894
           "Sunday, 06-November-94 08:49:37 GMT",   // month written out
           "Sun, 06 Nox 1994 08:49:37 GMT",         // no such month
           "Sun, 32 Nov 1994 08:49:37 GMT",         // day
           "Sun, 06 Nov 1994 24:00:00 GMT",         // hour
           "Sun, 06 Nov 1994 08:60:37 GMT",         // minute
           "Sun, 06 Nov 1994 08:4",                 // cut short
           "Sun Nov  6 08:49:37",                   // no year
           "",                                      // nothing
           "Sun",                                   //
           "Sun, 06 Nov 1899 08:49:37 GMT",         // before 1900
       }) {
    std::time_t parsed = 0;
    EXPECT_FALSE(ParseHTTPDate(text, &parsed)) << text;
  }
}

TEST(HTTPDateTest, FormatsInUniversalTime) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
