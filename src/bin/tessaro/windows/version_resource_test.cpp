// What Windows shows of tessaro.exe: its version resource, read the way Explorer reads it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace converter {
namespace {

// tessaro.exe is built beside the unit tests.
std::wstring program_path() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // The call returns the length without the terminator, which cuts off the unused rest of the
  // buffer. After a failure it is zero, and the function then returns the bare file name.
  path.resize(length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"tessaro.exe";
}

std::wstring string_value(const std::vector<char>& data, const wchar_t* name) {
  // Only this one string table is searched, so a value stored under another language and code page
  // counts as missing.
  std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) {
    // A visible marker instead of an empty string, so a failed comparison tells an absent value
    // from an empty one.
    return L"(missing)";
  }
  return std::wstring(value, length > 0 ? length - 1 : 0);
}

TEST(VersionResource, ProgramCarriesTheProjectVersion) {
  const std::wstring path = program_path();
  DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<char> data(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, data.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // `fixed` points into `data` and is not freed separately; it is valid only as long as the vector
  // is.
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each 32-bit field packs two parts of the version, the earlier one in the high word, so 0.4 is
  // stored as 0x00000004.
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 0u);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 4u);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), 0u);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

  // The strings are stored apart from the numeric fields and could disagree with them, so both are
  // checked.
  EXPECT_EQ(string_value(data, L"FileVersion"), L"0.4.0.0");
  EXPECT_EQ(string_value(data, L"ProductVersion"), L"0.4.0.0");
  EXPECT_EQ(string_value(data, L"ProductName"), L"Norvik Tessaro converter");
  EXPECT_EQ(string_value(data, L"FileDescription"), L"Norvik Tessaro converter");
  EXPECT_EQ(string_value(data, L"OriginalFilename"), L"tessaro.exe");
}

TEST(VersionResource, ProgramHasItsManifest) {
  // Loaded as data only, so none of the program's code runs in the test process.
  HMODULE program = ::LoadLibraryExW(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(program, nullptr);
  HRSRC resource = ::FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(resource, nullptr);
  const char* text = static_cast<const char*>(::LockResource(::LoadResource(program, resource)));
  // The resource's size bounds the copy because its text need not end in a zero.
  std::string manifest(text, ::SizeofResource(program, resource));
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find("<longPathAware"), std::string::npos);
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
  ::FreeLibrary(program);
}

}  // namespace
}  // namespace converter
