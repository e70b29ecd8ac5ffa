#pragma once
// Child processes for black-box tests: output captured through a pipe, every
// wait bounded, and the child ended by its own PID when the test is done.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace turntest {

class Process
{
public:
  explicit Process(std::vector<std::string> argv)
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process()
  {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      if (!wait(std::chrono::seconds(3))) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(3));
      }
    }
    if (out_ >= 0)
      ::close(out_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& output() const { return text_; }

  /// Reads output until `needle` shows up, the child closes it, or `timeout`.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text_.find(needle) == std::string::npos) {
      if (!readSome(deadline))
        return text_.find(needle) != std::string::npos;
    }
    return true;
  }

  /// Waits for the child to end (reading its output); its exit status, or
  /// nullopt on timeout (the child is then left to the destructor).
  std::optional<int> finish(std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
  }

private:
  // False at end of output or deadline.
  bool readSome(std::chrono::steady_clock::time_point deadline)
  {
    if (out_ < 0)
      return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
      return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0)
      return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<int> wait(std::chrono::milliseconds timeout)
  {
    if (exited_)
      return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      ::usleep(10'000);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
  bool exited_ = false;
  int status_ = 0;
};

} // namespace turntest
