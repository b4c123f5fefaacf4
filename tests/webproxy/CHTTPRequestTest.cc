/*
 * Checks CHTTPRequest through its whole path. Receive gathers bytes until the header block ends,
 * HTTPParseRequest splits the request line and headers into fields and returns an Outcome, and
 * BuildUpstreamRequest writes what goes on to a server or an upstream proxy. Most tests go through
 * the Parsed helper, so each text there must first be complete and then give the expected Outcome.
 * The cases cover URL forms, header rules, line ends, framing and control bytes that make a
 * request malformed, size bounds, port ranges, the CNonProxySettings actions, internal resources
 * and the scheme text table.
 */
#include "webproxy/CHTTPRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Outcome = CHTTPRequest::Outcome;
using Intake = CHTTPRequest::Intake;

// Feeds the whole text in one Receive call and then parses it. EXPECT is used rather than ASSERT
// because gtest's ASSERT needs a void function. A failing case therefore still returns the
// request, so the caller's own checks run, and the text in each message tells the cases apart.
CHTTPRequest Parsed(const std::string& text, const CNonProxySettings& settings = {},
                    Outcome expected = Outcome::kHandle) {
  CHTTPRequest request;
  // A text whose header block has not ended fails here, before the parse is judged.
  EXPECT_EQ(request.Receive(text.data(), text.size()), Intake::kComplete) << text;
  EXPECT_EQ(request.HTTPParseRequest(settings), expected) << text;
  return request;
}

// One row per request text. scheme is one of the kScheme constants, port is the URL's number or
// the scheme's default, and target and cacheKey are the rebuilt forms the rows show, both without
// the query.
struct ParseCase {
  const char* text;
  std::string method;
  int32_t scheme;
  std::string host;
  uint32_t port;
  std::string path;
  std::string query;
  std::string version;
  std::string target;
  std::string cacheKey;
};

TEST(CHTTPRequestTest, ParsesRequestLinesIntoTargetAndCacheKey) {
  const std::vector<ParseCase> cases = {
      {"GET http://host/a/b?x=1 HTTP/1.0\r\nHost: host\r\n\r\n", "GET", kSchemeHTTP, "host", 80, "/a/b", "x=1",
       "HTTP/1.0", "http://host/a/b", "host/a/b"},
      {"GET http://host:8080 HTTP/1.1\r\n\r\n", "GET", kSchemeHTTP, "host", 8080, "/", "", "HTTP/1.1",
       "http://host:8080/", "host:8080/"},
      {"GET ftp://host/pub/f HTTP/1.0\r\n\r\n", "GET", kSchemeFTP, "host", 21, "/pub/f", "", "HTTP/1.0",
       "ftp://host/pub/f", "host:/pub/f"},
      {"CONNECT host:443 HTTP/1.0\r\n\r\n", "CONNECT", kSchemeSSL, "host", 443, "/", "", "HTTP/1.0",
       "SSL://host:443/", "host:443/"},
      {"CONNECT host HTTP/1.0\r\n\r\n", "CONNECT", kSchemeSSL, "host", 80, "/", "", "HTTP/1.0", "SSL://host/",
       "host/"},
      // The method is compared with regard to case: the host becomes the
      // scheme text and the two characters after ":" are skipped.
      {"connect host:443 HTTP/1.0\r\n\r\n", "connect", kSchemeUnknown, "3", 0, "/", "", "HTTP/1.0", "host://3/",
       "3:/"},
      {"GET gopher://g.example/1 HTTP/1.0\r\n\r\n", "GET", kSchemeGopher, "g.example", 0, "/1", "", "HTTP/1.0",
       "gopher://g.example/1", "g.example:/1"},
      {"GET HTTPS://h/x HTTP/1.0\r\n\r\n", "GET", kSchemeHTTPS, "h", 80, "/x", "", "HTTP/1.0", "HTTPS://h/x", "h/x"},
      // Without a version the first line end completes the request.
      {"GET http://h/x\r\n", "GET", kSchemeHTTP, "h", 80, "/x", "", "", "http://h/x", "h/x"},
      {"GET http://h\r\n", "GET", kSchemeHTTP, "h", 80, "/", "", "", "http://h/", "h/"},
      {"GET http://h/x?a=1?b HTTP/1.0\r\n\r\n", "GET", kSchemeHTTP, "h", 80, "/x", "a=1?b", "HTTP/1.0", "http://h/x",
       "h/x"},
  };
  // Every field is checked for every row, so a row shows each field the parse sets.
  for (const ParseCase& c : cases) {
    const CHTTPRequest r = Parsed(c.text);
    EXPECT_EQ(r.m_method, c.method) << c.text;
    EXPECT_EQ(r.m_scheme, c.scheme) << c.text;
    EXPECT_EQ(r.m_serverHost, c.host) << c.text;
    EXPECT_EQ(r.m_serverPort, c.port) << c.text;
    EXPECT_EQ(r.m_path, c.path) << c.text;
    EXPECT_EQ(r.m_query, c.query) << c.text;
    EXPECT_EQ(r.m_version, c.version) << c.text;
    EXPECT_EQ(r.m_target, c.target) << c.text;
    EXPECT_EQ(r.m_cacheKey, c.cacheKey) << c.text;
  }
}

