#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/file_io.hpp"
#include "quorvel/sys/folder_lock.hpp"
#include "quorvel/sys/path_ops.hpp"
#include "quorvel/sys/testing.hpp"

namespace quorvel::sys {
namespace {

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(FolderLock, IsExclusiveWithinTheProcessAndFreedWithItsHolder) {
  testing::TempFolder folder;
  const auto path = folder.path() / "host.lock";
  {
    auto first = FolderLock::acquire(path);
    ASSERT_TRUE(first);
    auto second = FolderLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), FolderLockFailure::held);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(FolderLock::acquire(path));
  auto nowhere = FolderLock::acquire(folder.path() / "missing" / "host.lock");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), FolderLockFailure::unavailable);
}

// Someone taking the lock file for a stale one and removing it does not free the folder
// for a second holder in this process.
TEST(FolderLock, AFolderStaysHeldInTheProcessWhenItsLockFileIsRemoved) {
  testing::TempFolder folder;
  const auto path = folder.path() / "host.lock";
  {
    auto first = FolderLock::acquire(path);
    ASSERT_TRUE(first);
    ASSERT_TRUE(remove_file(path));
    auto second = FolderLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), FolderLockFailure::held);
  }
  EXPECT_TRUE(FolderLock::acquire(path));
}

// A forked child runs `job` and exits with its answer; its exit code, -1 when it did not
// exit normally.
template <typename Job>
int in_forked_child(Job job) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(job());
  if (pid < 0) return -1;
  const int status = quorvel::sys::testing::wait_child_within(pid, "the forked job's exit");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A spawned or forked child holds a copy of every descriptor until its exec. A host
// killed meanwhile must not leave its lock to that child, nor may the child keep it from
// the holder's own next lock.
TEST(FolderLock, IsHeldAgainstOtherProcessesAndNeverByADescriptorsCopyInAChild) {
  testing::TempFolder folder;
  const auto path = folder.path() / "host.lock";
  auto release = make_pipe();
  ASSERT_TRUE(release);
  pid_t copy_holder = -1;
  {
    auto held = FolderLock::acquire(path);
    ASSERT_TRUE(held);
    // Another process sees the lock (its own fork of our state would not tell).
    EXPECT_EQ(in_forked_child([&] {
                auto fd = open_file(path, O_RDWR, 0600);
                struct flock probe {};
                probe.l_type = F_WRLCK;
                probe.l_whence = SEEK_SET;
                if (!fd || ::fcntl(fd->get(), F_GETLK, &probe) != 0) return 2;
                return probe.l_type == F_UNLCK ? 0 : 1;
              }),
              1);
    copy_holder = ::fork();
    ASSERT_GE(copy_holder, 0);
    if (copy_holder == 0) {
      release->write_end.reset();
      char byte;
      (void)!::read(release->read_end.get(), &byte, 1);
      ::_exit(0);
    }
  }
  // The child, still holding its copies, sits between the holder and the next one.
  EXPECT_EQ(in_forked_child([&] { return FolderLock::acquire(path) ? 0 : 1; }), 0);
  EXPECT_TRUE(FolderLock::acquire(path));
  release->write_end.reset();
  quorvel::sys::testing::wait_child_within(copy_holder, "the copy holder's exit");
}

// Whoever locks the file with flock (the flock tool) keeps it from us too.
TEST(FolderLock, IsRefusedWhileTheFileIsLockedWithFlock) {
  testing::TempFolder folder;
  const auto path = folder.path() / "host.lock";
  auto other = open_file(path, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
  auto refused = FolderLock::acquire(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FolderLockFailure::held);
  other->reset();
  EXPECT_TRUE(FolderLock::acquire(path));
}

// A secret's line taken from standard input leaves what follows it to the next reader.
TEST(FileIo, ReadLineTakesOneLineAndNothingAfterIt) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(write_all(pipe->write_end.get(), bytes_of("key\nrest")));
  pipe->write_end.reset();
  EXPECT_EQ(read_line(pipe->read_end.get(), 3), "key");
  EXPECT_EQ(read_line(pipe->read_end.get(), 2).error(), std::errc::message_size);
  EXPECT_EQ(read_line(pipe->read_end.get(), 10), "t");
  EXPECT_EQ(read_line(pipe->read_end.get(), 10), "");

  testing::TempFolder folder;
  testing::write_file(folder.path() / "key", "first\nsecond\n");
  EXPECT_EQ(read_first_line(folder.path() / "key", 100), "first");
  EXPECT_FALSE(read_first_line(folder.path() / "absent", 100));
}

