#include "app/app.hpp"

namespace hub::app {

int run(int, char**)
{
  return 0;
}

} // namespace hub::app
