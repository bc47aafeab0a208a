/*
 * Exercises the file helpers against real files in a fresh temporary folder per test, so results
 * come from the kernel and not from a fake. Fixtures are made with the plain helpers of temp_dir.h
 * and read back with them, which keeps the functions under test from vouching for themselves.
 * Permission checks pin the umask or set the mode with chmod first, since both are inherited
 * state. The failure tests compare error texts and also look at what was left on disk.
 */
#include "utils/files.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/utils/temp_dir.h"

namespace vexo::utils {
namespace {

namespace fs = std::filesystem;
using vexo::testing::ModeOf;
using vexo::testing::ReadText;
using vexo::testing::ScopedUmask;
using vexo::testing::TempDir;
using vexo::testing::WriteText;

// Every byte value and more than one read buffer's worth, so copies and writes loop.
std::string BinaryContent() {
  std::string s;
  for (int i = 0; i < 100000; ++i) {
    // Since 7 and 256 share no factor, i * 7 % 256 runs through all 256 values before it repeats:
    // 0, 7, 14, and at i = 37 it wraps to 259 - 256 = 3.
    s += static_cast<char>(i * 7 % 256);
  }
  return s;
}

TEST(FileExists, IsTrueForEverythingButFoldersAndMissingPaths) {
  TempDir dir;
  WriteText(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  fs::create_symlink(dir / "folder", dir / "link-to-folder");
  fs::create_symlink(dir / "missing", dir / "dangling");
  // mkfifo reports failure by its return value, where the std::filesystem calls above throw, so it
  // needs its own check.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    int line;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {__LINE__, dir / "file", true},
      {__LINE__, dir / "fifo", true},
      {__LINE__, dir / "link-to-file", true},
      {__LINE__, dir / "folder", false},
      {__LINE__, dir / "link-to-folder", false},
      {__LINE__, dir / "dangling", false},
      {__LINE__, dir / "missing", false},
      {__LINE__, dir / "file/below-a-file", false},
  };
  for (const Case& c : cases) {
    // Adds the table row's source line to a failure message; without it a failed row could not be
    // told from the others.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FileExists(c.path), c.want);
  }
}

TEST(CopyFile, CopiesAllBytesIntoANewFileWithTheDefaultMode) {
  TempDir dir;
  // Pinned because the expected mode depends on it: 0666 with the bits of 022 removed is 0644.
  ScopedUmask mask(022);
  const std::string content = BinaryContent();
  WriteText(dir / "src", content);
  ::chmod((dir / "src").c_str(), 0400);

  ASSERT_FALSE(CopyFile(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadText(dir / "dst"), content);
  // 0666 less the umask, whatever the source's mode.
  EXPECT_EQ(ModeOf(dir / "dst"), 0644);
}

TEST(CopyFile, TruncatesAnExistingDestinationAndKeepsItsMode) {
  TempDir dir;
  WriteText(dir / "src", "short");
  WriteText(dir / "dst", "a much longer old content");
  ::chmod((dir / "dst").c_str(), 0640);

  // The old content is 25 bytes and the new one 5, so a copy that did not truncate would leave 20
  // stale bytes behind "short".
  ASSERT_FALSE(CopyFile(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadText(dir / "dst"), "short");
  EXPECT_EQ(ModeOf(dir / "dst"), 0640);
}

TEST(CopyFile, FollowsALinkToTheSource) {
  TempDir dir;
  WriteText(dir / "src", "linked");
  fs::create_symlink(dir / "src", dir / "link");
  ASSERT_FALSE(CopyFile(dir / "link", dir / "dst"));
  EXPECT_EQ(ReadText(dir / "dst"), "linked");
}

TEST(CopyFile, RefusesASourceThatIsNotARegularFileAndCreatesNothing) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The three kinds are a folder, a fifo and a character device. A blocking open of a fifo without
  // a writer waits, so the refusal has to come before such an open or this test would hang.
  for (const std::string& src : {dir / "folder", dir / "fifo", std::string("/dev/null")}) {
    SCOPED_TRACE(src);
    quonkit::Error err = CopyFile(src, dir / "dst");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), src + " is not a regular file");
    EXPECT_FALSE(fs::exists(dir / "dst"));
  }
}

TEST(CopyFile, FailsWithTheSystemErrorForAMissingSourceOrDestinationFolder) {
  TempDir dir;
  WriteText(dir / "src", "x");

  quonkit::Error missingSrc = CopyFile(dir / "nothing", dir / "dst");
  // The "stat" prefix shows that the source is examined first, which is why no destination has
  // appeared below.
  EXPECT_EQ(missingSrc.Text(), "stat " + (dir / "nothing") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir / "dst"));