// Values lose leading and trailing spaces and tabs ("Y: \t2 " gives "2") but keep inner runs ("a b
// c"). Get ignores case, and Format writes "name: value" lines in arrival order, with no space
// after the colon of an empty value.
TEST(CHTTPRequestTest, HeaderLinesAreNameColonValueInOrderAndCase) {
  // Mended: a header without a space after its colon ran into the next line
  // ("Host:h" and "X-Empty:" became part of the following header's name).
  const CHTTPRequest r = Parsed(
      "GET http://h/ HTTP/1.1\r\nHost:h\r\nUser-Agent: a b  c\r\nX:1\r\nX-Empty:\r\nY: \t2 \r\n"
      "Accept:  */*\r\n\r\n");
  const std::vector<CHTTPHeader> expected = {
      {"Host", "h"}, {"User-Agent", "a b  c"}, {"X", "1"}, {"X-Empty", ""}, {"Y", "2"}, {"Accept", "*/*"}};
  // ASSERT stops the test on a count mismatch, so the loop below never indexes past Entries.
  ASSERT_EQ(r.m_headers.Count(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.m_headers.Entries()[i].m_name, expected[i].m_name) << i;
    EXPECT_EQ(r.m_headers.Entries()[i].m_value, expected[i].m_value) << i;
  }
  EXPECT_EQ(r.m_headers.Get("user-agent"), "a b  c");
  EXPECT_EQ(r.m_headers.Format(), "Host: h\r\nUser-Agent: a b  c\r\nX: 1\r\nX-Empty:\r\nY: 2\r\nAccept: */*\r\n");
}

TEST(CHTTPRequestTest, HopByHopHeadersHostAndProxyCredentials) {
  // Mended: the headers the client's Connection names went on to the server,
  // a Host naming another server than the URL did too, and so did the
  // client's proxy credentials.
  const std::string text =
      "GET http://h:8080/p HTTP/1.1\r\nHost: elsewhere\r\nConnection: keep-alive, X-Hop,Content-Length\r\n"
      "Keep-Alive: 300\r\nX-Hop: 1\r\nProxy-Connection: keep-alive\r\nConnection: close\r\nX-Keep: 2\r\n"
      "HOST: second\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
  // Only X-Keep survives from the client. Connection, Keep-Alive, Proxy-Connection, the headers
  // the Connection lines name (X-Hop, Content-Length) and the second HOST all go, and Host becomes
  // the URL's host with its port.
  const std::string kept = "X-Keep: 2\r\n";
  // Mode 0 sends the origin form "/p" with no proxy credentials, and Connection: close always
  // comes last.
  CHTTPRequest direct = Parsed(text);
  EXPECT_EQ(direct.BuildUpstreamRequest(0u),
            "GET /p HTTP/1.1\r\nHost: h:8080\r\n" + kept + "Connection: close\r\n\r\n");
  // The values 2 and 4 also leave Proxy-Authorization out. Each run parses afresh, so no build
  // sees the effects of an earlier one.
  for (uint32_t tunnelled : {2u, 4u}) {
    CHTTPRequest r = Parsed(text);
    EXPECT_EQ(r.BuildUpstreamRequest(tunnelled).find("Proxy-Authorization"), std::string::npos) << tunnelled;
  }
  // Mode 1 keeps the absolute URL in the request line and passes Proxy-Authorization on after the
  // kept headers.
  CHTTPRequest proxied = Parsed(text);
  EXPECT_EQ(proxied.BuildUpstreamRequest(1u),
            "GET http://h:8080/p HTTP/1.1\r\nHost: h:8080\r\n" + kept +
                "Proxy-Authorization: Basic dTpw\r\nConnection: close\r\n\r\n");
  // Without a Host of its own the request gets one, first; a tunnel names
  // its port.
  EXPECT_EQ(Parsed("GET http://h/ HTTP/1.0\r\nA: b\r\n\r\n").m_headers.Format(), "Host: h\r\nA: b\r\n");
  // A CONNECT's Host is replaced with host:port even when the client sent one.
  EXPECT_EQ(Parsed("CONNECT h:443 HTTP/1.1\r\nHost: x\r\n\r\n").m_headers.Get("host"), "h:443");
  // A request forwarded to the inner server keeps the name the client used.
  CNonProxySettings inner;
  // Action 1 sends origin-form requests to m_host.
  inner.m_action = 1;
  inner.m_host = "inner";
  EXPECT_EQ(Parsed("GET /a HTTP/1.0\r\nHost: proxy\r\n\r\n", inner).m_headers.Get("host"), "proxy");
}

