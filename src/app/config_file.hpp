// The JSON configuration file: where it is looked for and how its entries
// change a ServerConfig.
//
// The file holds one JSON object read with the json library (comments
// allowed, no trailing commas). Its entries act as they are met, in the
// object's own iteration order: "log_level" sets the logger's level and
// "root_dir" changes the working directory at once; the other keys change the
// record. A missing file changes nothing. A file that cannot be read or is
// not valid JSON ends the process with status 1; every other fault is an
// error text returned to the caller.
#pragma once

#include "app/config.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace brenvale::app {

// Configuration files are small; a larger one is refused with the read error
// "File too large" instead of being read into memory.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// $XDG_CONFIG_HOME/brenvale/config.json, else $HOME/.config/brenvale/config.json;
// a variable counts only when it is set and valid UTF-8. nullopt when neither
// is. Whether anything exists at the path is not checked; an empty
// XDG_CONFIG_HOME gives the relative "brenvale/config.json".
[[nodiscard]] std::optional<std::string> default_config_path();

// Applies the file at `path` to `config` in place. Nothing exists at the path:
// success, nothing changed, no message. Otherwise:
//   - unreadable, not UTF-8, a directory or above kMaxConfigFileBytes: prints
//     "Error reading config file \"{path}\": {error}\n" on standard error and
//     exits with status 1;
//   - not valid JSON: prints "Error parsing config file: {error}\n" on
//     standard error and exits with status 1;
//   - logs "INFO: Parsing config file: {path}\n" at level 3;
//   - a top level that is not an object: "Expected json object";
//   - wrong kinds: "Parsing config file ({path}): Expected
//     number|string|boolean|object for \"{key}\"", and "Expected list of
//     strings for \"allowed_hosts\"" for anything but an array of non-empty
//     strings there; a "keep_alive_timeout"
//     or "shutdown_timeout" with no duration (negative, NaN, infinite, 2^64 s or more): "Parsing
//     config file ({path}): Invalid duration for \"{key}\"";
//     "log_level" above 3: "Invalid log level: {level}"; a failed "root_dir"
//     change: the system's description.
// The first error ends the reading; entries applied before it stay applied.
// Unknown keys log "WARNING: Parsing config file ({path}): Unexpected key:
// \"{key}\"\n" at level 2 and are skipped. {path} is empty when the path is
// not valid UTF-8.
[[nodiscard]] std::expected<void, std::string> load_config_file(ServerConfig& config, const std::string& path);

// JSON numbers to the record's integer fields: the fraction dropped toward
// zero, saturated at 0 and at the type's largest value, NaN giving 0.
[[nodiscard]] std::uint16_t number_to_u16(double value) noexcept;
[[nodiscard]] std::uint8_t number_to_u8(double value) noexcept;

} // namespace brenvale::app
