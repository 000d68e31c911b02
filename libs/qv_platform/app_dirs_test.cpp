#include "qv_platform/app_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_platform::app_dirs {
namespace {

namespace fs = std::filesystem;

Environment fake_env(std::map<std::string, std::string> vars, std::optional<std::string> passwd = "/home/pw") {
  Environment env;
  env.variable = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.password_home = [passwd] { return passwd; };
  return env;
}

struct Row {
  const char* what;
  std::map<std::string, std::string> vars;
  std::optional<std::string> passwd;
  const char* data;
  const char* config;
  const char* logs;
  const char* cache;
};

TEST(AppDirsResolve, FollowsTheXdgRules) {
  const Row rows[] = {
      {"defaults under HOME", {{"HOME", "/home/ana"}}, "/home/pw", "/home/ana/.local/share/stintdesk",
       "/home/ana/.config/stintdesk", "/home/ana/.local/share/stintdesk/logs", "/home/ana/.cache/stintdesk"},
      {"relative XDG_DATA_HOME is ignored",
       {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "rel/data"}},
       "/home/pw",
       "/home/ana/.local/share/stintdesk",
       "/home/ana/.config/stintdesk",
       "/home/ana/.local/share/stintdesk/logs",
       "/home/ana/.cache/stintdesk"},
      {"XDG_CONFIG_HOME alone moves only the configuration folder",
       {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/tmp/cfg"}},
       "/home/pw",
       "/home/ana/.local/share/stintdesk",
       "/tmp/cfg/stintdesk",
       "/home/ana/.local/share/stintdesk/logs",
       "/home/ana/.cache/stintdesk"},
      {"all three set; logs stay inside the data folder",
       {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/cfg"},
        {"XDG_CACHE_HOME", "/x/cache"}},
       "/home/pw",
       "/x/data/stintdesk",
       "/x/cfg/stintdesk",
       "/x/data/stintdesk/logs",
       "/x/cache/stintdesk"},
      {"empty XDG variables fall back",
       {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}},
       "/home/pw",
       "/home/ana/.local/share/stintdesk",
       "/home/ana/.config/stintdesk",
       "/home/ana/.local/share/stintdesk/logs",
       "/home/ana/.cache/stintdesk"},
      {"empty HOME uses the password database",
       {{"HOME", ""}},
       "/home/pw",
       "/home/pw/.local/share/stintdesk",
       "/home/pw/.config/stintdesk",
       "/home/pw/.local/share/stintdesk/logs",
       "/home/pw/.cache/stintdesk"},
      {"unset HOME uses the password database",
       {{"XDG_CACHE_HOME", "/c"}},
       "/home/pw",
       "/home/pw/.local/share/stintdesk",
       "/home/pw/.config/stintdesk",
       "/home/pw/.local/share/stintdesk/logs",
       "/c/stintdesk"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto dirs = AppDirs::resolve(fake_env(row.vars, row.passwd));
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->data_dir, fs::path(row.data));
    EXPECT_EQ(dirs->config_dir, fs::path(row.config));
    EXPECT_EQ(dirs->logs_dir, fs::path(row.logs));
    EXPECT_EQ(dirs->cache_dir, fs::path(row.cache));
  }
}

TEST(AppDirsResolve, NoHomeAnywhereGivesNothing) {
  EXPECT_FALSE(AppDirs::resolve(fake_env({{"HOME", ""}, {"XDG_DATA_HOME", "/d"}}, std::nullopt)));
  EXPECT_FALSE(AppDirs::resolve(fake_env({}, std::string())));
}

TEST(AppDirsResolve, ProjectPathJoinsLowerCasedPieces) {
  EXPECT_EQ(project_path(kApplication), "stintdesk");
  EXPECT_EQ(project_path("Stint Desk\tPro"), "stintdeskpro");
}

TEST(AppDirsResolve, SystemEnvironmentIsRead) {
  // HOME of this process decides unless it is unset; either way a record comes back.
  auto dirs = AppDirs::resolve();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->logs_dir, dirs->data_dir / "logs");
  EXPECT_EQ(dirs->data_dir.filename(), "stintdesk");
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

AppDirs dirs_under(const fs::path& root) {
  return *AppDirs::resolve(fake_env({{"HOME", root / "home"}, {"XDG_CACHE_HOME", root / "cache-home"}}));
}

TEST(AppDirsCreate, MakesEveryMissingFolderPrivate) {
  const qv_testing::TempDir tmp("qv-appdirs");
  const mode_t old_mask = ::umask(022);
  const AppDirs dirs = dirs_under(tmp.path());
  ASSERT_TRUE(dirs.create_all());
  ::umask(old_mask);
  for (const auto& p : {tmp.path() / "home", tmp.path() / "home/.local", tmp.path() / "home/.local/share",
                        dirs.data_dir, dirs.config_dir, dirs.logs_dir, dirs.cache_dir, tmp.path() / "cache-home"}) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(mode_of(p), 0700u);
  }
}

TEST(AppDirsCreate, ExistingFoldersAreLeftAlone) {
  const qv_testing::TempDir tmp("qv-appdirs");
  const AppDirs dirs = dirs_under(tmp.path());
  ASSERT_TRUE(dirs.create_all());
  ASSERT_EQ(::chmod(dirs.config_dir.c_str(), 0755), 0);
  std::ofstream(dirs.config_dir / "config.toml") << "[odoo]\n";
  ASSERT_TRUE(dirs.create_all());  // second start
  EXPECT_EQ(mode_of(dirs.config_dir), 0755u);
  EXPECT_TRUE(fs::exists(dirs.config_dir / "config.toml"));
}

TEST(AppDirsCreate, AFileInTheWayStopsAtThatFolder) {
  const qv_testing::TempDir tmp("qv-appdirs");
  const AppDirs dirs = dirs_under(tmp.path());
  ASSERT_TRUE(create_private_dir(dirs.data_dir));
  std::ofstream(dirs.logs_dir) << "not a folder";
  auto made = dirs.create_all();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().path, dirs.logs_dir);
  EXPECT_EQ(made.error().errnum, EEXIST);
  EXPECT_EQ(made.error().display(), "File exists (os error 17)");
  EXPECT_TRUE(fs::is_directory(dirs.config_dir));
  EXPECT_FALSE(fs::exists(dirs.cache_dir));
}

TEST(AppDirsCreate, AFileAsParentIsReported) {
  const qv_testing::TempDir tmp("qv-appdirs");
  std::ofstream(tmp.path() / "plain") << "x";
  auto made = create_private_dir(tmp.path() / "plain/child/grandchild");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().errnum, ENOTDIR);
}

TEST(AppDirsCreate, UnwritableParentIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const qv_testing::TempDir tmp("qv-appdirs");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0500), 0);
  auto made = create_private_dir(tmp.path() / "a/b");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().errnum, EACCES);
  EXPECT_EQ(made.error().path, tmp.path() / "a");
}

}  // namespace
}  // namespace qv_platform::app_dirs
