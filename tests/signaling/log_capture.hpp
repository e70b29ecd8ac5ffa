#pragma once
// Collects log lines, without their date and time, for the life of a test.

#include "common/logger.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace hub::signaling {

class LogCapture
{
public:
  LogCapture()
  {
    previous_ = common::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // "YYYY/MM/DD HH:MM:SS " in front, a line feed behind.
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
  }
  ~LogCapture() { common::setLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> take()
  {
    std::lock_guard lock(mu_);
    return std::move(lines_);
  }
  std::vector<std::string> lines()
  {
    std::lock_guard lock(mu_);
    return lines_;
  }

private:
  common::LogSink previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

} // namespace hub::signaling
