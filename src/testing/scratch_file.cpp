/*
 * Creates a temporary file, drops its name at once and reads it back through the descriptor that
 * keeps it alive.
 */
#include "testing/scratch_file.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/types.h>
#include <unistd.h>

namespace brenvale::testing {

ScratchFile::ScratchFile() {
    std::string name = (std::filesystem::temp_directory_path() / "brenvale-scratch-XXXXXX").string();
    // mkstemp fills in the six X in place, so name must be writable.
    fd_.reset(::mkstemp(name.data()));
    if (!fd_.valid())
        throw std::runtime_error("scratch file: cannot create " + name);
    ::unlink(name.c_str());
}

std::string ScratchFile::content() const {
    std::string out;
    char buffer[65536];
    for (off_t offset = 0;;) {
        // pread leaves the file offset alone, so a writer can go on where it stopped.
        ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset);
        if (n < 0)
            throw std::runtime_error("scratch file: read failed");
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

} // namespace brenvale::testing
