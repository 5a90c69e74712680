/*
 * Keeps the working directory's path behind an atomic pointer, where null means nothing is
 * recorded. A lookup that finds null goes through record, which asks getcwd, adds the string to a
 * list that is never shrunk and publishes its address; a successful chdir runs record too,
 * replacing the published value.
 */
#include "os/working_directory.hpp"

#include "os/path.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace brenvale::os {
namespace {

std::atomic<const std::string*> current{nullptr};

// Every recorded directory stays alive, so a pointer handed out earlier never
// dangles; the directory changes only a handful of times per process.
std::mutex history_mutex;
std::vector<std::unique_ptr<std::string>>& history() {
    static auto* h = new std::vector<std::unique_ptr<std::string>>;
    return *h;
}

std::expected<const std::string*, int> record() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr)
            break;
        if (errno != ERANGE)
            return std::unexpected(errno);
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(buffer.find('\0'));
    std::scoped_lock lock(history_mutex);
    // Growth of the vector moves the unique_ptrs, not the strings they own, so published addresses
    // hold.
    history().push_back(std::make_unique<std::string>(std::move(buffer)));
    const std::string* value = history().back().get();
    // Pairs with the acquire load in working_directory: a thread that sees the pointer also sees
    // the finished string.
    current.store(value, std::memory_order_release);
    return value;
}

} // namespace

std::expected<const std::string*, int> working_directory() {
    if (const std::string* value = current.load(std::memory_order_acquire))
        return value;
    return record();
}

std::expected<void, int> change_working_directory(const std::string& path) {
    auto name = c_path(path);
    if (!name)
        return std::unexpected(name.error());
    if (::chdir(*name) != 0)
        return std::unexpected(errno);
    if (auto r = record(); !r)
        return std::unexpected(r.error());
    return {};
}

void refresh_working_directory() {
    current.store(nullptr, std::memory_order_release);
}

} // namespace brenvale::os
