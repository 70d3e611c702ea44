// Driver package folders on disk: the walk order, which names count as INF
// files, and the models a whole package offers (the committed package: a
// UTF-16 INF, a GBK INF with Chinese names in a subfolder, a UTF-8 INF of
// another class and a PPD).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/install/driver_package.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;
using Names = std::vector<std::string>;

const std::string kPackage = std::string(VELORA_SOURCE_DIR) + "/tests/fixtures/install/package";

stdfs::path u8(const std::string& path) { return stdfs::path(reinterpret_cast<const char8_t*>(path.c_str())); }

void put(const std::string& path, const std::string& data) {
  stdfs::create_directories(u8(path).parent_path());
  std::ofstream(u8(path), std::ios::binary) << data;
}

std::string printerInf(const std::string& model) {
  return "[Version]\r\nClass=Printer\r\n[Manufacturer]\r\nV=Velora\r\n[Velora]\r\n\"" + model + "\"=x\r\n";
}

Names relative(const Names& paths, const std::string& root) {
  Names out;
  // Written with / whatever separator the platform joined them with.
  for (const auto& p : paths) {
    const auto rel = u8(p.substr(root.size() + 1)).generic_u8string();
    out.emplace_back(rel.begin(), rel.end());
  }
  return out;
}

TEST(FindInfFiles, WalksDepthFirstInByteOrderAndKeepsInfNames) {
  testing::TempDir tmp;
  const std::string root = tmp.path();
  for (const char* name : {"b.inf", "a.INF", "Z.inf", "c.inf.txt", "inf", ".inf", "noext", "sub/x.Inf", "sub/deeper/y.inf",
                           "a-dir.inf/inside.inf", "sub/readme.txt", "中文/驱动.inf"}) {
    put(root + "/" + name, "x");
  }
  stdfs::create_directory(u8(root + "/empty.inf"));

  EXPECT_EQ(relative(findInfFiles(root), root),
            (Names{".inf", "Z.inf", "a-dir.inf/inside.inf", "a.INF", "b.inf", "sub/deeper/y.inf", "sub/x.Inf", "中文/驱动.inf"}))
      << "folders named *.inf are walked, not kept";
}

TEST(FindInfFiles, ALinkToAFileIsKeptAndALinkToAFolderIsNotWalked) {
  VELORA_LINUX_ONLY("symbolic links made without special rights");
  testing::TempDir tmp;
  const std::string root = tmp.path();
  for (const char* name : {"b.inf", "sub/x.Inf"}) put(root + "/" + name, "x");
  stdfs::create_directory_symlink(root + "/sub", root + "/link-to-sub");
  stdfs::create_symlink(root + "/b.inf", root + "/link.inf");

  EXPECT_EQ(relative(findInfFiles(root), root), (Names{"b.inf", "link.inf", "sub/x.Inf"}));
}

TEST(FindInfFiles, MissingAndUnreadableFoldersAreSkipped) {
  EXPECT_TRUE(findInfFiles("/nonexistent/velora-drivers").empty());
  VELORA_LINUX_ONLY("folders locked by mode bits");
  testing::TempDir tmp;
  put(tmp.file("ok/a.inf"), "x");
  put(tmp.file("locked/b.inf"), "x");
  stdfs::permissions(tmp.file("locked"), stdfs::perms::none);
  const Names got = relative(findInfFiles(tmp.path()), tmp.path());
  stdfs::permissions(tmp.file("locked"), stdfs::perms::owner_all);
#ifndef _WIN32
  if (::geteuid() == 0) GTEST_SKIP() << "root reads locked folders";
#endif
  EXPECT_EQ(got, (Names{"ok/a.inf"}));
}

TEST(FindPackageFiles, KeepsEveryGivenExtensionInOneWalk) {
  EXPECT_EQ(relative(findPackageFiles(kPackage, {".inf", ".ppd"}), kPackage),
            (Names{"velora-laser.inf", "velora-net.inf", "velora-pcl.ppd", "zh/VELORA-CN.INF"}));
  EXPECT_EQ(relative(findPackageFiles(kPackage, {".PPD"}), kPackage), (Names{"velora-pcl.ppd"}));
  EXPECT_TRUE(findPackageFiles(kPackage, {}).empty());
  EXPECT_TRUE(findPackageFiles(kPackage, {".ppd.gz", "ppd"}).empty()) << "the extension is the text from the last dot";
}

TEST(PackageDriverModels, TheFixturePackageListsEachModelOnceInWalkOrder) {
  EXPECT_EQ(relative(findInfFiles(kPackage), kPackage), (Names{"velora-laser.inf", "velora-net.inf", "zh/VELORA-CN.INF"}));
  EXPECT_EQ(packageDriverModels(kPackage), (Names{"Velora LaserJet 100", "Velora LaserJet 200", "维洛拉 黑白激光打印机 300"}))
      << "the GBK file's lower-case duplicate of the first model is dropped; the Net class INF offers nothing";
}

TEST(PackageDriverModels, FirstSpellingWinsAcrossFilesAndEmptyFilesAreSkipped) {
  testing::TempDir tmp;
  put(tmp.file("1.inf"), printerInf("HP LaserJet"));
  put(tmp.file("2.inf"), "");
  put(tmp.file("3.inf"), printerInf("hp laserjet"));
  put(tmp.file("4/5.inf"), printerInf("HP Color"));
  EXPECT_EQ(packageDriverModels(tmp.path()), (Names{"HP LaserJet", "HP Color"}));

  testing::TempDir none;
  put(none.file("readme.txt"), printerInf("HP LaserJet"));
  EXPECT_TRUE(packageDriverModels(none.path()).empty());
  EXPECT_TRUE(findInfFiles(none.path()).empty());
}

TEST(ContainsStringFold, TrimsAndIgnoresLetterCase) {
  const Names list = {" HP LaserJet 1020 ", "Ärger Drucker"};
  EXPECT_TRUE(containsStringFold(list, "hp laserjet 1020"));
  EXPECT_TRUE(containsStringFold(list, "  ÄRGER drucker"));
  EXPECT_TRUE(containsStringFold(list, "ärger drucker"));
  EXPECT_FALSE(containsStringFold(list, "HP LaserJet"));
  EXPECT_FALSE(containsStringFold({}, ""));
}

}  // namespace
}  // namespace velora
