#pragma once
// The one process log: whole lines, "YYYY/MM/DD HH:MM:SS message", local time.
//
// A client must not be able to flood it, nor to stall the thread that logs
// on its behalf. So every call site has a rate: 10 lines a second, in bursts
// of up to 100; on top, the whole log takes at most 100 lines and 64 KiB a
// second (bursts of 1,000 lines and 256 KiB). Lines over the rate are
// counted, not written, and once a second each call site that lost some says
// so in one line "{site}: {N} similar lines suppressed", {site} being its
// format text. A message is cut at 1 KiB. Lines go through a bounded buffer
// (1 MiB) to one writer thread, so a caller never waits for the disk or a
// pipe; a line that finds the buffer full is dropped and counted, and the
// writer says "log: {N} lines dropped (the log could not keep up)" once it
// has caught up.

#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace hub::common {

/// Where finished lines go. The default writes to standard error. Called on
/// the writer thread only (and by fatalLine, once the writer is done).
using LogSink = std::function<void(std::string_view line)>;

/// The most bytes of client-supplied text a line quotes.
inline constexpr std::size_t logTextBound = 200;

/// `text` when it is at most `bound` bytes; otherwise its first bytes (not
/// cutting a UTF-8 sequence) followed by "…(N bytes)", N its whole length.
/// For client-supplied text in a log line.
std::string clip(std::string_view text, std::size_t bound = logTextBound);

namespace detail {

/// One call site: where it is, and what its suppressed-lines line calls it.
struct LogSite
{
  const void* key;
  unsigned line;
  std::string_view name;
};

/// Whether the site may write a line now; a false counts it as suppressed.
bool admit(const LogSite& site);
/// Queues an admitted line; the byte rate may still suppress it.
void write(const LogSite& site, std::string_view message);

} // namespace detail

/// Writes one line (the prefix added, a line end added when missing), under
/// the rate of its call site. The site is known by the builtins rather than
/// std::source_location, which clang 14 (the sanitizer and fuzz compiler)
/// lacks with this standard library.
void logLine(std::string_view message, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

/// What an escaped exception says: what() for a std::exception, else
/// "unknown exception".
std::string exceptionText(const std::exception_ptr& ep);

/// Logs "<who>: <exceptionText>" for `ep`, nothing when it is empty: the one
/// way the hub reports an exception nobody else caught. Rated by the call
/// site as logLine is.
void logException(std::string_view who, const std::exception_ptr& ep, const char* file = __builtin_FILE(),
                  unsigned line = __builtin_LINE());

/// Writes the lines still queued, then the line, then ends the process with
/// exit status 1 at once. Never rate-limited.
[[noreturn]] void fatalLine(std::string_view message);

/// Waits until every line queued so far has reached the sink.
void flushLog();

/// Replaces the sink, once what is queued has reached the old one; returns
/// the previous one. For tests.
LogSink setLogSink(LogSink sink);

/// Forgets every call site's rate and the whole log's. For tests.
void resetLogRates();

/// Formats and writes a line under the rate of the call site, which is known
/// by its format text: the text is formatted only when the line is written.
template <class... Args> void logf(fmt::format_string<Args...> f, Args&&... args)
{
  const fmt::string_view text = f;
  const detail::LogSite site{text.data(), 0, std::string_view(text.data(), text.size())};
  if (!detail::admit(site))
    return;
  detail::write(site, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args> [[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args)
{
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

} // namespace hub::common
