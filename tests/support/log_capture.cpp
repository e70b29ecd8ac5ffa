#include "support/log_capture.hpp"

#include <utility>

namespace hub::test {
namespace {

// The logger writes "YYYY/MM/DD HH:MM:SS " in front and a line feed behind.
constexpr std::size_t prefixSize = 20;

} // namespace

LogCapture::LogCapture()
{
  // Each test starts with every call site's rate whole.
  common::resetLogRates();
  previous_ = common::setLogSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line.substr(prefixSize, line.size() - prefixSize - 1));
  });
}

LogCapture::~LogCapture()
{
  common::setLogSink(previous_);
}

std::vector<std::string> LogCapture::lines()
{
  common::flushLog();
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::take()
{
  common::flushLog();
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

} // namespace hub::test
