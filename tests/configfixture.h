// A board whose engine resource file is installed and whose configuration
// file is read, as InitQV's folder and configuration steps leave them: for
// tests of what rests on the settings (the VI search path, the standard
// folders, the extension tables). And the count of open file descriptors,
// which shows that a test's work closed what it opened.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "mgsource/enginecalls.h"
#include "mgsource/resource.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvinit_seam.h"
#include "tests/testsupport.h"

class ConfiguredBoardTest : public BoardFolderTest {
  protected:
    // The configuration file's lines (each ending in "\n").
    explicit ConfiguredBoardTest(std::string prefs) : prefs_(std::move(prefs)) {}
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        RQVInitTempDir();
        PutEngineFile();
        PutPrefs(prefs_);
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
        InstallExtensionTables();
        ASSERT_EQ(QVInitFolderSteps(), noErr);
        ReadConfiguration();
    }
    void TearDown() override {
        DisposeConfigValues();
        DisposeFolderCaches();
        DisposeStandardFolders();
        CloseEngineResourceFiles();
        RExit();
        BoardFolderTest::TearDown();
    }
    // A new configuration file, read afresh.
    void Reconfigure(const std::string& prefs) {
        PutPrefs(prefs);
        DisposeConfigValues();
        ReadConfiguration();
    }

  private:
    std::string prefs_;
};

inline int OpenDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}
