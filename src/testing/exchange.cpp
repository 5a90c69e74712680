/*
 * Runs one request through a route table in memory and splits the bytes the handler wrote into a
 * Response.
 */
#include "testing/exchange.hpp"

#include "http/request.hpp"
#include "http/stream.hpp"
#include "testing/body.hpp"
#include "testing/parse.hpp"

namespace brenvale::testing {

Response split_response(const std::string& raw) {
    Response r;
    r.raw = raw;
    std::size_t end_of_head = raw.find("\r\n\r\n");
    if (end_of_head == std::string::npos)
        return r;
    // Keeps the CRLF of the last header line, so the loop finds an end to each line: with
    // "HTTP/1.1 200 OK" and one header "A: b", pos goes from 17 to 23, the size of head.
    std::string head = raw.substr(0, end_of_head + 2);
    r.body = raw.substr(end_of_head + 4);
    std::size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    pos += 2;
    while (pos < head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        std::size_t colon = line.find(": ");
        // A repeated name keeps its last value; keys keep the case they were sent in.
        r.headers[line.substr(0, colon)] = line.substr(colon + 2);
        pos = eol + 2;
    }
    return r;
}

Response round_trip(const handler::RouteTable& table, std::string raw_request) {
    auto request = testing::parse_request(http::BufferedStream(http::HttpStream::memory(std::move(raw_request))));
    if (!request) {
        Response r;
        r.error = "parse: " + request.error();
        return r;
    }
    auto result = serve_request([&](http::Request& r) { return table.dispatch(r); }, *request);
    // Split even when serve_request failed, so a test sees both the error and what was written
    // before it.
    Response r = split_response(request->stream.inner().output());
    if (!result)
        r.error = result.error();
    r.close_connection = request->close_connection;
    r.body_consumed = request->body_consumed();
    r.awaits_continue = request->awaits_continue();
    return r;
}

} // namespace brenvale::testing
