/*
 * Checks the request line both as the string request_line returns and as the bytes an interceptor
 * leaves in a log file. One parsed request is reused throughout, with its path and status
 * overwritten before each line, so no route table or handler takes part.
 */
#include "handler/request_log.hpp"

#include "testing/parse.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

namespace brenvale::handler {
namespace {

using testing::TempRoot;

TEST(RequestLogTest, LinesEscapeControlBytesAndAppendToTheFile) {
    auto request = testing::parse_request(http::BufferedStream(http::HttpStream::memory("GET / HTTP/1.1\r\n\r\n")));
    request->path = "/a\nb\x1b[31m\x7f%c";
    request->status = 206;
    // The path's own '%' is not escaped, so "%c" comes out as it went in.
    EXPECT_EQ(request_line(*request), "GET /a%0Ab%1B[31m%7F%c 206 PARTIAL CONTENT\n");
    request->path = "/\xc3\xa9 x";
    request->status = 402;
    EXPECT_EQ(request_line(*request), "GET /\xc3\xa9 x 402 ?\n");

    TempRoot root;
    root.write("log.txt", "earlier\n");
    auto file = open_request_log(root.at("log.txt"));
    ASSERT_TRUE(file.has_value()) << file.error();
    Interceptor log = file_request_log(*file);
    request->path = "/one";
    request->status = 200;
    log(*request);
    request->path = "/two";
    request->status = 404;
    log(*request);
    // Lines short enough to be formatted on the stack and one far longer,
    // each path byte of it escaped.
    const std::string long_path = "/" + std::string(300, '\x01') + "end";
    // The path has 304 bytes, so line_bound gives 3 + 1 + 912 + 1 + 5 + 1 + 31 + 1 = 955, above
    // the 512 of the stack buffer.
    request->path = long_path;
    request->status = 416;
    const std::string long_line = request_line(*request);
    EXPECT_EQ(long_line, "GET /" + [] {
        std::string escaped;
        for (int i = 0; i < 300; ++i)
            escaped += "%01";
        return escaped;
    }() + "end 416 REQUESTED RANGE NOT SATISFIABLE\n");
    log(*request);
    // The interceptor holds a second reference to the file, so both must go before the
    // RequestLogFile is destroyed.
    file->reset();
    log = nullptr;
    EXPECT_EQ(root.read("log.txt"), "earlier\nGET /one 200 OK\nGET /two 404 NOT FOUND\n" + long_line);

    // O_CREAT makes a missing file but not its missing directories.
    auto missing = open_request_log(root.at("no/such/dir/log.txt"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "Error creating file: " + root.at("no/such/dir/log.txt") + ": No such file or directory");
}

} // namespace
} // namespace brenvale::handler
