#pragma once
// The one loop that runs an io_context, and the threads that run it.

#include <boost/asio/io_context.hpp>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hub::common {

/// Runs `ioc` on the calling thread until it is stopped or out of work. A
/// handler that throws is logged as "<who>: <what>" (logException, rated by
/// the caller's site) and the loop goes on: the thread's other work must not
/// die with it.
void runLogged(boost::asio::io_context& ioc, std::string_view who, const char* file = __builtin_FILE(),
               unsigned line = __builtin_LINE());

/// Threads that each run one io_context through runLogged. The owner keeps
/// the context busy (a work guard, a pending accept) for as long as they
/// should run, and stops it or lets it run out of work before join.
class IoThreads
{
public:
  /// Starts `count` threads running `ioc`; 0 starts none.
  IoThreads(boost::asio::io_context& ioc, unsigned count, std::string who,
            const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  /// Joins what join() has not.
  ~IoThreads();

  /// Waits for every thread to return. One that is the calling thread (a
  /// handler let go of the last owner) is detached instead: it cannot wait
  /// for itself, and ends once its handler returns. Safe to call twice.
  void join();

  /// Whether the calling thread is one of these. Not while join() runs.
  bool runsHere() const;

private:
  std::vector<std::thread> threads_;
};

} // namespace hub::common
