/*
 * Tests CServedFile's static helpers against a tree in a fresh /tmp directory. Resolve maps a
 * request path under a root to a real file and reports kServed, kDenied or kNotFound. Open gives a
 * descriptor and size for regular files only, and Header writes the reply head for a served file.
 * The fixture builds the tree again for each test and removes it afterwards, so tests share no
 * files.
 */
#include "webproxy/CServedFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class CServedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then names the new directory.
    char pattern[] = "/tmp/served-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = fs::path(pattern);
    fs::create_directories(m_dir / "root/sub");
    fs::create_directories(m_dir / "root2");
    std::ofstream(m_dir / "root/index.html") << "<p>hi</p>";
    std::ofstream(m_dir / "root/sub/a.txt") << "a";
    std::ofstream(m_dir / "secret.txt") << "secret";
    std::ofstream(m_dir / "root2/b.txt") << "b";
    // out.txt leads outside the root, in.txt to a file inside it, and alias to a sibling
    // directory. These three links drive the Resolve cases.
    fs::create_symlink(m_dir / "secret.txt", m_dir / "root/out.txt");
    fs::create_symlink(m_dir / "root/sub/a.txt", m_dir / "root/in.txt");
    fs::create_symlink(m_dir / "root2", m_dir / "root/alias");
    m_root = (m_dir / "root").string();
  }
  // remove_all deletes the links themselves, not what they point to, and everything is inside
  // m_dir anyway.
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path m_dir;
  std::string m_root;
};

TEST_F(CServedFileTest, ResolvesOnlyFilesInsideTheRoot) {
  // Mended: only "/../" was refused; other ".." forms and links leading out
  // of the root served any file of the machine.
  using Result = CServedFile::Result;
  struct Case {
    const char* path;
    Result result;
  };
  // A link counts by where it leads, so in.txt is served while out.txt and alias are denied.
  for (const Case& c : {Case{"/index.html", Result::kServed}, Case{"/sub/a.txt", Result::kServed},
                        Case{"/in.txt", Result::kServed}, Case{"/out.txt", Result::kDenied},
                        Case{"/alias/b.txt", Result::kDenied}, Case{"/..", Result::kDenied},
                        Case{"/sub/../../secret.txt", Result::kDenied}, Case{"/missing", Result::kNotFound},
                        Case{"/", Result::kServed}}) {
    std::string resolved;
    EXPECT_EQ(CServedFile::Resolve(m_root, c.path, &resolved), c.result) << c.path;
  }
  std::string resolved;
  // A trailing slash on the root still works, and resolved names the link's target rather than the
  // link.
  ASSERT_EQ(CServedFile::Resolve(m_root + "/", "/in.txt", &resolved), Result::kServed);
  EXPECT_EQ(resolved, (m_dir / "root/sub/a.txt").string());
  // A sibling whose name starts like the root is not inside it.
  EXPECT_EQ(CServedFile::Resolve(m_root, "/../root2/b.txt", &resolved), Result::kDenied);
  // No root configured serves nothing (not the whole file system).
  EXPECT_EQ(CServedFile::Resolve("", "/etc/passwd", &resolved), Result::kNotFound);
  // A name of kMaxFileName characters is past the bound and gives kNotFound, not kDenied.
  EXPECT_EQ(CServedFile::Resolve(m_root, "/" + std::string(CServedFile::kMaxFileName, 'a'), &resolved),
            Result::kNotFound);
}

TEST_F(CServedFileTest, OpensRegularFilesOnly) {
  uint64_t size = 0;
  const int fd = CServedFile::Open(m_root + "/index.html", &size);
  ASSERT_GE(fd, 0);
  // 9 is the length of "<p>hi</p>" written in SetUp.
  EXPECT_EQ(size, 9u);
  ::close(fd);
  // A directory opens on this platform; it is no document.
  EXPECT_EQ(CServedFile::Open(m_root, &size), -1);
  EXPECT_EQ(CServedFile::Open(m_root + "/missing", &size), -1);
}

TEST(CServedFileHeaderTest, HeaderNamesTypeSizeAndDate) {
  // The first argument becomes the Date line and the last becomes Content-Length; the head ends
  // with a blank line.
  EXPECT_EQ(CServedFile::Header(784111777, "text/html", 9),
            "HTTP/1.0 200 Document Follows\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Portava Engine\r\n"
            "Content-Type: text/html\r\nContent-Length: 9\r\n\r\n");
}

}  // namespace
