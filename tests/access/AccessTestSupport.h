/*
 * TestStore opens a registry file in the temp directory before each test and, after it, closes the
 * registry and deletes the file with its -wal and -shm companions; TestAccessLink registers itself
 * through Set while it exists and clears that registration on destruction.
 */
#pragma once
// Fixtures shared by the access tests: a fresh settings store per test, and
// an access link that hands out a test's own user database and default rights.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string>

#include "access/CAccessLink.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CRight.h"
#include "engine/store/SettingsStore.h"
#include "platform/Registry.h"

class TestStore : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id plus a counter shared by all tests keeps names distinct within a run and
    // across test processes, e.g. access-test-4242-0.db, then access-test-4242-1.db.
    m_path = std::filesystem::temp_directory_path() /
             ("access-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".db");
    std::filesystem::remove(m_path);
    std::string error;
    ASSERT_TRUE(platform::registry::Open(m_path.string(), &error)) << error;
    SetSettingsRoot("Test Maker", "Test Product");
  }
  void TearDown() override {
    platform::registry::Close();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(m_path.string() + suffix);
  }

  std::filesystem::path m_path;
};

class TestAccessLink : public CAccessLink {
 public:
  TestAccessLink() {
    for (uint32_t i = 0; i < defaults.size(); ++i) defaults[i].RightType = i;
    Set(this);
  }
  ~TestAccessLink() override { Set(nullptr); }

  CGroupMemberDatabase& UserDatabase() override { return database; }
  CRight* DefaultRight(uint32_t rightType) override {
    return rightType < defaults.size() ? &defaults[rightType] : nullptr;
  }

  CGroupMemberDatabase database;
  std::array<CRight, 3> defaults;
};
