#pragma once
// Child processes for black-box tests: the built hub, the relay alone, and
// command-line tools (curl, openssl, coturn's clients).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hub::test {

/// One child, started at construction with standard input from /dev/null and
/// its standard output and error each through a pipe. Every wait is bounded;
/// the destructor ends a child still running (SIGTERM, then SIGKILL after 3 s)
/// by its own PID and reaps it.
///
/// The child gets this process's environment less the hub's secrets
/// (ANTHROPIC_API_KEY, HUB_TOKEN, HUB_TURN_SECRET), so a developer's shell
/// never changes what a test sees, plus `env` (NAME=VALUE entries).
class ChildProcess
{
public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  /// The child's PID while it has not been reaped, else -1.
  pid_t pid() const { return pid_; }

  /// Reads output until `done()` holds, the child closes both pipes, or
  /// `limit` passes; whether `done()` held.
  bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  /// readUntil `needle` shows up anywhere in output().
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit);

  /// Reads the output to its end and reaps the child: its exit status (128 +
  /// the signal when a signal ended it), or nullopt when it is still running
  /// after `limit` (the destructor then ends it).
  std::optional<int> waitExit(std::chrono::milliseconds limit);

  /// Ends the child at once (SIGKILL) and reaps it; what it wrote stays.
  void kill();

  /// Standard output, standard error, and both as they arrived.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const std::string& output() const { return all_; }

private:
  // One poll of both pipes; false when both are closed or the deadline passed.
  bool readSome(std::chrono::steady_clock::time_point deadline);
  std::optional<int> reap(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::string all_;
};

/// Runs a short command to its end (at most `limit`): its exit status (-1 when
/// it could not start or overran) and standard output.
std::pair<int, std::string> runTool(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace hub::test
