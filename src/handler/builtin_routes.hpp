// The built-in demonstration routes, all for GET: "/sleep", "/params", "/inf",
// "/hello", "/redirect", the pattern ".*\.php$" and the Basic-authenticated
// "/priv".
//
// The "/priv" accounts come from the environment variable
// BRENVALE_PRIV_ACCOUNTS: space-separated "user:password" entries (the
// password is everything after the first ":"). When the variable is not set
// the accounts are lynx (password lynx) and yak (password yak). Passwords are
// compared in constant time and never logged.
#pragma once

#include "handler/route_table.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brenvale::handler {

struct CredentialStore {
    // User name -> password; a name that occurs twice keeps its last password.
    std::unordered_map<std::string, std::string> users;
    // When not empty, only these users can pass.
    std::vector<std::string> allowed_users;
};

// The default accounts: ("lynx", "lynx") and ("yak", "yak").
[[nodiscard]] std::vector<std::pair<std::string, std::string>> default_priv_accounts();

// Reads the accounts from BRENVALE_PRIV_ACCOUNTS's value, or nullopt for the
// defaults when it is not set. An entry without ":" is an error naming its
// position, never its text.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
parse_priv_accounts(std::optional<std::string_view> setting);

[[nodiscard]] CredentialStore make_credential_store(const std::vector<std::pair<std::string, std::string>>& accounts);

// Passes only a known (and, when the list is not empty, allowed) user whose
// stored password equals `password` exactly. The comparison takes the same
// time wherever the passwords differ.
[[nodiscard]] bool check_credentials(const CredentialStore& store, std::string_view user, std::string_view password);

// Registers the seven routes on `table`, in their order.
void register_builtin_routes(handler::RouteTable& table, std::shared_ptr<const CredentialStore> store);

} // namespace brenvale::handler
