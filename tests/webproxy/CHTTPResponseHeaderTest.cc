#include "webproxy/CHTTPResponseHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Intake = CHTTPResponseHeader::Intake;

TEST(CHTTPResponseHeaderTest, CollectsAcrossReadsAndSplitsOffTheBody) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // Every split point of the same bytes gives the same header and body.
  for (size_t split = 1; split < response.size(); ++split) {
    CHTTPResponseHeader header;
    std::string body;
    Intake first = header.Append(response.data(), split, &body);
    if (first == Intake::kComplete) {
      std::string rest;
      EXPECT_EQ(header.m_buffer.size() + body.size(), split);
      body += response.substr(split);
    } else {
      ASSERT_EQ(first, Intake::kMore) << split;
      ASSERT_EQ(header.Append(response.data() + split, response.size() - split, &body), Intake::kComplete);
    }
    EXPECT_EQ(header.m_buffer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") << split;
    EXPECT_EQ(body, "hello") << split;
    EXPECT_TRUE(header.m_complete);
  }
}

TEST(CHTTPResponseHeaderTest, AcceptsBareLineFeeds) {
  CHTTPResponseHeader header;
  std::string body;
  const std::string response = "HTTP/1.0 200 OK\nServer: s\n\nbody";
  ASSERT_EQ(header.Append(response.data(), response.size(), &body), Intake::kComplete);
  EXPECT_EQ(body, "body");
  header.HTTPParseResponse();
  EXPECT_EQ(header.m_code, 200);
  EXPECT_EQ(header.m_headers.Get("server"), "s");
}

TEST(CHTTPResponseHeaderTest, HeaderLinesAreNameColonValue) {
  // Mended: a header without a space after its colon ran into the next line
  // ("Content-Typetext/plainSet-Cookie: a=b" reached the client).
  const std::vector<std::string> responses = {
      "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nSet-Cookie: a=b\r\nX-Empty:\r\n\r\n",
      "HTTP/1.1 200 OK\nContent-Type:text/plain\r\nSet-Cookie: a=b\nX-Empty:\n\r\n",
      // Lenient with servers: white space before the colon goes, a folded
      // line joins the value above, a line without a colon is left out.
      "HTTP/1.1 200 OK\r\nContent-Type :text/plain\r\nno colon\r\nSet-Cookie:\r\n a=b\r\nX-Empty: \r\n\r\n",
  };
  for (const std::string& text : responses) {
    CHTTPResponseHeader header;
    std::string body;
    ASSERT_EQ(header.Append(text.data(), text.size(), &body), Intake::kComplete) << text;
    header.HTTPParseResponse();
    EXPECT_EQ(header.FormatForClient(true),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=b\r\nX-Empty:\r\n\r\n")
        << text;
  }
  // Nothing that could end a line for the client passes through.
  static const char kSplit[] = "HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\nX-C: \0\r\n\r\n";
  const std::string split(kSplit, sizeof kSplit - 1);
  CHTTPResponseHeader header;
  std::string body;
  ASSERT_EQ(header.Append(split.data(), split.size(), &body), Intake::kComplete);
  header.HTTPParseResponse();
  EXPECT_EQ(header.FormatForClient(true), "HTTP/1.1 200 OK\r\nX-A: 1 X-B: 2\r\nX-C:\r\n\r\n");
}

TEST(CHTTPResponseHeaderTest, AHeaderThatNeverEndsIsBounded) {
  // Mended: the header buffer grew for as long as a server kept sending.
  CHTTPResponseHeader header;
  std::string body;
  const std::string chunk(8096, 'x');
  Intake intake = Intake::kMore;
  for (int i = 0; i < 100 && intake == Intake::kMore; ++i) intake = header.Append(chunk.data(), chunk.size(), &body);
  EXPECT_EQ(intake, Intake::kTooLarge);
  EXPECT_LE(header.m_buffer.size(), CHTTPResponseHeader::kMaxHeaderBuffer + chunk.size());
}

struct StatusCase {
  std::string header;
  int32_t code;
  std::string statusLine;
};

TEST(CHTTPResponseHeaderTest, RewritesTheStatusLineAndDropsConnectionHeaders) {
  const std::vector<StatusCase> cases = {
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404, "HTTP/1.0 404 Not Found\r\n"},
      {"HTTP/1.0 99 Odd\r\n\r\n", 99, "HTTP/1.0  99 Odd\r\n"},
      {"HTTP/1.1 200\r\n\r\n", 200, "HTTP/1.1 200 \r\n"},
      {"HTTP/1.1 abc Broken Code\r\n\r\n", 0, "HTTP/1.1   0 Broken Code\r\n"},
      {"HTTP/1.1 301 Moved  Permanently\r\n\r\n", 301, "HTTP/1.1 301 Moved  Permanently\r\n"},
  };
  for (const StatusCase& c : cases) {
    CHTTPResponseHeader header;
    std::string body;
    ASSERT_EQ(header.Append(c.header.data(), c.header.size(), &body), Intake::kComplete);
    header.HTTPParseResponse();
    EXPECT_EQ(header.m_code, c.code) << c.header;
    EXPECT_EQ(header.FormatForClient(), c.statusLine + "Connection: close\r\n\r\n") << c.header;
  }

  CHTTPResponseHeader header;
  std::string body;
  const std::string text =
      "HTTP/1.1 200 OK\r\nDate: d\r\nCONNECTION: keep-alive\r\nKeep-Alive: timeout=5\r\n"
      "connection: x\r\nProxy-Connection: y\r\nContent-Type: text/plain; charset=x\r\n\r\n";
  ASSERT_EQ(header.Append(text.data(), text.size(), &body), Intake::kComplete);
  header.HTTPParseResponse();
  EXPECT_EQ(header.FormatForClient(),
            "HTTP/1.1 200 OK\r\nDate: d\r\nKeep-Alive: timeout=5\r\nContent-Type: text/plain; charset=x\r\n"
            "Connection: close\r\n\r\n");
  // A tunnel opened by an upstream proxy carries on after its answer.
  EXPECT_EQ(header.FormatForClient(true),
            "HTTP/1.1 200 OK\r\nDate: d\r\nKeep-Alive: timeout=5\r\nContent-Type: text/plain; charset=x\r\n\r\n");
}

}  // namespace
