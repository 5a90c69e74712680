/*
 * Gives a test its own directory tree as working directory, then restores the previous one and
 * deletes the tree; the file helpers resolve names through at().
 */
#include "testing/temp_root.hpp"

#include "os/working_directory.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace brenvale::testing {

TempRoot::TempRoot() {
    // The working directory belongs to the whole process, so nested objects must end in reverse
    // order for each to restore the right one.
    previous_ = *os::working_directory().value();
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvale-root-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = made;
    if (!os::change_working_directory(path_))
        throw std::runtime_error("chdir");
}

TempRoot::~TempRoot() {
    (void)os::change_working_directory(previous_);
    // With an error code, remove_all reports a file system failure without throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempRoot::write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
    std::ofstream(at(relative), std::ios::binary) << content;
}

void TempRoot::mkdir(const std::string& relative) const {
    std::filesystem::create_directories(at(relative));
}

// symlink_status does not follow a final link, which is why a dangling one counts.
bool TempRoot::exists(const std::string& relative) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(at(relative), ec));
}

std::string TempRoot::read(const std::string& relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace brenvale::testing