TEST(CHTTPRequestTest, LineFeedAloneEndsALine) {
  // Mended: a request with bare LF line ends was never complete.
  const std::vector<std::string> texts = {
      "GET http://h/x HTTP/1.0\nHost: h\nA:1\n\n",
      "GET http://h/x HTTP/1.0\r\nHost: h\nA:1\r\n\n",
      "GET http://h/x HTTP/1.0\nHost: h\nA:1\n\r\n",
      "\r\n\nGET http://h/x HTTP/1.0\r\nHost: h\r\nA:1\r\n\r\n",
  };
  for (const std::string& text : texts) {
    // Every split point of the same bytes completes at the blank line only.
    for (size_t split = 1; split < text.size(); ++split) {
      CHTTPRequest r;
      EXPECT_EQ(r.Receive(text.data(), split), Intake::kIncomplete) << split << " " << text;
      ASSERT_EQ(r.Receive(text.data() + split, text.size() - split), Intake::kComplete) << split << " " << text;
    }
    const CHTTPRequest r = Parsed(text);
    EXPECT_EQ(r.m_path, "/x");
    EXPECT_EQ(r.m_version, "HTTP/1.0");
    EXPECT_EQ(r.m_headers.Format(), "Host: h\r\nA: 1\r\n") << text;
  }
  CHTTPRequest bare;
  // With no version, one LF completes the request; 15 is the length of that literal.
  EXPECT_EQ(bare.Receive("GET http://h/x\n", 15), Intake::kComplete);
}

