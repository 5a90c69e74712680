#include "os/beneath.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace brenvale::os {
namespace {

// A link's target text; readlinkat with an empty name reads the link that
// `dir_fd` itself is (an O_PATH descriptor of it).
std::expected<std::string, int> read_link(int dir_fd, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n < 0)
        return std::unexpected(errno);
    if (static_cast<std::size_t>(n) >= target.size())
        return std::unexpected(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    if (target.empty())
        return std::unexpected(ENOENT);
    return target;
}

// The part of the absolute `target` below the root, or nothing when it lies
// elsewhere. A ".." left in the part is resolved beneath the root later, so
// it cannot climb out.
std::optional<std::string_view> below_root(std::string_view root, std::string_view target) {
    if (root.empty())
        return std::nullopt;
    if (root == "/")
        return target.substr(1);
    if (!target.starts_with(root))
        return std::nullopt;
    std::string_view rest = target.substr(root.size());
    if (!rest.empty() && rest.front() != '/')
        return std::nullopt; // "/srv/www2" is not below "/srv/www"
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    return rest;
}

bool is_dot_or_empty(std::string_view name) {
    return name.empty() || name == "." || name == "..";
}

} // namespace

std::expected<UniqueFd, int> walk_beneath(Beneath root, std::string_view path, int flags, mode_t mode) {
    if (path.starts_with('/'))
        return std::unexpected(EXDEV);
    std::vector<UniqueFd> dirs; // the directories walked below the root, innermost last
    auto here = [&] { return dirs.empty() ? root.fd : dirs.back().get(); };
    std::string rest(path);
    std::size_t pos = 0;
    int links = 0;
    std::string last_name;

    // Replaces the link just met by its target, ahead of what is left.
    auto follow = [&](std::expected<std::string, int> target) -> std::expected<void, int> {
        if (!target)
            return std::unexpected(target.error());
        if (++links > kMaxLinks)
            return std::unexpected(ELOOP);
        std::string next;
        if (target->starts_with('/')) {
            std::optional<std::string_view> below = below_root(root.path, *target);
            if (!below)
                return std::unexpected(EXDEV);
            dirs.clear();
            next.assign(*below);
        } else {
            next = std::move(*target);
        }
        if (pos < rest.size())
            next.append("/").append(std::string_view(rest).substr(pos));
        rest = std::move(next);
        pos = 0;
        return {};
    };

    for (;;) {
        while (pos < rest.size() && rest[pos] == '/')
            ++pos;
        if (pos >= rest.size()) {
            // Nothing left: the path names the directory reached.
            const int fd = ::openat(here(), ".", flags | O_CLOEXEC, mode);
            if (fd < 0)
                return std::unexpected(errno);
            return UniqueFd(fd);
        }
        const std::size_t end = std::min(rest.find('/', pos), rest.size());
        const std::string name = rest.substr(pos, end - pos);
        pos = end;
        // A component followed by "/" must be a directory, even when only
        // empty components come after it ("file.txt/" is ENOTDIR).
        const bool last = pos >= rest.size();
        if (name == ".")
            continue;
        if (name == "..") {
            if (dirs.empty())
                return std::unexpected(EXDEV);
            dirs.pop_back();
            continue;
        }
        UniqueFd step(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!step.valid()) {
            if (last && errno == ENOENT && (flags & O_CREAT) != 0) {
                last_name = name; // created below
                break;
            }
            return std::unexpected(errno);
        }
        struct stat st;
        if (::fstat(step.get(), &st) != 0)
            return std::unexpected(errno);
        if (S_ISLNK(st.st_mode) && !(last && (flags & O_NOFOLLOW) != 0)) {
            if (auto followed = follow(read_link(step.get(), "")); !followed)
                return std::unexpected(followed.error());
            continue;
        }
        if (last) {
            last_name = name;
            break;
        }
        if (!S_ISDIR(st.st_mode))
            return std::unexpected(ENOTDIR);
        dirs.push_back(std::move(step));
    }
    // The last component, known not to be a link (one put there since is
    // refused by O_NOFOLLOW rather than followed).
    const int fd = ::openat(here(), last_name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(errno);
    return UniqueFd(fd);
}

std::expected<UniqueFd, int> open_beneath(Beneath root, std::string_view path, int flags, mode_t mode) {
    if (path.starts_with('/'))
        return std::unexpected(EXDEV);
    const std::string name = path.empty() ? std::string(".") : std::string(path);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode without a create.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        how.mode = mode;
    // Magic links (/proc/self/fd/N) jump anywhere: refused.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int error = 0;
    // EAGAIN: a rename elsewhere raced a ".." check; the kernel asks to retry.
    for (int tries = 0; tries < 3; ++tries) {
        const long fd = ::syscall(SYS_openat2, root.fd, name.c_str(), &how, sizeof how);
        if (fd >= 0)
            return UniqueFd(static_cast<int>(fd));
        error = errno;
        if (error != EAGAIN && error != EINTR)
            break;
    }
    // Without openat2, after repeated races, and for absolute links (which
    // RESOLVE_BENEATH refuses even when they point inside), walk instead.
    if (error == ENOSYS || error == EAGAIN || error == EINTR || (error == EXDEV && !root.path.empty()))
        return walk_beneath(root, path, flags, mode);
    return std::unexpected(error);
}

std::expected<ParentBeneath, int> open_parent_beneath(Beneath root, std::string_view path, bool follow_last) {
    std::string current(path);
    for (int links = 0;;) {
        const std::size_t slash = current.rfind('/');
        const std::string_view parent =
            slash == std::string::npos ? std::string_view() : std::string_view(current).substr(0, slash);
        std::string name = current.substr(slash == std::string::npos ? 0 : slash + 1);
        if (is_dot_or_empty(name))
            return std::unexpected(EISDIR);
        auto dir = open_beneath(root, parent, O_RDONLY | O_DIRECTORY);
        if (!dir)
            return std::unexpected(dir.error());
        struct stat st;
        if (!follow_last || ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            // A missing name is what a create makes; any other failure to
            // look at it shows again when it is used.
            return ParentBeneath{std::move(*dir), std::move(name), std::move(current)};
        }
        if (++links > kMaxLinks)
            return std::unexpected(ELOOP);
        auto target = read_link(dir->get(), name);
        if (!target)
            return std::unexpected(target.error());
        if (target->starts_with('/')) {
            std::optional<std::string_view> below = below_root(root.path, *target);
            if (!below)
                return std::unexpected(EXDEV);
            current.assign(*below);
        } else {
            // Resolved from the link's own directory: the kernel walks
            // "parent/target" through the same directories, ".." included.
            std::string next(parent);
            if (!next.empty())
                next.push_back('/');
            next.append(*target);
            current = std::move(next);
        }
    }
}

} // namespace brenvale::os
