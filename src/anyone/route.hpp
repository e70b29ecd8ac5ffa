#pragma once
// GET /anyone/status: the relay status record as JSON, open to any origin.

#include "anyone/status_client.hpp"
#include "http/types.hpp"

#include <memory>

namespace hub::anyone {

/// The /anyone/status handler over the one client made at start-up. No token
/// applies. A null client answers as a client with nothing configured.
http::Handler statusHandler(std::shared_ptr<StatusClient> client);

} // namespace hub::anyone
