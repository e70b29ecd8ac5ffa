#pragma once
// Written at build time from the checkout (build_info.cmake).

#include <string_view>

namespace hub::metrics {

extern const std::string_view buildVersion;
extern const std::string_view buildCommit;

} // namespace hub::metrics