TEST(CHTTPRequestTest, AmbiguousFramingAndControlBytesAreMalformed) {
  // Mended: requests that a server could frame differently from the proxy,
  // and hosts holding bytes that reached the resolver and the log lines.
  const std::vector<std::string> heads = {
      "GET http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "GET http://h/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n",
      "GET http://h/ HTTP/1.1\r\nContent-Length: 5, 6\r\n",
      "GET http://h/ HTTP/1.1\r\nContent-Length: +5\r\n",
      "GET http://h/ HTTP/1.1\r\nContent-Length: -1\r\n",
      "GET http://h/ HTTP/1.1\r\nContent-Length: 0x10\r\n",
      "GET http://h/ HTTP/1.1\r\nContent-Length: 5 5\r\n",
      "GET http://h/ HTTP/1.1\r\nContent-Length:\r\n",
      "GET http://h/ HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n",
      "GET http://h/ HTTP/1.1\r\nX-Folded: a\r\n b\r\n",
      "GET http://h/ HTTP/1.1\r\nX-Folded: a\r\n\tb\r\n",
      "GET http://h/ HTTP/1.1\r\nNo colon here\r\n",
      "GET http://h/ HTTP/1.1\r\nContent-Length : 5\r\n",
      "GET http://h/ HTTP/1.1\r\n: empty name\r\n",
      "GET http://h/ HTTP/1.1\r\nX: a\rb\r\n",
      std::string("GET http://h/ HTTP/1.1\r\nX: a\0b\r\n", 32),
      std::string("GET http://h\0x/ HTTP/1.1\r\n", 26),
      "GET http://h\rx/ HTTP/1.1\r\n",
      "GET http://h\tx/ HTTP/1.1\r\n",
      "GET http://h\x1b[31m/ HTTP/1.1\r\n",
      "GET http://h/a\x01b HTTP/1.1\r\n",
      "GET http://user@h/ HTTP/1.1\r\n",
      "GET http:/// HTTP/1.1\r\n",
      "CONNECT :443 HTTP/1.1\r\n",
  };
  // The blank line is appended so that each head completes in Receive and fails in the parse.
  for (const std::string& head : heads) Parsed(head + "\r\n", {}, Outcome::kMalformed);
  // A line feed inside the host ends a request line without a version; what
  // follows shows it was cut.
  Parsed("GET http://h\nx/ HTTP/1.1\r\n\r\n", {}, Outcome::kMalformed);

  // Agreeing values are one value.
  for (const char* lengths : {"Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: 5, 05\r\n"}) {
    // A body of exactly the stated length follows. The duplicate collapses into one
    // Content-Length, and "05" counts as the same 5.
    const CHTTPRequest r = Parsed(std::string("POST http://h/ HTTP/1.1\r\n") + lengths + "\r\nhello");
    EXPECT_EQ(r.m_headers.Format(), "Host: h\r\nContent-Length: 5\r\n") << lengths;
  }
  // Surrounding white space is trimmed from the number, so "  7 " is accepted as "7".
  EXPECT_EQ(Parsed("POST http://h/ HTTP/1.1\r\nContent-Length:  7 \r\n\r\n").m_headers.Get("content-length"), "7");
  // Transfer-Encoding on its own is allowed and kept.
  EXPECT_TRUE(Parsed("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").m_headers.Has("transfer-encoding"));
}

TEST(CHTTPRequestTest, CollectsUntilTheHeaderBlockEnds) {
  CHTTPRequest r;
  // The CR and LF of the blank line come in separate reads, and only the last piece completes.
  const std::vector<std::string> pieces = {"GET http://h/ HT", "TP/1.0\r\n", "Host: h\r\n", "\r", "\n"};
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Intake expected = i + 1 == pieces.size() ? Intake::kComplete : Intake::kIncomplete;
    EXPECT_EQ(r.Receive(pieces[i].data(), pieces[i].size()), expected) << i;
  }
  EXPECT_TRUE(r.m_received);
}

TEST(CHTTPRequestTest, PostBodyInTheSameReadIsKeptWhole) {
  // Binary bodies: zero bytes and leading white space are part of the data.
  const std::string body("\r\n \0\x01z", 6);
  std::string text = "POST http://h/form HTTP/1.0\r\nContent-Length: 6\r\n\r\n" + body;
  const CHTTPRequest r = Parsed(text);
  EXPECT_EQ(r.m_body, body);
  // The two headers are the Host added for the URL and Content-Length.
  ASSERT_EQ(r.m_headers.Count(), 2u);

  CHTTPRequest r2 = Parsed(text);
  const std::string upstream = r2.BuildUpstreamRequest(0);
  // The body follows the blank line byte for byte.
  EXPECT_EQ(upstream, "POST /form HTTP/1.0\r\nHost: h\r\nContent-Length: 6\r\nConnection: close\r\n\r\n" + body);
  // A GET keeps no body even when bytes follow its header block.
  EXPECT_TRUE(Parsed("GET http://h/ HTTP/1.0\r\n\r\nextra").m_body.empty());
}

