// Test support: an anonymous file to write into and read back, for tests of
// code that writes to a file descriptor.
#pragma once

#include "os/fd.hpp"

#include <string>

namespace brenvale::testing {

// A fresh file opened for reading and writing under the system's temporary
// directory, already removed from it: it vanishes when the object is
// destroyed. Throws std::runtime_error when it cannot be created.
class ScratchFile {
public:
    ScratchFile();

    [[nodiscard]] int fd() const { return fd_.get(); }
    // The whole content, read from offset 0 (the file offset is unchanged).
    [[nodiscard]] std::string content() const;

private:
    os::UniqueFd fd_;
};

} // namespace brenvale::testing
