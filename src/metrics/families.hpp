#pragma once
// What a feature hands the exposition: its counters as families of samples,
// read at each scrape. Each feature declares its own counters and the
// families they read as; the app puts the features' families together. No
// Prometheus type shows here, so features need not know the library.
//
// Labels are small fixed sets (protocols, message types, status codes),
// never a wallet, an identifier or a TURN username, so the exposition's size
// stays bounded whatever the traffic.

#include "metrics/counters.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::metrics {

/// Called as a function, the one `T` of the whole process, built on first
/// use and never destroyed: threads that outlive main() may still count.
template <class T> struct ProcessWide
{
  T& operator()() const noexcept
  {
    static T* t = new T;
    return *t;
  }
};

/// The index of `value` in `table`, or table.size() (the "other" slot).
template <std::size_t N>
constexpr std::size_t slotOf(const std::array<unsigned, N>& table, unsigned value) noexcept
{
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == value)
      return i;
  return N;
}

enum class Kind : std::uint8_t
{
  Counter,
  Gauge,
  Histogram,
};

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample
{
  double value = 0;
  Labels labels;
};

/// One family: a name, its help, and its samples in the order written.
struct Family
{
  std::string name;
  std::string help;
  Kind kind = Kind::Counter;
  std::vector<Sample> samples;
  Histogram::Snapshot histogram; // Kind::Histogram only
};

/// The families of one scrape, in the order they are written.
class Families
{
public:
  /// A family being filled. It holds an index, not a reference: families
  /// added after it may move it.
  class Filling
  {
  public:
    Filling& sample(double v, Labels labels = {});

  private:
    friend class Families;
    Filling(std::vector<Family>& all, std::size_t at) : all_(all), at_(at) {}
    std::vector<Family>& all_;
    std::size_t at_;
  };

  Filling add(std::string name, std::string help, Kind kind);
  /// A family of one sample without labels: a Counter, Gauge or
  /// ThreadCounter's value.
  template <class C> void single(std::string name, std::string help, Kind kind, const C& c)
  {
    add(std::move(name), std::move(help), kind).sample(static_cast<double>(c.value()));
  }
  void histogram(std::string name, std::string help, const Histogram& h);

  std::vector<Family>& all() noexcept { return all_; }

private:
  std::vector<Family> all_;
};

/// Writes one feature's families; called on the scraping thread, so what it
/// reads must be safe from any thread.
using Section = std::function<void(Families&)>;

inline double num(std::uint64_t v)
{
  return static_cast<double>(v);
}
inline double num(std::int64_t v)
{
  return static_cast<double>(v);
}

/// One sample per code of `codes` labelled `label`, then "other" when
/// `counts` has a slot beyond them.
template <std::size_t N>
void byCode(Families::Filling& f, const std::array<unsigned, N>& codes, std::span<const Counter> counts,
            std::string_view label)
{
  for (std::size_t i = 0; i < N; ++i)
    f.sample(num(counts[i].value()), {{std::string(label), std::to_string(codes[i])}});
  if (counts.size() > N)
    f.sample(num(counts[N].value()), {{std::string(label), "other"}});
}

} // namespace hub::metrics
