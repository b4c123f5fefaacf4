// FTP through the web proxy, the parts without sockets: reply lines and
// multi-line banners, the passive reply, the URL path's decoding (no line end
// may reach the server), listing lines and their HTML (a server's names are
// text, never markup), and the icons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "SettingsFixture.h"
#include "webproxy/CFTPListing.h"
#include "webproxy/CFTPReplyReader.h"

namespace fs = std::filesystem;

namespace {

// CFTPReplyReader keeps state across TakeLine calls. Each call returns false while a multi-line
// reply is still open and true once a reply is whole. After that, Code holds the reply's
// three-digit code, or 0 when the line had none.
TEST(FTPReplyReader, SingleAndMultiLineReplies) {
  CFTPReplyReader reader;
  // A line with a code followed by a space is a whole reply in itself, so the first call already
  // returns true.
  EXPECT_TRUE(reader.TakeLine("331 Password please\r\n"));
  EXPECT_EQ(reader.Code(), 331);
  // A greeting spread over lines: the hyphen lines are the banner, the line
  // with the code and a space ends it; lines between may start with anything.
  EXPECT_FALSE(reader.TakeLine("220-Welcome\r\n"));
  EXPECT_FALSE(reader.TakeLine("to the <b>archive</b>\r\n"));
  EXPECT_FALSE(reader.TakeLine("230-not the end\r\n"));
  // "22" is only part of the opening code, so it counts as banner text and does not end the reply.
  EXPECT_FALSE(reader.TakeLine("22\r\n"));
  EXPECT_TRUE(reader.TakeLine("220 ready\r\n"));
  EXPECT_EQ(reader.Code(), 220);
  // The banner keeps each line's "\r\n" and drops the "220-" prefix of the first line only. The
  // closing "220 ready" line is not part of it.
  EXPECT_EQ(reader.Banner(), "Welcome\r\nto the <b>archive</b>\r\n230-not the end\r\n22\r\n");
  // The next multi-line reply starts a new banner; an endless one is cut.
  EXPECT_FALSE(reader.TakeLine("230-" + std::string(20000, 'x') + "\r\n"));
  EXPECT_FALSE(reader.TakeLine("230-more\r\n"));
  EXPECT_EQ(reader.Banner().size(), CFTPReplyReader::kMaxBanner);
  // A closing line without "\r\n" still ends the reply.
  EXPECT_TRUE(reader.TakeLine("230 in"));
  // Short and odd lines never read past their end.
  for (const char* line : {"", "2", "22", "abc", "2x0 odd"}) {
    CFTPReplyReader fresh;
    EXPECT_TRUE(fresh.TakeLine(line)) << line;
    EXPECT_EQ(fresh.Code(), 0) << line;
  }
}

// ParsePassiveReply reads six comma-separated numbers between parentheses. The first four form the
// dotted address and the last two the port as high*256+low, so 195,80 gives 195*256+80 = 50000 and
// 0,21 gives 21.
TEST(FTPReplyReader, PassiveReply) {
  struct Case {
    const char* line;
    bool ok;
    const char* address;
    uint32_t port;
  };
  // Spaces after commas and any text between the code and "(" are accepted. Refused are: a line
  // with nothing before "(", five numbers, a missing ")", a part over 255, port 0, and a number
  // past 32 bits (4294967297 would wrap to 1).
  const Case cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,195,80).\r\n", true, "127.0.0.1", 50000},
      {"227 =(10, 1, 2, 3, 0, 21)", true, "10.1.2.3", 21},
      {"227 (127,0,0,1,195,80)", true, "127.0.0.1", 50000},
      {"(127,0,0,1,195,80)", false, "", 0},  // nothing before "("
      {"227 (127,0,0,1,195)", false, "", 0},
      {"227 (127,0,0,1,195,80", false, "", 0},
      {"227 (127,0,0,1,256,80)", false, "", 0},
      {"227 (127,0,0,1,0,0)", false, "", 0},
      {"227 (4294967297,0,0,1,1,1)", false, "", 0},
      {"227 no numbers", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string address;
    uint32_t port = 0;
    // The address and port are compared only when parsing succeeds; after a failure their contents
    // are not checked.
    EXPECT_EQ(CFTPReplyReader::ParsePassiveReply(c.line, address, port), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(port, c.port);
    }
  }
}

