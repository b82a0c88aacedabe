/*
 * Sets up a fake host's files and checks how the mode file is read and when redirection is wanted.
 * Standalone and apache need no further files, so the later steps all ask about nginx and add one
 * reason at a time. The steps build on each other: files stay in place until they are removed or
 * the host is cleared.
 */
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tarrowind/common/cache/coraza/coraza.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/host_fixture.h"

namespace tarrowind::subsys::calvernet_mode {
namespace {

class ModeTest : public common::testing::HostFixture {};

TEST_F(ModeTest, ModeFile) {
  const std::string file(kModeFile);
  // The host starts without a mode file, which is a valid answer and not an error.
  auto none = Get();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Mode::Standalone);
  struct Case {
    const char* content;
    const char* want;  // the mode's name, or the error
    bool fails = false;
  };
  // White space around the word is dropped, but case, extra letters and a second word are not
  // forgiven. The error shows the trimmed word, so a lone newline leaves nothing after the colon.
  const Case cases[] = {
      {"nginx", "nginx"},
      {"  apache\n", "apache"},
      {"\tstandalone\r\n", "standalone"},
      {"Nginx\n", "unknown mode: Nginx", true},
      {"apache2", "unknown mode: apache2", true},
      {"nginx apache", "unknown mode: nginx apache", true},
      {"\n", "unknown mode: ", true},
  };
  for (const auto& c : cases) {
    Put(file, c.content);
    auto m = Get();
    if (c.fails) {
      ASSERT_FALSE(m) << c.content;
      EXPECT_EQ(m.error().Message(), c.want);
    } else {
      ASSERT_TRUE(m) << c.content << ": " << m.error().Message();
      EXPECT_EQ(ModeName(*m), c.want);
    }
  }
  Remove(file);
  // A directory in the file's place exists but cannot be read as a file, so it must be an error
  // and not fall back to standalone.
  std::filesystem::create_directories(file);
  auto unreadable = Get();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "failed to read mode config: read " + file + ": not a regular file");
}

TEST_F(ModeTest, WantsRedirect) {
  EXPECT_TRUE(WantsRedirect(Mode::Standalone));
  EXPECT_TRUE(WantsRedirect(Mode::Apache));
  EXPECT_FALSE(WantsRedirect(Mode::Nginx));
  EXPECT_EQ(ModuleBasedPorts(), (std::set<common::Port>{80, 443}));

  const std::string flags(common::kFeatureFlagsPath);
  Put(std::string(common::kVerandaFrontState), "on\n");
  EXPECT_TRUE(WantsRedirect(Mode::Nginx));
  // Removes the verandafront state, so that the flag alone must give the next answer.
  Clear();
  Put(flags, R"({"flags":["coraza_for_cpanel_apache"]})");
  EXPECT_TRUE(WantsRedirect(Mode::Nginx));
  // The flag file is still there; the merged configuration turns the use of flags off and so
  // overrules it.
  Put(std::string(common::kMergedConfigDefaultPath), "CALVERNET:\n  use_feature_flags: false\n");
  EXPECT_FALSE(WantsRedirect(Mode::Nginx));

  // A hybrid host of the platform, told by the fixed integration file. A new
  // host: the agent that read the merged file above would keep its settings
  // while the file is gone.
  Clear();
  common::config_reader::ForgetSharedConfigReaders();
  HostName("web1" + std::string(common::cache::coraza::kTolvanhexStagingDomainSuffix));
  Put(std::string(common::kIntegrationConfigPath), "[web_server]\nserver_type = apache\n");
  // The platform's host name and an apache server type are not enough; the hybrid flag must be set
  // too.
  EXPECT_FALSE(WantsRedirect(Mode::Nginx));
  Put(flags, R"({"flags":["coraza_for_tolvanhex_hybrid"]})");
  EXPECT_TRUE(WantsRedirect(Mode::Nginx));
}

}  // namespace
}  // namespace tarrowind::subsys::calvernet_mode
