// Opening paths without leaving a directory.
//
// A tree served to clients may hold symbolic links, and the server only ever
// means to act inside the tree. These functions resolve a relative path from
// a directory (the root) the way the kernel would, following symbolic links,
// but refuse every path whose resolution steps outside the root: a ".." that
// climbs above it, or a link (relative or absolute) whose target lies outside
// it. Links whose targets stay inside work: a relative one anywhere, and an
// absolute one whose text starts with the root's own absolute path.
//
// open_beneath asks the kernel to check each step (openat2 with
// RESOLVE_BENEATH, Linux 5.6 on), which cannot be raced by renames. Where the
// kernel has no openat2 (ENOSYS), and for absolute links, which
// RESOLVE_BENEATH refuses however they point, the same resolution is done
// here by walk_beneath: one component at a time with O_NOFOLLOW, every link
// read and resolved against the directories walked so far, and ".." taken
// back to the directory it came from, never above the root.
//
// Failures are errno values: EXDEV for a path that leads outside the root,
// ELOOP after more than kMaxLinks links, and the errno of the failed open,
// readlink or stat otherwise (ENOENT, ENOTDIR, EACCES, ...).
#pragma once

#include "os/fd.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace brenvale::os {

// The directory that paths are resolved beneath: its descriptor (AT_FDCWD
// for the working directory) and its absolute path as getcwd gives it,
// without a trailing "/". An empty `path` refuses every absolute link.
struct Beneath {
    int fd;
    std::string_view path;
};

// More links than this in one resolution fail with ELOOP, as in the kernel.
inline constexpr int kMaxLinks = 40;

// Opens `path`, relative to `root` (a leading "/" is refused with EXDEV),
// with the open(2) `flags` and `mode`. Symbolic links are followed, the last
// component's too unless `flags` holds O_NOFOLLOW. O_CLOEXEC is always added.
// Empty and "." components are skipped; an empty path names the root.
[[nodiscard]] std::expected<UniqueFd, int> open_beneath(Beneath root, std::string_view path, int flags,
                                                        mode_t mode = 0);

// open_beneath resolved by walking, without openat2: the same results for
// every path. Public so that both forms can be checked against each other.
[[nodiscard]] std::expected<UniqueFd, int> walk_beneath(Beneath root, std::string_view path, int flags,
                                                        mode_t mode = 0);

// Where a name to be written or removed lives: its directory, opened for
// reading (O_RDONLY | O_DIRECTORY, so that it can also be synced), and the
// last component's name inside it.
struct ParentBeneath {
    UniqueFd dir;
    std::string name;
    // The path, relative to the root, that was resolved last: `path` itself,
    // or the path a followed link led to.
    std::string path;
};

// Opens the directory of `path`'s last component beneath `root`. With
// `follow_last`, a last component that is a symbolic link is followed, again
// and again, while it stays beneath the root: the result is then the
// directory and name the link chain ends at (which need not exist yet, as for
// a dangling link). Without it the last component is taken as it stands.
// Fails as open_beneath does, and with EISDIR when the last component is
// empty, "." or ".." (the path ends in "/" or names a directory itself).
[[nodiscard]] std::expected<ParentBeneath, int> open_parent_beneath(Beneath root, std::string_view path,
                                                                    bool follow_last);

} // namespace brenvale::os
