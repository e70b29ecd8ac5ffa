/*
 * Gathers a scrape's families in call order; add returns a handle that appends samples by index.
 */
#include "metrics/families.hpp"

namespace hub::metrics {

Families::Filling& Families::Filling::sample(double v, Labels labels)
{
  all_[at_].samples.push_back(Sample{v, std::move(labels)});
  return *this;
}

Families::Filling Families::add(std::string name, std::string help, Kind kind)
{
  all_.push_back(Family{std::move(name), std::move(help), kind, {}, {}});
  return Filling(all_, all_.size() - 1);
}

void Families::histogram(std::string name, std::string help, const Histogram& h)
{
  // The snapshot is taken now, so later observations do not alter this family.
  all_.push_back(Family{std::move(name), std::move(help), Kind::Histogram, {}, h.snapshot()});
}

} // namespace hub::metrics
