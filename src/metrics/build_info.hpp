#pragma once
// Written at build time from the checkout (build_info.cmake).

#include <string_view>

namespace hub::metrics {

extern const std::string_view kBuildVersion;
extern const std::string_view kBuildCommit;

} // namespace hub::metrics
