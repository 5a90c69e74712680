// brenvale: serves the directory tree under its working directory over
// HTTP/1.1. See README.md for the options and routes.
#include "log/logger.hpp"
#include "app/cli.hpp"
#include "engine/server.hpp"
#include "handler/builtin_routes.hpp"
#include "handler/file_server.hpp"
#include "handler/request_checks.hpp"
#include "handler/request_log.hpp"

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the engine needs of the configuration.
brenvale::engine::Settings engine_settings(const brenvale::app::ServerConfig& config) {
    brenvale::engine::Settings settings;
    settings.bind = config.bind;
    settings.port = config.port;
    settings.n_workers = config.pool_conf.n_workers;
    // Keep-alive needs a timeout of at least a whole millisecond.
    settings.keep_alive_timeout = config.keep_alive_timeout.whole_millis() == 0
                                      ? std::chrono::nanoseconds(0)
                                      : config.keep_alive_timeout.saturated_nanoseconds();
    settings.keep_alive_requests = config.keep_alive_requests;
    settings.shutdown_timeout = config.shutdown_timeout.saturated_nanoseconds();
    // The end-to-end tests shorten both stall limits to see them act.
    if (const char* value = std::getenv("BRENVALE_STALL_TIMEOUT_MS")) {
        std::uint32_t ms = 0;
        const std::string_view text(value);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (ec == std::errc() && end == text.data() + text.size() && ms > 0)
            settings.limits.head_timeout = settings.limits.stall_timeout = std::chrono::milliseconds(ms);
    }
    return settings;
}

} // namespace

int main(int argc, char** argv) {
    using namespace brenvale;

    // A client that goes away must only fail the write in progress; sendfile
    // has no flag to suppress the signal.
    std::signal(SIGPIPE, SIG_IGN);

    // Blocks of 1 MiB and more (large index pages and their listings) come
    // straight from the system and go back to it when freed. Left to itself
    // the allocator raises that bound to the largest block freed so far, and
    // then keeps such blocks in its per-thread arenas, where a burst of large
    // pages would stay resident for good.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto config = app::parse_command_line(args);
    if (!config) {
        log::print_stderr(config.error() + "\n");
        return 1;
    }

    handler::RouteTable table = handler::file_server_table({.max_upload_size = config->max_upload_size},
                                                           std::move(config->header_rules));
    if (config->read_only) {
        // Without a handler, uploads and deletions get the table's own 403.
        table.remove_default_handler(http::Method::Post);
        table.remove_default_handler(http::Method::Delete);
    }
    if (config->log_file) {
        auto file = handler::open_request_log(*config->log_file);
        if (!file) {
            log::print_stderr(file.error() + "\n");
            return 1;
        }
        table.add_post_interceptor(handler::file_request_log(std::move(*file)));
    }

    const char* accounts_setting = std::getenv("BRENVALE_PRIV_ACCOUNTS");
    auto accounts = handler::parse_priv_accounts(accounts_setting ? std::optional<std::string_view>(accounts_setting)
                                                                 : std::nullopt);
    if (!accounts) {
        log::print_stderr(accounts.error() + "\n");
        return 1;
    }
    handler::register_builtin_routes(
        table, std::make_shared<const handler::CredentialStore>(handler::make_credential_store(*accounts)));

    auto created = engine::Server::create(engine_settings(*config));
    if (!created) {
        log::print_stderr("ERROR: " + created.error() + "\n");
        return 1;
    }
    // A server that only this machine can reach answers only this machine's
    // names: a page whose name was rebound to 127.0.0.1 still sends its own.
    if ((*created)->loopback_only())
        table.add_request_check(handler::loopback_host_check(config->allowed_hosts));
    auto shared_table = std::make_shared<const handler::RouteTable>(std::move(table));
    (*created)->set_dispatch([shared_table](http::Request& request) { return shared_table->dispatch(request); });
    (*created)->run();
    return 0;
}