// DecodePath turns %XX escapes into bytes: %20 becomes a space and %2F a slash. An escape with
// non-hex digits (%zz), or one cut short at the end (%4), is copied as it stands.
TEST(FTPListing, PathDecodingRefusesLineEnds) {
  std::string decoded;
  EXPECT_TRUE(CFTPListing::DecodePath("/pub/a%20b%2Fc%zz%4", decoded));
  EXPECT_EQ(decoded, "/pub/a b/c%zz%4");
  // A path holding CR, LF or NUL, whether escaped or raw, is refused, so a decoded path cannot
  // split one FTP command into two.
  for (const char* bad : {"/a%0d%0aDELE x", "/a%0A", "/a%0Db", "/a\r\nb", "/a%00b"}) {
    EXPECT_FALSE(CFTPListing::DecodePath(bad, decoded)) << bad;
  }
}

// ParseLine sorts a LIST line into kEntry, kSkip or kMalformed and fills entry only for kEntry. A
// trailing "\r" and trailing spaces are trimmed before the name is taken.
TEST(FTPListing, ListingLines) {
  struct Case {
    const char* line;
    CFTPListing::Line kind;
    const char* name;
    const char* details;
    bool directory;
  };
  // The name is the last field, and the details run up to one character before it. So "12:00 docs"
  // gives details ending "12:00", and the ten spaces before "Sub" leave nine in the details. A
  // symlink's " -> target" is dropped and the link counts as a directory, and "<DIR>" matches in
  // any case.
  const Case cases[] = {
      {"drwxr-xr-x   2 ftp ftp 4096 Jan  1 12:00 docs\r", CFTPListing::Line::kEntry, "docs",
       "drwxr-xr-x   2 ftp ftp 4096 Jan  1 12:00", true},
      {"lrwxrwxrwx   1 ftp ftp    7 Jan  1 12:00 lib -> usr/lib", CFTPListing::Line::kEntry, "lib",
       "lrwxrwxrwx   1 ftp ftp    7 Jan  1 12:00", true},
      {"-rw-r--r--   1 ftp ftp  100 Jan  1 12:00 readme.txt  ", CFTPListing::Line::kEntry, "readme.txt",
       "-rw-r--r--   1 ftp ftp  100 Jan  1 12:00", false},
      {"01-01-24  12:00PM       <DIR>          Sub", CFTPListing::Line::kEntry, "Sub",
       "01-01-24  12:00PM       <DIR>         ", true},
      {"01-01-24  12:00PM       <dir>          Sub2", CFTPListing::Line::kEntry, "Sub2",
       "01-01-24  12:00PM       <dir>         ", true},
      {"-rw-r--r--   1 ftp ftp  100 Jan  1 12:00 total.txt", CFTPListing::Line::kSkip, "", "", false},
      {"total 12", CFTPListing::Line::kSkip, "", "", false},
      {"   \r", CFTPListing::Line::kSkip, "", "", false},
      {"nospace", CFTPListing::Line::kMalformed, "", "", false},
  };
  for (const Case& c : cases) {
    CFTPListing::Entry entry;
    ASSERT_EQ(CFTPListing::ParseLine(c.line, entry), c.kind) << c.line;
    // Only entries have fields to compare; the ASSERT above already stops the test when the kind
    // differs.
    if (c.kind != CFTPListing::Line::kEntry) continue;
    EXPECT_EQ(entry.name, c.name) << c.line;
    EXPECT_EQ(entry.details, c.details) << c.line;
    EXPECT_EQ(entry.directory, c.directory) << c.line;
  }
}

// Creates a Resources directory holding the three icon files GetIconURL looks for. Their contents
// do not matter, only that they exist.
class FTPListingPage : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    resources = (m_dir / "Resources").string();
    fs::create_directories(resources);
    for (const char* icon : {"Directory.gif", "Default.gif", "txt.gif"}) std::ofstream(resources + "/" + icon) << "GIF";
  }
  std::string resources;
};

