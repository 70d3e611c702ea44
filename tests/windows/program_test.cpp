// The built Velora.exe, read back through the resource calls of Windows:
// its application manifest, its icon and its version.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/util/strings.h"
#include "platform/windows/win32/wide_text.h"

namespace velora {
namespace {

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = win32::toWide(VELORA_PROGRAM);
    ASSERT_TRUE(path.has_value());
    path_ = *path;
    module_ = ::LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot open " << VELORA_PROGRAM << ": " << ::GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  std::string resource(LPCWSTR type, LPCWSTR name) {
    HRSRC r = ::FindResourceW(module_, name, type);
    if (r == nullptr) return {};
    HGLOBAL g = ::LoadResource(module_, r);
    const auto* data = static_cast<const char*>(::LockResource(g));
    return std::string(data, ::SizeofResource(module_, r));
  }
  std::wstring path_;
  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, ManifestAsksForAdministratorSystemDpiAndWindows7To10) {
  const std::string manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST resource 1";
  EXPECT_TRUE(contains(manifest, "<requestedExecutionLevel level=\"requireAdministrator\"")) << manifest;
  EXPECT_TRUE(contains(manifest, "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>"));
  EXPECT_TRUE(contains(manifest, "name=\"Velora2.Desktop\" version=\"2.0.0.0\""));
  for (const char* os : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                         "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_TRUE(contains(manifest, std::string("<supportedOS Id=\"") + os + "\"/>")) << os;
  }
}

TEST_F(ProgramResources, IconHoldsEightImagesFrom16To256Pixels) {
  const std::string group = resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  const int count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
  ASSERT_EQ(count, 8);
  ASSERT_EQ(group.size(), 6u + 14u * 8u);
  std::string sizes;
  for (int i = 0; i < count; ++i) {
    const int w = static_cast<unsigned char>(group[6 + 14 * i]);
    sizes += std::to_string(w == 0 ? 256 : w) + " ";
  }
  EXPECT_EQ(sizes, "16 20 24 32 48 64 128 256 ");
  HICON icon = ::LoadIconW(module_, MAKEINTRESOURCEW(1));
  EXPECT_NE(icon, nullptr);
}

TEST_F(ProgramResources, VersionIs2000) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string buf(size, '\0');
  ASSERT_TRUE(::GetFileVersionInfoW(path_.c_str(), 0, size, buf.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(buf.data(), L"\\", reinterpret_cast<void**>(&info), &len));
  EXPECT_EQ(info->dwFileVersionMS, 0x00020000u);
  EXPECT_EQ(info->dwFileVersionLS, 0u);
  wchar_t* product = nullptr;
  ASSERT_TRUE(::VerQueryValueW(buf.data(), L"\\StringFileInfo\\080404b0\\ProductVersion", reinterpret_cast<void**>(&product), &len));
  EXPECT_EQ(win32::fromWide(product, wcslen(product)), "2.0.0");
}

}  // namespace
}  // namespace velora
