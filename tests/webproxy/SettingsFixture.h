#pragma once
// A fresh settings store in a temporary directory for tests that read
// replaceable texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/store/ReplaceableTexts.h"
#include "engine/store/SettingsStore.h"
#include "platform/Registry.h"

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/webproxy-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(platform::registry::Open((m_dir / "settings.db").string(), &error)) << error;
    SetSettingsRoot("Vexo Software", "Portava 2");
    ReloadReplaceableTexts();
  }
  void TearDown() override {
    platform::registry::Close();
    // The texts of this store go with it.
    ReloadReplaceableTexts();
    std::filesystem::remove_all(m_dir);
  }
  std::filesystem::path m_dir;
};
