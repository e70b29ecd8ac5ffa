#pragma once

namespace hub::app {

/// The start-up routine: parse, build, log, serve. Returns the exit status
/// for -h/-help (0) and for a bad command line (2), after printing the usage
/// to standard error. Otherwise it serves for the life of the process; every
/// start-up or serving failure is fatal (one log line, exit status 1).
int run(int argc, char** argv);

} // namespace hub::app
