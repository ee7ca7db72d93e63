// What only Windows has: attribute bits, UTF-16 names, a server holding the
// file open, links made by the Windows API.
#include <windows.h>

#include <gtest/gtest.h>

#include "helpers.h"

namespace {

using namespace testing_helpers;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

const char kZero[] = "[OTHERS]\r\nUTF8LISTING=0\r\n";
const char kEdited[] = "[OTHERS]\r\nUTF8LISTING=1\r\n";

std::vector<std::string> Sweep(const TempTree& tree) {
  VectorLines lines;
  SweepUserFolders(platform::Default(), tree.base(), lines);
  return lines.lines;
}

TEST(Win32SweepTest, HiddenFoldersAreHandledSystemFoldersNeverDelivered) {
  TempTree tree;
  tree.Settings("hidden", kZero);
  tree.Settings("system", kZero);
  ASSERT_TRUE(::SetFileAttributesW((tree.root() / "hidden").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(::SetFileAttributesW((tree.root() / "system").c_str(), FILE_ATTRIBUTE_SYSTEM));
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("hidden  ------  OK!"));
  EXPECT_EQ(Slurp(tree.root() / "system" / "userinfo.txt"), kZero);
}

TEST(Win32SweepTest, NamesOutsideTheCodePageAreKept) {
  TempTree tree;
  const std::string greek = "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1";           // Ωμέγα
  const std::string emoji = "\xE7\x94\xA8\xE6\x88\xB6\xF0\x9F\x98\x80";           // 用戶😀
  for (const std::string& name : {greek, emoji}) {
    fs::create_directories(tree.root() / fs::u8path(name));
    std::ofstream(tree.root() / fs::u8path(name) / "userinfo.txt", std::ios::binary) << kZero;
  }
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre(greek + "  ------  OK!", emoji + "  ------  OK!"));
  EXPECT_EQ(Slurp(tree.root() / fs::u8path(emoji) / "userinfo.txt"), kEdited);
}

TEST(Win32SweepTest, ReadOnlyAttributeRefusesTheWrite) {
  TempTree tree;
  auto file = tree.Settings("locked", kZero);
  tree.Settings("later", kZero);
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("locked  ------  FAIL!", "later  ------  OK!"));
  EXPECT_EQ(Slurp(file), kZero);
  EXPECT_TRUE(::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST(Win32SweepTest, FileHeldWithoutDeleteSharingFailsIntact) {
  TempTree tree;
  auto file = tree.Settings("busy", kZero);
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("busy  ------  FAIL!"));
  ::CloseHandle(held);
  EXPECT_EQ(Slurp(file), kZero);
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("busy  ------  OK!")) << "fine once the server lets go";
}

TEST(Win32SweepTest, HardLinkFails) {
  TempTree tree;
  TempTree outside;
  auto target = outside.Settings("victim", kZero);
  tree.Folder("linked");
  ASSERT_TRUE(::CreateHardLinkW((tree.root() / "linked" / "userinfo.txt").c_str(), target.c_str(), nullptr));
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("linked  ------  FAIL!"));
  EXPECT_EQ(Slurp(target), kZero);
}

TEST(Win32SweepTest, ReplacementKeepsAttributes) {
  TempTree tree;
  auto file = tree.Settings("kept", kZero);
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("kept  ------  OK!"));
  EXPECT_TRUE(::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(Slurp(file), kEdited);
}

}  // namespace
