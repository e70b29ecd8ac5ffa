/*
 * Starts a child with posix_spawnp and collects its output through two pipes. readUntil, waitFor
 * and waitExit all pull data through readSome, which polls both pipes once and appends to the
 * buffers, so output grows only while one of them runs. reap and kill collect the exit status and
 * set pid_ to -1, after which the PID is not signalled again.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

extern char** environ;

namespace hub::test {
namespace {

using Clock = std::chrono::steady_clock;

bool isSecret(std::string_view entry)
{
  // The "=" is part of each name, so a variable that merely begins with the same letters is kept.
  for (std::string_view name : {"ANTHROPIC_API_KEY=", "HUB_TOKEN=", "HUB_TURN_SECRET="})
    if (entry.starts_with(name))
      return true;
  return false;
}

// The pointers refer into `strings`, which must outlive them and stay unchanged until the spawn.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
  std::vector<char*> out;
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e)
    if (!isSecret(*e))
      envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<std::string> argStore = argv;
  auto envp = pointers(envStore);
  auto args = pointers(argStore);
  if (argStore.empty())
    return;

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 1 and 2 do not
  // carry the flag. With the parent's write ends closed too, end of file arrives once the child
  // side lets go.
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return;
  if (::pipe2(errPipe, O_CLOEXEC) != 0)
  {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess()
{
  if (pid_ > 0)
  {
    ::kill(pid_, SIGTERM);
    if (!reap(Clock::now() + std::chrono::seconds(3)))
      kill();
  }
  for (int fd : {outFd_, errFd_})
    if (fd >= 0)
      ::close(fd);
}

bool ChildProcess::readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
  const auto deadline = Clock::now() + limit;
  while (!done())
  {
    // The last read may have completed the condition, so it is checked once more.
    if (!readSome(deadline))
      return done();
  }
  return true;
}

bool ChildProcess::waitFor(const std::string& needle, std::chrono::milliseconds limit)
{
  return readUntil([&] { return all_.find(needle) != std::string::npos; }, limit);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit)
{
  const auto deadline = Clock::now() + limit;
  // Draining comes before reaping because a child blocked on a full pipe would never exit. Both
  // steps share one deadline.
  while (readSome(deadline))
  {}
  return reap(deadline);
}

void ChildProcess::kill()
{
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool ChildProcess::readSome(Clock::time_point deadline)
{
  if (outFd_ < 0 && errFd_ < 0)
    return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0)
    return false;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // A timeout or an interrupted poll ends the reading only once the deadline has passed.
  if (::poll(fds, 2, static_cast<int>(left.count())) <= 0)
    return Clock::now() < deadline;
  for (int i = 0; i < 2; ++i)
  {
    if (fds[i].revents == 0)
      continue;
    int& fd = i == 0 ? outFd_ : errFd_;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A pipe at its end is set to -1, which poll ignores from then on.
    if (n <= 0)
    {
      ::close(fd);
      fd = -1;
      continue;
    }
    (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    all_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<int> ChildProcess::reap(Clock::time_point deadline)
{
  while (pid_ > 0)
  {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_)
    {
      pid_ = -1;
      // A child ended by SIGKILL (9) reports 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 || Clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::pair<int, std::string> runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
  ChildProcess c(argv);
  if (!c.started())
    return {-1, ""};
  auto rc = c.waitExit(limit);
  return {rc.value_or(-1), c.out()};
}

} // namespace hub::test
