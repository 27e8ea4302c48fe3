/*
 * Exercises the reading, creation and replacement of owner-only files on a real file system, with
 * each test working in its own TempDir. The replacement tests lean on the optional callback of
 * replace_private, which runs once the new text is staged in a sibling file and before that file
 * is renamed over the target. From inside it a test can inspect the staged file, report an error
 * or kill the process, and the directory listing helpers then show what was left behind. The
 * remove_stale_temporaries tests use the same callback to produce an abandoned temporary and a
 * live one, and a flock to mark a file as held.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "private_file.h"
#include "support/temp_dir.h"

namespace kavor {
namespace {

using testing::TempDir;

// Keeps only the nine permission bits. stat follows links, so a link yields its target's mode. If
// stat fails, the zeroed struct makes this return 0 after recording a non-fatal failure.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Lists one level only, in whatever order the file system gives, so callers compare a count or a
// single entry, not a longer sequence.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

// The only file beside `path` that is not `path` itself: the staging file of a replacement.
std::filesystem::path staging_file(const std::filesystem::path& path) {
  // Paths are compared as text, so `path` must be spelled with the same directory prefix the
  // iterator produces. With several other entries the pick would be arbitrary; callers keep at
  // most one.
  for (const auto& entry : entries(path.parent_path()))
    if (entry != path) return entry;
  return {};
}

TEST(ReadRegular, ReadsWholeFilesAndRefusesEverythingElse) {
  TempDir dir;
  const std::string large(20000, 'x');  // more than one read's worth
  testing::write_file(dir / "large", large);
  testing::write_file(dir / "empty", "");
  std::filesystem::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::string content;  // when read
    std::string error;    // when refused
  } cases[] = {
      {dir / "large", large, ""},
      {dir / "empty", "", ""},
      {dir / "dir", "", "Is a directory"},
      {dir / "fifo", "", "not a regular file"},  // returning at all shows it was never opened
      {"/dev/null", "", "not a regular file"},
      {dir / "missing", "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto read = private_file::read_regular(c.path);
    // An empty error marks a row that must be readable. The "empty" row has both strings empty and
    // is therefore checked as a successful read of no bytes.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().message();
      EXPECT_EQ(*read, c.content) << c.path;
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error().message(), c.error) << c.path;
    }
  }
}

TEST(CreateNewPrivate, WritesBytesWithMode0600WhateverTheUmask) {
  TempDir dir;
  // With no umask in force, the 0600 has to come from the creation itself. The old value is put
  // back before the first ASSERT, which would otherwise return early and leave the cleared umask
  // to later tests.
  mode_t old = ::umask(0);
  // The zero and the 255 would expose code that treats the bytes as text or stops at a terminator.
  std::vector<std::uint8_t> bytes{1, 2, 3, 0, 255};
  auto ok = private_file::create_new_private(dir / "k", bytes);
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(mode_of(dir / "k"), 0600u);
  // The explicit length matters: built from the literal alone, the string would end at the
  // embedded zero, after three bytes.
  EXPECT_EQ(testing::read_file(dir / "k"), std::string("\x01\x02\x03\x00\xff", 5));
}

TEST(CreateNewPrivate, RefusesAnExistingFileAndLeavesItAlone) {
  TempDir dir;
  testing::write_file(dir / "k", "old");
  std::vector<std::uint8_t> bytes(32, 7);
  auto ok = private_file::create_new_private(dir / "k", bytes);
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("File exists"), std::string::npos) << ok.error().message();
  EXPECT_EQ(testing::read_file(dir / "k"), "old");
}

TEST(ReplacePrivate, NarrowsAWorldReadableFileAndLeavesNoStagingFile) {
  TempDir dir;
  testing::write_file(dir / "f", "old");
  // Sets a mode wider than 0600 explicitly, so the result can be neither inherited from the old
  // file nor a product of the umask.
  std::filesystem::permissions(dir / "f", std::filesystem::perms(0644));
  ASSERT_TRUE(private_file::replace_private(dir / "f", "new"));
  EXPECT_EQ(testing::read_file(dir / "f"), "new");
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
  // A single entry means the staging file became the target and no second name remains.
  EXPECT_EQ(entries(dir.path()).size(), 1u);
}

TEST(ReplacePrivate, StagingFileIsPrivateFromCreation) {
  TempDir dir;
  mode_t old = ::umask(0);
  // Zero and the empty string match neither expectation below, so the test also fails if the
  // callback is never run.
  unsigned staged_mode = 0;
  std::string staged_text;
  // The target does not exist yet, so the staging file is the only entry while the callback runs.
  // Looking at it here catches a file created with wide permissions and narrowed only later, which
  // a check after the rename would miss.
  auto ok = private_file::replace_private(dir / "f", "secret text", [&]() -> Result<void> {
    auto staged = staging_file(dir / "f");
    staged_mode = mode_of(staged);
    staged_text = testing::read_file(staged);
    return {};
  });
  ::umask(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(staged_mode, 0600u);
  EXPECT_EQ(staged_text, "secret text");
}

TEST(ReplacePrivate, AFailureBeforeTheRenameKeepsTheOldFileWhole) {
  TempDir dir;
  testing::write_file(dir / "f", "the old content");
  // An error returned by the callback abandons the replacement and comes back to the caller, with
  // the callback's own text as its root.
  auto ok = private_file::replace_private(dir / "f", "half", [] { return Result<void>(fail("disk gone")); });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().root(), "disk gone");
  EXPECT_EQ(testing::read_file(dir / "f"), "the old content");
  // The failure path has to delete its staging file too, leaving just the old one.
  EXPECT_EQ(entries(dir.path()).size(), 1u);
}

TEST(ReplacePrivate, AProcessKilledMidSaveLeavesTheOldFileWhole) {
  TempDir dir;
  testing::write_file(dir / "f", "the old content");
  // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child. That needs a
  // separate process, and _exit keeps a child that survives from running the test program's own
  // exit handlers.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)private_file::replace_private(dir / "f", std::string(1 << 20, 'x'), []() -> Result<void> {
      ::raise(SIGKILL);
      return {};
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves that the child died in the callback; a normal exit would mean the save had run past it.
  // The directory is not counted here, because a killed save does leave its staging file.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(testing::read_file(dir / "f"), "the old content");
}

TEST(ReplacePrivate, ALinkedFileStaysLinked) {
  TempDir dir;
  std::filesystem::create_directory(dir / "dotfiles");
  testing::write_file(dir / "dotfiles" / "f", "old");
  std::filesystem::create_symlink(dir / "dotfiles" / "f", dir / "f");
  ASSERT_TRUE(private_file::replace_private(dir / "f", "new"));
  // A rename onto the link's own path would turn it into a plain file. is_symlink looks at the
  // link itself, while the next two checks look at the file behind it.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "f"));
  EXPECT_EQ(testing::read_file(dir / "dotfiles" / "f"), "new");
  EXPECT_EQ(mode_of(dir / "dotfiles" / "f"), 0600u);
}

TEST(ReplacePrivate, MissingDirectoryIsASystemError) {
  TempDir dir;
  // The staging file belongs beside the target, so a missing parent directory already stops the
  // save at that step.
  auto ok = private_file::replace_private(dir / "no" / "f", "x");
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("No such file or directory"), std::string::npos);
}

TEST(RemoveStaleTemporaries, ALeftoverOfAKilledSaveIsRemovedAndTheFileKept) {
  TempDir dir;
  testing::write_file(dir / "kavor.toml", "the old content");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)private_file::replace_private(dir / "kavor.toml", "token = \"secret\"", []() -> Result<void> {
      ::raise(SIGKILL);
      return {};
    });
    ::_exit(0);
  }
  // The child must be gone before the sweep: its descriptors are closed when it dies, and any
  // flock held through them ends with it. The exit status is not needed, since a leftover file
  // shows the kill happened in time.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto leftover = staging_file(dir / "kavor.toml");
  ASSERT_FALSE(leftover.empty());
  EXPECT_EQ(private_file::remove_stale_temporaries(dir / "kavor.toml"), std::vector<std::filesystem::path>{leftover});
  EXPECT_EQ(entries(dir.path()), std::vector<std::filesystem::path>{dir / "kavor.toml"});
  EXPECT_EQ(testing::read_file(dir / "kavor.toml"), "the old content");
}

TEST(RemoveStaleTemporaries, ATemporaryBeingWrittenIsLeftToItsWriter) {
  TempDir dir;
  // Starts non-empty so that the emptiness check below fails if the callback never runs.
  std::vector<std::filesystem::path> removed{"not called"};
  auto ok = private_file::replace_private(dir / "kavor.toml", "new", [&]() -> Result<void> {
    removed = private_file::remove_stale_temporaries(dir / "kavor.toml");
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(testing::read_file(dir / "kavor.toml"), "new");
}

TEST(RemoveStaleTemporaries, TouchesOnlyUnheldFilesNamedExactlyAsATemporaryOfThatFile) {
  TempDir dir;
  // The config is a link: temporaries are made beside the file it points at.
  std::filesystem::create_directory(dir / "dotfiles");
  testing::write_file(dir / "dotfiles" / "kavor.toml", "config");
  std::filesystem::create_symlink(dir / "dotfiles" / "kavor.toml", dir / "kavor.toml");
  // A match is the file's name, then ".tmp-", then exactly ten lowercase letters or digits.
  // "k3m9x0a1b2" fits, while "abc" is too short and "abcdefghijk" has eleven. The sweep covers
  // both the link's directory and the directory of the file it points at.
  struct Case {
    std::filesystem::path path;
    bool removed;
  } cases[] = {
      {dir / "kavor.toml.tmp-0123456789", true},
      {dir / "kavor.toml.tmp-abcdefghiz", true},
      {dir / "dotfiles" / "kavor.toml.tmp-k3m9x0a1b2", true},
      {dir / "kavor.toml.tmp-heldheld00", false},  // held (below)
      {dir / "kavor.toml.tmp-abc", false},
      {dir / "kavor.toml.tmp-abcdefghijk", false},
      {dir / "kavor.toml.tmp-ABCDEFGHIJ", false},
      {dir / "kavor.toml.tmp-abcdefghi_", false},
      {dir / "kavor.toml.tmp-abcdefghij.bak", false},
      {dir / "kavor.toml.tmp_abcdefghij", false},
      {dir / "other.toml.tmp-abcdefghij", false},
      {dir / "dotfiles" / "other.toml.tmp-abcdefghij", false},
  };
  for (const auto& c : cases) testing::write_file(c.path, "secret");
  int held = ::open((dir / "kavor.toml.tmp-heldheld00").c_str(), O_RDONLY | O_CLOEXEC);
  // A flock belongs to the open file description, so it conflicts with a second open of the file
  // even within this process. It has to last until the sweep returns; closing the descriptor
  // releases it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Shaped like temporaries but not plain files: never touched.
  std::filesystem::create_directory(dir / "kavor.toml.tmp-directory0");
  testing::write_file(dir / "elsewhere", "not ours");
  // The name has the right ten-character ending, so only the file type can spare it. The checks
  // below cover both the link and the content of its target.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "kavor.toml.tmp-linklinkli");

  auto removed = private_file::remove_stale_temporaries(dir / "kavor.toml");
  ::close(held);
  for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(c.path), c.removed) << c.path;
  // Three rows expect removal, so a larger count would mean something outside the table was
  // reported as well.
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "kavor.toml.tmp-directory0"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "kavor.toml.tmp-linklinkli"));
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "not ours");
  EXPECT_EQ(testing::read_file(dir / "kavor.toml"), "config");
}

}  // namespace
}  // namespace kavor