TEST(CHTTPRequestTest, RefusesRequestsPastTheBounds) {
  // Mended: the request text, the number of header lines and each header line
  // were unbounded.
  CHTTPRequest endless;
  // Reads of 8096 bytes with no line end. Capping the loop at 100 reads makes a missing limit fail
  // instead of hanging the test.
  const std::string chunk(8096, 'a');
  Intake intake = Intake::kIncomplete;
  size_t reads = 0;
  while (intake == Intake::kIncomplete && reads < 100) {
    intake = endless.Receive(chunk.data(), chunk.size());
    ++reads;
  }
  EXPECT_EQ(intake, Intake::kTooLarge);
  // Receive may pass kMaxRequestText by at most the one read that crossed it.
  EXPECT_LE(endless.m_text.size(), CHTTPRequest::kMaxRequestText + chunk.size());

  std::string many = "GET http://h/ HTTP/1.0\r\n";
  // The <= gives kMaxHeaderCount + 1 lines, one past the limit.
  for (size_t i = 0; i <= CHTTPRequest::kMaxHeaderCount; ++i) many += "A: b\r\n";
  Parsed(many + "\r\n", {}, Outcome::kMalformed);

  const std::string longValue(CHTTPRequest::kMaxHeaderLength, 'v');
  // "A: " plus kMaxHeaderLength bytes is past the per-line bound.
  Parsed("GET http://h/ HTTP/1.0\r\nA: " + longValue + "\r\n\r\n", {}, Outcome::kMalformed);
  // A name that never meets a space grows within the same bound.
  Parsed("GET http://h/ HTTP/1.0\r\n" + longValue + "x\r\n\r\n", {}, Outcome::kMalformed);
  // Ten bytes shorter, the line fits and the request parses with the default kHandle.
  Parsed("GET http://h/ HTTP/1.0\r\nA: " + longValue.substr(10) + "\r\n\r\n");
}

TEST(CHTTPRequestTest, PortsMustBeDecimalWithinRange) {
  // Mended: a port text such as 70000 or 80x used to become a different port.
  for (const char* url : {"http://h:70000/", "http://h:80x/", "http://h:-1/", "http://h:123456/"}) {
    Parsed(std::string("GET ") + url + " HTTP/1.0\r\n\r\n", {}, Outcome::kMalformed);
  }
  // 65535, the top of the range, is accepted.
  EXPECT_EQ(Parsed("GET http://h:65535/ HTTP/1.0\r\n\r\n").m_serverPort, 65535u);
}

TEST(CHTTPRequestTest, NonProxyRequestsFollowTheServiceAction) {
  // The origin-form path makes this a non-proxy request, so each action below decides it.
  const std::string text = "GET /docs/a.html HTTP/1.0\r\nHost: proxy\r\n\r\n";
  CNonProxySettings settings;
  // Action 0 refuses the request as kMalformed but still marks it m_nonProxy.
  settings.m_action = 0;
  EXPECT_TRUE(Parsed(text, settings, Outcome::kMalformed).m_nonProxy);

  // Action 2 answers with a 302 to m_redirectURL, built by Redirect.
  settings.m_action = 2;
  settings.m_redirectURL = "http://www.example.test/";
  EXPECT_EQ(Parsed(text, settings, Outcome::kRedirect).Redirect(),
            "HTTP/1.0 302 Found\r\nLocation: http://www.example.test/\r\n\r\n");

  // Action 1 forwards to m_host. Port 80 is the default, so it stays out of the target.
  settings.m_action = 1;
  settings.m_host = "inner";
  settings.m_port = 80;
  CHTTPRequest forwarded = Parsed(text, settings);
  EXPECT_EQ(forwarded.m_serverHost, "inner");
  EXPECT_EQ(forwarded.m_serverPort, 80u);
  EXPECT_EQ(forwarded.m_path, "/docs/a.html");
  EXPECT_EQ(forwarded.m_target, "http://inner/docs/a.html");
  // Prepending puts "/site" before the path, and the non-default 8080 appears in the cache key.
  settings.m_prependResource = true;
  settings.m_prependInfo = "site";
  settings.m_port = 8080;
  forwarded = Parsed(text, settings);
  EXPECT_EQ(forwarded.m_path, "/site/docs/a.html");
  EXPECT_EQ(forwarded.m_serverPort, 8080u);
  EXPECT_EQ(forwarded.m_cacheKey, "inner:8080/site/docs/a.html");

  settings.m_action = 3;
  const CHTTPRequest served = Parsed(text, settings, Outcome::kServerRoot);
  EXPECT_EQ(served.m_path, "/docs/a.html");
  EXPECT_EQ(served.m_target, "http:///docs/a.html");
  // Mended: any ".." element is refused, not only "/../".
  for (const char* path : {"/../etc/passwd", "/a/..", "/a/../b", "/a\\..\\b"}) {
    // A backslash also separates elements, so "\..\" counts as a ".." element.
    Parsed(std::string("GET ") + path + " HTTP/1.0\r\n\r\n", settings, Outcome::kDenied);
  }
  // "..b" is an ordinary name, not a ".." element.
  EXPECT_EQ(Parsed("GET /a/..b HTTP/1.0\r\n\r\n", settings, Outcome::kServerRoot).m_path, "/a/..b");
}

