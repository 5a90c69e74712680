/*
 * Starves the process of file descriptors by setting the soft RLIMIT_NOFILE to the number the next
 * open would get, and puts the saved limit back on destruction.
 */
#include "testing/descriptors.hpp"

#include "os/fd.hpp"

#include <fcntl.h>
#include <stdexcept>

namespace brenvale::testing {

DescriptorsExhausted::DescriptorsExhausted() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
        throw std::runtime_error("getrlimit");
    int lowest_free = -1;
    {
        // open gives the lowest descriptor number that is free.
        os::UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!probe.valid())
            throw std::runtime_error("open /dev/null");
        lowest_free = probe.get();
    }
    rlimit lowered = saved_;
    // Descriptor numbers stay below the limit: with 0 to 2 open the probe gets 3, and a limit of 3
    // leaves none.
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        throw std::runtime_error("setrlimit");
}

DescriptorsExhausted::~DescriptorsExhausted() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
}

} // namespace brenvale::testing
