// brenvale: serves the directory tree under its working directory over
// HTTP/1.1. See README.md for the options and routes.
#include "log/logger.hpp"
#include "server/builtin_routes.hpp"
#include "server/cli.hpp"
#include "handler/file_server.hpp"
#include "handler/request_log.hpp"
#include "server/server.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace brenvale;

    // A client that goes away must only fail the write in progress; sendfile
    // has no flag to suppress the signal.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto config = server::parse_command_line(args);
    if (!config) {
        log::print_stderr(config.error() + "\n");
        return 1;
    }

    handler::RouteTable table = handler::file_server_table();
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
    auto accounts = server::parse_priv_accounts(accounts_setting ? std::optional<std::string_view>(accounts_setting)
                                                                 : std::nullopt);
    if (!accounts) {
        log::print_stderr(accounts.error() + "\n");
        return 1;
    }
    server::register_builtin_routes(
        table, std::make_shared<const server::CredentialStore>(server::make_credential_store(*accounts)));

    auto created = server::Server::create(*config);
    if (!created) {
        log::print_stderr("ERROR: " + created.error() + "\n");
        return 1;
    }
    created->set_route_table(std::move(table));
    std::move(*created).run();
    return 0;
}
