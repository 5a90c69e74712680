// Test support for the handlers: in-memory exchanges through a route table,
// with the answer split into status line, headers and body.
#pragma once

#include "handler/route_table.hpp"

#include <map>
#include <string>

namespace brenvale::testing {

struct Response {
    std::string status_line;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;
    std::string error; // dispatch's error text, if any
    // The request's connection state after dispatch (and the drop).
    bool close_connection = false;
    bool body_consumed = false;
    bool awaits_continue = false;
};

// Splits what a handler wrote into status line, headers and body. Without an
// empty line ending the head, only `raw` is set.
[[nodiscard]] Response split_response(const std::string& raw);

// Parses `raw_request` from memory and dispatches it through `table`, then
// delivers the body to the handler's receiver, or drops a body that the
// handler left unread, as the connection would (testing::serve_request). A
// request that does not parse gives a Response whose error is "parse: " and
// the parser's text.
[[nodiscard]] Response round_trip(const handler::RouteTable& table, std::string raw_request);

} // namespace brenvale::testing
