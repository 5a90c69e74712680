// Test support: a process that has run out of file descriptors.
#pragma once

#include <sys/resource.h>

namespace brenvale::testing {

// While it lives, the process cannot open one more descriptor: the soft limit
// is lowered to the lowest free descriptor number, so every descriptor the
// limit allows is in use and open, socket or dup fail with EMFILE. Take what
// the test needs (an output capture, a file) before, and print nothing that
// opens a file meanwhile. The limit is restored on destruction. Throws
// std::runtime_error when the limit cannot be read or lowered.
class DescriptorsExhausted {
public:
    DescriptorsExhausted();
    ~DescriptorsExhausted();
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit saved_{};
};

} // namespace brenvale::testing
