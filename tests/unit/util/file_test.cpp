// File helpers, on a real temporary folder. The atomic write is what keeps
// config.json and index.json whole across crashes and bad paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/util/file.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (stdfs::path(::testing::TempDir()) / "velora-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::permissions(dir_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(dir_, ec);
  }
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }

  stdfs::path dir_;
};

TEST_F(FsTest, AtomicWriteCreatesAndReplacesWithoutLeavingTmp) {
  const std::string target = path("config.json");
  ASSERT_TRUE(writeFileAtomic(target, "{\n  \"a\": 1\n}"));
  EXPECT_EQ(slurp(target), "{\n  \"a\": 1\n}");

  // A shorter text must not leave the tail of the longer one behind.
  const std::string binary("x\0y", 3);
  ASSERT_TRUE(writeFileAtomic(target, binary));
  EXPECT_EQ(slurp(target), binary);
  EXPECT_FALSE(stdfs::exists(target + ".tmp"));

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  ASSERT_TRUE(writeFileAtomic(target, ""));
  EXPECT_EQ(stdfs::file_size(target), 0u);
}

TEST_F(FsTest, AtomicWriteIntoAMissingFolderFailsCleanly) {
  const std::string target = path("nope/config.json");
  auto st = writeFileAtomic(target, "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
  EXPECT_THAT(st.error().message(), HasSubstr("config.json.tmp"));
  EXPECT_FALSE(stdfs::exists(path("nope")));
}

TEST_F(FsTest, AtomicWriteOverADirectoryFailsAndKeepsEverything) {
  const std::string target = path("index.json");
  stdfs::create_directory(target);
  put(path("index.json/inside"), "kept");

  auto st = writeFileAtomic(target, "new");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("rename"));
  EXPECT_TRUE(stdfs::is_directory(target));
  EXPECT_EQ(slurp(path("index.json/inside")), "kept");
  // A failed rename leaves the written sibling for the next start to see.
  EXPECT_EQ(slurp(target + ".tmp"), "new");
}

TEST_F(FsTest, AtomicWriteThatCannotOpenItsSiblingKeepsTheOldFile) {
  const std::string target = path("config.json");
  put(target, "old");
  stdfs::create_directory(target + ".tmp");
  put(target + ".tmp/blocker", "x");

  auto st = writeFileAtomic(target, "new");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("config.json.tmp"));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(slurp(target + ".tmp/blocker"), "x");
}

TEST_F(FsTest, AtomicWriteInAReadOnlyFolderKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const std::string target = path("config.json");
  put(target, "old");
  stdfs::permissions(dir_, stdfs::perms::owner_read | stdfs::perms::owner_exec);

  auto st = writeFileAtomic(target, "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Permission));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(stdfs::exists(target + ".tmp"));
}

TEST_F(FsTest, ReadFile) {
  const std::string p = path("打印机.json");
  const std::string data("\xEF\xBB\xBF{\0}", 6);
  ASSERT_TRUE(writeFile(p, data));
  auto got = readFile(p);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);

  const std::string large(200000, 'z');
  ASSERT_TRUE(writeFile(p, large));
  EXPECT_EQ(readFile(p).value(), large);

  auto missing = readFile(path("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_THAT(missing.error().message(), HasSubstr("missing.json"));

  EXPECT_FALSE(readFile(dir_.string()));
}

TEST_F(FsTest, MakeDirsAndExists) {
  const std::string deep = path("a/b/日志");
  ASSERT_TRUE(makeDirs(deep));
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep)) << "an existing folder is fine";
  EXPECT_TRUE(fileExists(deep));
  EXPECT_FALSE(fileExists(path("a/none")));

  put(path("file"), "x");
  EXPECT_FALSE(makeDirs(path("file/sub")));
}

TEST_F(FsTest, CreateNewFileNeverReplacesAndAppendNeverCreates) {
  const std::string p = path("install-1.log");
  auto made = createNewFile(p, "first\n");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(*made);
  auto again = createNewFile(p, "second\n");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::Exists));
  EXPECT_EQ(slurp(p), "first\n");

  ASSERT_TRUE(appendExistingFile(p, "more\n").value());
  ASSERT_TRUE(appendExistingFile(p, "").value());
  EXPECT_EQ(slurp(p), "first\nmore\n");

  auto missing = appendExistingFile(path("gone.log"), "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_FALSE(stdfs::exists(path("gone.log")));
  EXPECT_TRUE(createNewFile(path("no/such/folder.log"), "x").error().is(ErrorKind::NotFound));
  EXPECT_FALSE(appendExistingFile(dir_.string(), "x")) << "a folder is no file to append to";
}

TEST_F(FsTest, ListDirNamesEntriesWithoutFollowingLinks) {
  stdfs::create_directory(path("子目录"));
  put(path("a.inf"), "x");
  stdfs::create_directory_symlink(path("子目录"), path("link"));
  auto got = listDir(dir_.string());
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, bool> entries;
  for (const auto& e : *got) entries[e.name] = e.isDir;
  EXPECT_EQ(entries, (std::map<std::string, bool>{{"a.inf", false}, {"link", false}, {"子目录", true}}));
  EXPECT_TRUE(listDir(path("missing")).error().is(ErrorKind::NotFound));
  EXPECT_FALSE(listDir(path("a.inf")));
}

TEST(PathHelpers, JoinBaseDir) {
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("a/", "b"), "a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(baseName("/x/y/config.json"), "config.json");
  EXPECT_EQ(baseName("C:\\Velora\\config.json"), "config.json");
  EXPECT_EQ(baseName("plain"), "plain");
  EXPECT_EQ(dirName("/x/y/config.json"), "/x/y");
  EXPECT_EQ(dirName("/config.json"), "/");
  EXPECT_EQ(dirName("config.json"), ".");
  EXPECT_TRUE(isAbsolutePath("/x"));
  EXPECT_FALSE(isAbsolutePath("data"));
}

}  // namespace
}  // namespace velora
