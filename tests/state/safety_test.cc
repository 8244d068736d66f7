// Who could have written a state file: the pure decision, by owner and mode.
#include "state/safety.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brantwick {
namespace {

// A non-root uid for the daemon, distinct from 1000, the stranger in the cases.
constexpr uid_t daemon_uid = 105;

// Only owner and mode are set; every other field stays zero.
struct stat status(uid_t owner, mode_t mode) {
  struct stat s {};
  s.st_uid = owner;
  s.st_mode = mode;
  return s;
}

// Safe means the file, if any, is owned by root or the daemon and not writable by group or others.
// The directory must have the same owner rule and no group or other write unless sticky. Sticky
// 01777 passes with the daemon's file but not with a stranger's.
TEST(StateSafety, OnlyRootAndTheDaemonMayWriteTheFileOrReplaceIt) {
  const struct {
    const char* name;
    std::optional<struct stat> file;
    struct stat directory;
    const char* reason;  // none: safe
  } cases[] = {
      {"PackagedDirectory", status(daemon_uid, S_IFREG | 0600),
       status(daemon_uid, S_IFDIR | 0700), nullptr},
      {"NoFileYet", std::nullopt, status(daemon_uid, S_IFDIR | 0755), nullptr},
      {"RootsFileAndDirectory", status(0, S_IFREG | 0644), status(0, S_IFDIR | 0755),
       nullptr},
      {"FileOfAnotherUser", status(1000, S_IFREG | 0600), status(0, S_IFDIR | 0755),
       "it is owned by uid 1000"},
      {"FileGroupWritable", status(daemon_uid, S_IFREG | 0620), status(0, S_IFDIR | 0755),
       "its mode 0620 lets others write it"},
      {"FileWorldWritable", status(0, S_IFREG | 0602), status(0, S_IFDIR | 0755),
       "its mode 0602 lets others write it"},
      {"DirectoryOfAnotherUser", std::nullopt, status(1000, S_IFDIR | 0755),
       "its directory is owned by uid 1000"},
      {"DirectoryGroupWritable", status(daemon_uid, S_IFREG | 0600),
       status(0, S_IFDIR | 0775), "its directory's mode 0775 lets others replace it"},
      {"DirectoryOpenToAll", std::nullopt, status(0, S_IFDIR | 0777),
       "its directory's mode 0777 lets others replace it"},
      // Others may add names there, not replace the daemon's own file.
      {"StickyDirectory", status(daemon_uid, S_IFREG | 0600), status(0, S_IFDIR | 01777),
       nullptr},
      {"StickyDirectoryWithAStrangersFile", status(1000, S_IFREG | 0600),
       status(0, S_IFDIR | 01777), "it is owned by uid 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reason is compared only when unsafe, and must match the expected text exactly, modes in
    // octal.
    char reason[128] = "";
    // A missing file is passed as nullptr, standing for "no file yet", which only the directory
    // can make unsafe.
    const bool unsafe = state_unsafe(c.file ? &*c.file : nullptr, c.directory, daemon_uid,
                                     reason, sizeof reason);
    EXPECT_EQ(unsafe, c.reason != nullptr);
    if (c.reason != nullptr) {
      EXPECT_EQ(std::string(reason), c.reason);
    }
  }
}

}  // namespace
}  // namespace brantwick
