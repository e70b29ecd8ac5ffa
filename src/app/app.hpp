#pragma once

namespace hub::app {

/// The start-up routine: parse, build, log, serve. Returns only for help (0);
/// bad options exit 2, fatal errors exit 1.
int run(int argc, char** argv);

} // namespace hub::app
