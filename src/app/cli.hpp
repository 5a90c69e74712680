// The command line of brenvale.
//
// parse_command_line builds the final ServerConfig from the defaults, then
// the configuration file (the default one or the last existing
// "--config-file" path), then the options in order, a later one overriding an
// earlier one. "-d"/"--dir" and "--log-level" act at once on the process
// (working directory, log level); "-h"/"--help" prints kUsage and exits.
#pragma once

#include "app/config.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brenvale::app {

// The help text printed by "-h"/"--help", fifteen lines each ending in "\n".
inline constexpr std::string_view kUsage = "USAGE: brenvale [-p <port>] [-n <n-workers>] [-d <working-dir>]\n"
                                           "PARAMETERS:\n"
                                           "    -p, --port <port>    TCP Port to listen for requests\n"
                                           "    -n, --n-workers <n>  Number of concurrent workers\n"
                                           "    -d, --dir <working-dir>  Root directory of the server\n"
                                           "    -k, --keep-alive <sec>   Keep alive seconds\n"
                                           "    -r, --keep-alive-requests <num>  Keep alive max requests\n"
                                           "    -l, --log <file>   Set log file\n"
                                           "    --log-level <n>    Set log level\n"
                                           "    -h, --help  Display this help message\n"
                                           "    --conf <file> Use the given config file instead of the default one\n"
                                           "EXAMPLES:\n"
                                           "  brenvale -p 8080 -d /var/html\n"
                                           "  brenvale -d ~/desktop -n 1024 --keep-alive 120\n"
                                           "  brenvale --log /var/log/brenvale.log\n";

// Reads the arguments (program name excluded) into a ServerConfig.
//
// Options, matched exactly as whole arguments; a value is the next argument,
// whatever it looks like:
//   -p/--port, -n/-n-workers/--n-workers, -r/--keep-alive-requests  <u16>: optional "+",
//       one or more ASCII digits, at most 65535;
//   -k/--keep-alive, --shutdown-timeout <seconds>: a decimal number (sign, digits, fraction,
//       exponent) read as the nearest 32-bit float, finite, not negative and
//       below 2^64;
//   -b/--bind <address>: the listener's address, verbatim (resolved when the
//       server binds, which is where a bad address fails);
//   -d/--dir <path>: changes the working directory now (no "~" expansion);
//   -l/--log <file>: the request log file, verbatim;
//   --log-level <u8>: sets the logger's level now;
//   --read-only: no value; POST and DELETE are refused;
//   --max-upload-size <bytes>: optional "+", one or more ASCII digits, at
//       most 2^64 - 1; uploads with a longer body are answered 413;
//   --allow-host <name>: a host name a loopback listener also answers, not
//       empty; repeatable, and the names given here replace the file's
//       "allowed_hosts";
//   --config-file/--conf <path>: the file was chosen before the option pass
//       (the last existing path of either spelling); skipped;
//   -h/--help: prints kUsage on standard output and exits with status 0.
// The first failing argument ends the reading with its error text:
//   "Missing or incorrect argument for \"{option}\"" (missing or malformed
//   value, {option} as written), "Unknow argument: {argument}", "Invalid log
//   level: {n}", the system's description of a failed directory change,
//   "Argument {n} is not valid UTF-8" ({n} counting from 1), or the error
//   text of load_config_file. Effects applied before a failure stay.
// On success logs "INFO: " + render(config) + "\n" at level 3.
[[nodiscard]] std::expected<ServerConfig, std::string> parse_command_line(const std::vector<std::string>& args);

} // namespace brenvale::app