// EntryLine builds one listing row: an anchor holding the icon and the bold name, filler spaces, a
// tab, the details and "\r\n".
TEST_F(FTPListingPage, EntriesHeaderFooterAndIcons) {
  CFTPListing::Entry docs{"docs", "drwxr-xr-x 2 ftp ftp 4096 Jan 1 12:00", true};
  // "docs" is a directory, so its link ends in "/" and it takes Directory.gif. Its four characters
  // are followed by sixteen spaces of filler.
  EXPECT_EQ(CFTPListing::EntryLine("/pub/", docs, resources),
            "<A HREF=\"/pub/docs/\"><IMG BORDER=0 ALIGN=absbottom "
            "SRC=\"http://portava-internal/Resources/Directory.gif\"><B>docs</B></A>                \t"
            "drwxr-xr-x 2 ftp ftp 4096 Jan 1 12:00\r\n");
  // A directory asked for without its final "/": links still go below it.
  CFTPListing::Entry file{"a.txt", "-rw", false};
  // The link joins base and name with exactly one slash, whether or not the base ends in one.
  EXPECT_NE(CFTPListing::EntryLine("/pub", file, resources).find("HREF=\"/pub/a.txt\""), std::string::npos);
  EXPECT_NE(CFTPListing::EntryLine("/pub", file, resources).find("Resources/txt.gif"), std::string::npos);
  // 25 characters: no filler before the tab.
  CFTPListing::Entry longName{"abcdefghijklmnopqrstuvwxy", "d", false};
  // The long name is kept whole; it only loses the filler, so "</A>" is followed directly by the
  // tab.
  EXPECT_NE(CFTPListing::EntryLine("/", longName, resources).find("</A>\td"), std::string::npos);
  // A hostile server's name and details are text; the link is encoded.
  CFTPListing::Entry hostile{"<script>alert(1)</script>\"x", "<img src=x onerror=1>", false};
  const std::string line = CFTPListing::EntryLine("/", hostile, resources);
  // In the visible text, the name and details are HTML-escaped (<, >, "). In the link, reserved
  // characters including "/" are percent-encoded, while parentheses stay as they are.
  EXPECT_EQ(line.find("<script>"), std::string::npos);
  EXPECT_EQ(line.find("<img"), std::string::npos);
  EXPECT_NE(line.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;x"), std::string::npos);
  EXPECT_NE(line.find("HREF=\"/%3Cscript%3Ealert(1)%3C%2Fscript%3E%22x\""), std::string::npos);
  // A name that is a path of its own.
  CFTPListing::Entry rooted{"/etc/motd", "x", false};
  // A name that starts with "/" becomes the link itself instead of being appended to the base.
  EXPECT_NE(CFTPListing::EntryLine("/pub/", rooted, resources).find("HREF=\"/etc/motd\""), std::string::npos);

  // Icons: by extension, else the default; an extension never becomes a path.
  EXPECT_EQ(CFTPListing::GetIconURL("notes.txt", false, resources), "http://portava-internal/Resources/txt.gif");
  // An upper-case extension does not match txt.gif and falls back to Default.gif.
  EXPECT_EQ(CFTPListing::GetIconURL("notes.TXT", false, resources), "http://portava-internal/Resources/Default.gif");
  // The text after the last dot here holds slashes, and the result is still the default icon.
  EXPECT_EQ(CFTPListing::GetIconURL("x./../../etc/passwd", false, resources),
            "http://portava-internal/Resources/Default.gif");
  EXPECT_EQ(CFTPListing::GetIconURL("noext", false, resources), "http://portava-internal/Resources/Default.gif");
  // Without a Resources directory, built-in names are returned instead: the menu icon for a
  // directory and the unknown icon for a file.
  EXPECT_EQ(CFTPListing::GetIconURL("", true, (m_dir / "none").string()), "internal-gopher-menu");
  EXPECT_EQ(CFTPListing::GetIconURL("a.txt", false, (m_dir / "none").string()), "internal-gopher-unknown");

  // The first argument is the escaped path used in the parent link; the second is the decoded path
  // shown in the title and heading. The banner is HTML-escaped and its trailing blank lines are
  // dropped.
  const std::string header = CFTPListing::Header("/pub%20x", "/pub x", "Welcome <friends>\r\n\r\n", resources);
  EXPECT_EQ(header,
            "<HTML><HEAD><TITLE>Directory of /pub x</TITLE></HEAD><BODY><PRE><H2>Directory of /pub x</H2>"
            "<HR><FONT SIZE=3>Welcome &lt;friends&gt;</FONT><HR>"
            "<A HREF=\"/pub%20x/../\"><IMG BORDER=0 ALIGN=absbottom "
            "SRC=\"http://portava-internal/Resources/Directory.gif\"><B>Parent directory</B></A>\r\n");
  // An empty decoded path is shown as "/".
  EXPECT_NE(CFTPListing::Header("/", "", "", resources).find("<TITLE>Directory of /</TITLE>"), std::string::npos);
  // With no setting stored, the footer uses its built-in link.
  EXPECT_EQ(CFTPListing::Footer(),
            "</PRE><HR><FONT COLOR=BLUE SIZE=2><I><B>Portava 2 Proxy Server by <A HREF=\"http://www.vexo.example/\">"
            "Vexo Software Limited</A></B></I></FONT></BODY></HTML>\r\n");
  // A stored MakerWebSite value replaces the link and is HTML-escaped, so "&" and quotes cannot
  // break out of the attribute.
  WriteText("Settings", std::string("MakerWebSite"), std::string("http://example.org/?a=1&b=\"2\""));
  EXPECT_NE(CFTPListing::Footer().find("HREF=\"http://example.org/?a=1&amp;b=&quot;2&quot;\""), std::string::npos);
}

}  // namespace
