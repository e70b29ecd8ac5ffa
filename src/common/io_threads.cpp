/*
 * Runs an io_context on a group of threads and keeps each loop going when a handler throws. The
 * context is held by reference and must outlive the threads.
 */
#include "common/io_threads.hpp"

#include "common/logger.hpp"

#include <algorithm>
#include <exception>

namespace hub::common {

void runLogged(boost::asio::io_context& ioc, std::string_view who, const char* file, unsigned line)
{
  for (;;)
  {
    try
    {
      // After an exception run() may be called again without a restart.
      ioc.run();
      return;
    }
    catch (...)
    {
      logException(who, std::current_exception(), file, line);
    }
  }
}

IoThreads::IoThreads(boost::asio::io_context& ioc, unsigned count, std::string who, const char* file,
                     unsigned line)
{
  threads_.reserve(count);
  // Each thread owns a copy of `who`, since runLogged() takes only a view.
  for (unsigned i = 0; i < count; ++i)
    threads_.emplace_back([&ioc, who, file, line] { runLogged(ioc, who, file, line); });
}

IoThreads::~IoThreads()
{
  join();
}

void IoThreads::join()
{
  for (auto& t : threads_)
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  // Destroying a joinable thread would terminate the program, so this follows the loop; it also
  // makes a second join() a no-op.
  threads_.clear();
}

bool IoThreads::runsHere() const
{
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [self](const std::thread& t) { return t.get_id() == self; });
}

} // namespace hub::common