TEST(FileIo, WriteAllAndReadFullCarryMoreThanAPipeHoldsAcrossPartialCalls) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  std::string sent(300'000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    EXPECT_TRUE(write_all(pipe->write_end.get(), bytes_of(sent)));
    pipe->write_end.reset();
  });
  std::string received(sent.size() + 10, '\0');
  auto n = read_full(pipe->read_end.get(), std::as_writable_bytes(std::span(received)));
  writer.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, sent.size());  // short only at the end
  received.resize(*n);
  EXPECT_EQ(received, sent);
}

TEST(FileIo, AFullNonBlockingPipeSaysWouldBlockAndAClosedOneItsError) {
  ignore_sigpipe();
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(set_non_blocking(pipe->write_end.get()));
  const std::string chunk(65536, 'x');
  SysResult<std::size_t> written;
  while ((written = write_some(pipe->write_end.get(), bytes_of(chunk)))) {
  }
  EXPECT_EQ(written.error(), std::errc::resource_unavailable_try_again);
  pipe->read_end.reset();
  auto broken = write_some(pipe->write_end.get(), bytes_of(chunk));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), std::errc::broken_pipe);
}

TEST(FileIo, OpenFileIsCloseOnExecAndReadsAtAnOffsetUpToTheEnd) {
  testing::TempFolder folder;
  const auto path = folder.path() / "file";
  {
    auto created = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(created);
    EXPECT_EQ(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_TRUE(write_all(created->get(), bytes_of("0123456789")));
    ASSERT_TRUE(sync_file(created->get()));
  }
  EXPECT_EQ(open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600).error(), std::errc::file_exists);
  auto file = open_file(path, O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_EQ(file_status(file->get())->st_size, 10);
  std::string out(8, '\0');
  auto n = read_full_at(file->get(), std::as_writable_bytes(std::span(out)), 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(out.substr(0, *n), "6789");
}

TEST(PathOps, AMissingEntryIsToldApartAndAListingLeavesItsFolderAsItWas) {
  testing::TempFolder folder;
  const auto file = folder.path() / "file";
  EXPECT_EQ(link_status(file).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(remove_file(file).error(), std::errc::no_such_file_or_directory);
  { ASSERT_TRUE(open_file(file, O_WRONLY | O_CREAT, 0644)); }
  ASSERT_EQ(::symlink("file", (folder.path() / "link").c_str()), 0);
  ASSERT_TRUE(set_path_mode(file, 0600));
  EXPECT_EQ(link_status(file)->st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISLNK(link_status(folder.path() / "link")->st_mode));

  auto dir = open_file(folder.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  for (int pass = 0; pass < 2; ++pass) {  // the second pass sees the same names
    auto names = folder_entry_names(dir->get());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"file", "link"}));
  }
  EXPECT_TRUE(S_ISLNK(link_status_at(dir->get(), "link")->st_mode));
  ASSERT_TRUE(set_mode_at(dir->get(), "file", 0640));
  EXPECT_EQ(link_status_at(dir->get(), "file")->st_mode & 0777, 0640u);
  EXPECT_EQ(link_status_at(dir->get(), "gone").error(), std::errc::no_such_file_or_directory);

  EXPECT_TRUE(remove_file(file));
  EXPECT_EQ(link_status(file).error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorvel::sys
