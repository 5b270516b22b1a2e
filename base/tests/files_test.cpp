// Whole-file reads and writes and private folders, against real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "korimbel/base/files.h"

namespace korimbel::base {
namespace {

namespace fs = std::filesystem;

// Scratch folder for one test, removed with all its contents when the test's scope ends, also
// after a failed ASSERT. The constructor uses EXPECT because a fatal assertion cannot be used in
// one.
struct Folder {
  std::string path;
  Folder() {
    auto made = make_private_dir(fs::temp_directory_path().string(), "base-test-");
    EXPECT_FALSE(made.error);
    path = made.path;
  }
  ~Folder() { fs::remove_all(path); }
};

TEST(Files, ReadsRegularFilesWholeAndRefusesEverythingElse) {
  Folder dir;
  const std::string file = dir.path + "/data.bin";
  const std::string big(5 << 20, 'z');  // into large pages
  ASSERT_FALSE(write_file(file, big, 0600));
  std::string text;
  struct stat info {};
  ASSERT_FALSE(read_file(file, text, &info));
  EXPECT_EQ(text, big);
  EXPECT_EQ(info.st_size, static_cast<off_t>(big.size()));

  const std::string fifo = dir.path + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.path + "/missing", dir.path + "/missing: No such file or directory"},
      {dir.path, dir.path + ": Is a directory"},
      {fifo, fifo + ": not a regular file"},  // and no blocking on a reader-less pipe
  };
  for (const auto& c : cases) {
    const auto error = read_file(c.path, text);
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(error->message(), c.message);
  }
}

TEST(Files, ReadsTheRestOfAnOpenFileToItsRealEnd) {
  Folder dir;
  const std::string file = dir.path + "/growing";
  ASSERT_FALSE(write_file(file, "0123456789", 0600));
  RegularFile opened;
  ASSERT_FALSE(open_regular(file, opened));
  // The recorded size stays 10 from here on, so a reader that trusted it would miss what is
  // appended below.
  EXPECT_EQ(opened.info.st_size, 10);
  // Grown after its status was taken, and partly read already: the rest still comes whole.
  const std::string more(100000, 'x');
  {
    // A second open has its own file offset, so appending here leaves the offset of opened.fd at
    // 0.
    UniqueFd append(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(append);
    ASSERT_EQ(::write(append.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
  }
  char head[4];
  // Takes "0123" and moves the shared offset to 4, which is where read_rest must carry on.
  ASSERT_EQ(::read(opened.fd.get(), head, sizeof head), 4);
  // Text already present must survive, as read_rest appends: 5 bytes kept, 6 left of the first
  // ten, then 100000 added.
  std::string text = "kept:";
  ASSERT_FALSE(read_rest(opened, file, text));
  EXPECT_EQ(text, "kept:456789" + more);

  RegularFile directory;
  const auto error = open_regular(dir.path, directory);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error_number, EISDIR);
}

TEST(Files, WritesWithTheModeAskedAndRefusesLinksWhenExclusive) {
  Folder dir;
  const std::string file = dir.path + "/entry";
  // Under this mask a plain create with 0644 would give 0600, so the check below passes only if
  // the mode is applied regardless of the mask.
  const mode_t old_mask = ::umask(0077);
  ASSERT_FALSE(write_file(file, "one", 0644));
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  ASSERT_FALSE(write_file(file, "two", 0644));  // replaced
  std::string text;
  ASSERT_FALSE(read_file(file, text));
  EXPECT_EQ(text, "two");

  // The entry already exists, so an exclusive write must fail where the plain one above replaced
  // it.
  EXPECT_TRUE(write_file(file, "three", 0644, /*exclusive=*/true));
  const std::string link = dir.path + "/link";
  // The link dangles on purpose: a write that followed it would create "elsewhere", which the last
  // check would find.
  fs::create_symlink(dir.path + "/elsewhere", link);
  const auto refused = write_file(link, "x", 0644, true);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(fs::exists(dir.path + "/elsewhere"));
}

TEST(Files, PrivateFoldersAreFreshAndClosed) {
  Folder parent;
  // Same parent and prefix twice, so only the generated part of the name can keep the two apart.
  const auto a = make_private_dir(parent.path, "p-");
  const auto b = make_private_dir(parent.path, "p-");
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(fs::path(a.path).parent_path(), fs::path(parent.path));
  struct stat info {};
  ASSERT_EQ(::stat(a.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const auto failed = make_private_dir(parent.path + "/missing", "p-");
  ASSERT_TRUE(failed.error);
  // The error names the parent that was passed in, not the folder that would have been made inside
  // it.
  EXPECT_EQ(failed.error->path, parent.path + "/missing");
}

}  // namespace
}  // namespace korimbel::base
