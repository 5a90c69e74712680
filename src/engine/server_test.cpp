#include "engine/server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvale::engine {
namespace {

// Whether the bound listener is reachable from this machine only decides
// whether the program refuses foreign "Host" names; a wrong answer either
// opens a local server to DNS rebinding or refuses a shared one's clients.
TEST(ServerTest, LoopbackOnlyFollowsTheBoundAddress) {
    struct Case {
        std::string bind;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.0.0.2", true}, {"::1", true},      {"localhost", true},
        {"::", false},       {"::0", false},      {"0.0.0.0", false},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.bind = c.bind;
        settings.port = 0;
        settings.pool.n_workers = 1;
        auto server = Server::create(settings);
        ASSERT_TRUE(server.has_value()) << c.bind << ": " << server.error();
        EXPECT_NE(server->bound_port(), 0) << c.bind;
        EXPECT_EQ(server->loopback_only(), c.loopback) << c.bind;
    }
}

} // namespace
} // namespace brenvale::engine
