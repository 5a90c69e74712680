// Test support: a temporary root directory that becomes the working directory
// (the server's root) for the life of the object.
#pragma once

#include <string>

namespace brenvale::testing {

// Creates a fresh directory under the system's temporary directory and makes
// it the working directory; the destructor restores the previous one and
// removes the tree. Throws std::runtime_error when either step fails.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    std::string at(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes `content` to `relative`, creating the directories on the way.
    void write(const std::string& relative, const std::string& content) const;
    void mkdir(const std::string& relative) const;
    // True when `relative` names anything, a dangling symbolic link included.
    bool exists(const std::string& relative) const;
    // The content of `relative`, "" when it cannot be read.
    std::string read(const std::string& relative) const;

private:
    std::string previous_;
    std::string path_;
};

} // namespace brenvale::testing
