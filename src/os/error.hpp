// Operating-system error texts.
//
// Operating-system failures travel as their errno value and become text once,
// at the edge that shows or passes on the failure. This is that one step.
#pragma once

#include <string>

namespace brenvale::os {

// The system's description of an errno value ("Connection reset by peer",
// "Invalid argument"); an unknown value gives the system's "Unknown error
// {value}".
[[nodiscard]] std::string os_error_text(int errno_value);

} // namespace brenvale::os