TEST(CHTTPRequestTest, InternalResourcesComeOnlyFromTheResourceDirectory) {
  // The host is matched without regard to case, as the two spellings in this test show. m_fileName
  // is the path without its leading slash.
  const CHTTPRequest icon = Parsed("GET http://Portava-Internal/Resources/Directory.gif HTTP/1.0\r\n\r\n", {},
                                   Outcome::kInternalResource);
  EXPECT_EQ(icon.m_fileName, "Resources/Directory.gif");
  // The working directory also holds the settings database and the logs.
  for (const char* path : {"/settings.db", "/Resources/../settings.db", "/Resources/", "/", "/Logs/x.log"}) {
    Parsed(std::string("GET http://portava-internal") + path + " HTTP/1.0\r\n\r\n", {}, Outcome::kDenied);
  }
}

TEST(CHTTPRequestTest, BuildsTheRequestForServerOrUpstreamProxy) {
  const std::string text =
      "GET http://h/p?q=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n"
      "Keep-Alive: 300\r\n\r\n";
  // Keep-Alive goes as one of the headers Connection names.
  CHTTPRequest direct = Parsed(text);
  // Mode 0 keeps the query in the origin form "/p?q=1".
  EXPECT_EQ(direct.BuildUpstreamRequest(0), "GET /p?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  CHTTPRequest proxied = Parsed(text);
  EXPECT_EQ(proxied.BuildUpstreamRequest(1), "GET http://h/p?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // A request without a Host header gets "Host: h:8080" from the URL.
  CHTTPRequest port = Parsed("GET http://h:8080/p?q=1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(port.BuildUpstreamRequest(1),
            "GET http://h:8080/p?q=1 HTTP/1.0\r\nHost: h:8080\r\nConnection: close\r\n\r\n");

  CHTTPRequest ftp = Parsed("GET ftp://h/pub/f HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ftp.BuildUpstreamRequest(1), "GET ftp://h/pub/f HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Building for mode 1 leaves m_scheme as kSchemeHTTP, where the parse alone gives kSchemeFTP in
  // the first table.
  EXPECT_EQ(ftp.m_scheme, kSchemeHTTP);
  CHTTPRequest ftpPort = Parsed("GET ftp://h:2121/pub/f HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ftpPort.BuildUpstreamRequest(1),
            "GET ftp://h:2121/pub/f HTTP/1.0\r\nHost: h:2121\r\nConnection: close\r\n\r\n");

  CHTTPRequest tunnel = Parsed("CONNECT h:443 HTTP/1.0\r\nUser-Agent: u\r\n\r\n");
  // A CONNECT gets a Host header but no "Connection: close".
  EXPECT_EQ(tunnel.BuildUpstreamRequest(1), "CONNECT h:443 HTTP/1.0\r\nHost: h:443\r\nUser-Agent: u\r\n\r\n");

  CHTTPRequest bare = Parsed("GET http://h/x\r\n");
  // A request line without a version goes out as HTTP/1.0.
  EXPECT_EQ(bare.BuildUpstreamRequest(0), "GET /x HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n");
}

TEST(CHTTPRequestTest, SchemeTextsRoundTrip) {
  // The loop relies on the constants running contiguously from kSchemeHTTP to kSchemeSSL.
  for (int32_t scheme = kSchemeHTTP; scheme <= kSchemeSSL; ++scheme) {
    EXPECT_EQ(SchemeFromText(SchemeText(scheme)), scheme);
  }
  EXPECT_EQ(SchemeFromText("hTTp"), kSchemeHTTP);
  // Empty text is kSchemeNone, while a name not in the table is kSchemeUnknown.
  EXPECT_EQ(SchemeFromText(""), kSchemeNone);
  EXPECT_EQ(SchemeFromText("news"), kSchemeUnknown);
  // A number outside the table prints as "UNKNOWN".
  EXPECT_STREQ(SchemeText(99), "UNKNOWN");
}

}  // namespace
