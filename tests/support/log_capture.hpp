#pragma once
// Collects the hub's log lines, without their date and time, for the life of
// a test.

#include "common/logger.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace hub::test {

/// Swaps the process log's sink on construction (and gives every call site
/// its whole rate again) and puts the previous one back on destruction. Each line is kept as the message
/// alone: the "YYYY/MM/DD HH:MM:SS " prefix and the line end are cut off, so tests can compare exact texts.
/// Safe to fill from any thread.
class LogCapture
{
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The lines so far (the queue flushed first); they stay captured.
  std::vector<std::string> lines();
  /// The lines so far, which are then forgotten.
  std::vector<std::string> take();

private:
  common::LogSink previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

} // namespace hub::test