  // The destination's folder is not created.
  quonkit::Error missingDir = CopyFile(dir / "src", dir / "data/dst");
  EXPECT_EQ(missingDir.Text(), "open " + (dir / "data/dst") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir / "data"));

  fs::create_directory(dir / "folder");
  quonkit::Error ontoFolder = CopyFile(dir / "src", dir / "folder");
  EXPECT_EQ(ontoFolder.Text(), "open " + (dir / "folder") + ": is a directory");
}

TEST(ReadFile, GivesTheWholeContentOrTheOpenError) {
  TempDir dir;
  const std::string content = BinaryContent();
  WriteText(dir / "f", content);
  auto [got, err] = ReadFile(dir / "f");
  EXPECT_FALSE(err);
  EXPECT_EQ(got, content);

  auto [none, missing] = ReadFile(dir / "missing");
  EXPECT_EQ(missing.Text(), "open " + (dir / "missing") + ": no such file or directory");
  // On failure the content half of the pair is empty, so there is no partial text beside an error.
  EXPECT_EQ(none, "");
}

TEST(WriteFileAtomic, WritesExactlyTheGivenModeWhateverTheUmask) {
  TempDir dir;
  // This umask would turn a requested 0664 into 0600, so the 0664 round passes only if the mode is
  // set regardless of the umask.
  ScopedUmask mask(077);
  const std::string content = BinaryContent();
  for (mode_t mode : {mode_t{0600}, mode_t{0664}}) {
    SCOPED_TRACE(mode);
    // to_string prints the mode in decimal, so the two files are f384 (0600) and f436 (0664) and
    // neither round replaces the other's file.
    const std::string path = dir / ("f" + std::to_string(mode));
    ASSERT_FALSE(WriteFileAtomic(path, content, mode));
    EXPECT_EQ(ReadText(path), content);
    EXPECT_EQ(ModeOf(path), static_cast<int>(mode));
  }
}

TEST(WriteFileAtomic, ReplacesAnExistingFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  WriteText(dir / "f", "a much longer old content");
  ::chmod((dir / "f").c_str(), 0644);

  ASSERT_FALSE(WriteFileAtomic(dir / "f", "new", 0600));
  EXPECT_EQ(ReadText(dir / "f"), "new");
  // The mode argument wins over the replaced file's 0644, unlike CopyFile, which keeps the mode of
  // an existing destination.
  EXPECT_EQ(ModeOf(dir / "f"), 0600);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) {
    ++entries;
  }
  // Only "f" may remain; a leftover temporary file would make this 2.
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, WorksWithAPathWithoutFolder) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.Path());
  quonkit::Error err = WriteFileAtomic("plain", "here", 0664);
  // Restored before the assertion, because a failed ASSERT returns at once and would leave later
  // tests in a folder that TempDir has removed.
  fs::current_path(old);
  ASSERT_FALSE(err);
  EXPECT_EQ(ReadText(dir / "plain"), "here");
}

TEST(WriteFileAtomic, FailsWithoutTouchingTheTargetOrLeavingLitter) {
  TempDir dir;
  // The folder does not exist.
  quonkit::Error noFolder = WriteFileAtomic(dir / "data/f", "x", 0664);
  ASSERT_TRUE(noFolder);
  // rfind with position 0 can match only at the start, so this is a prefix test. The end of the
  // temporary name is left open; the prefix pins that it is created beside the target.
  EXPECT_EQ(noFolder.Text().rfind("open " + (dir / "data/.f.tmp-"), 0), 0u) << noFolder.Text();
  EXPECT_FALSE(fs::exists(dir / "data"));

  // The target is a folder that holds something: the rename fails and the temporary goes.
  fs::create_directories(dir / "target/inner");
  quonkit::Error ontoFolder = WriteFileAtomic(dir / "target", "x", 0664);
  ASSERT_TRUE(ontoFolder);
  // Only the prefix is compared, so the system's reason for the failed rename is left open.
  EXPECT_EQ(ontoFolder.Text().rfind("rename " + (dir / "target") + ": ", 0), 0u)
      << ontoFolder.Text();
  EXPECT_TRUE(fs::is_directory(dir / "target/inner"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace vexo::utils
