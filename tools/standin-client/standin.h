// A stand-in for the game client, for tests and the demo. It records how it
// was started (arguments, working directory, console, session or window
// state, which handles it inherited) into a JSON file, writes one line to
// standard output and one to standard error, and exits 0, optionally after
// lingering so that a test can watch it outlive its parent.
//
// Environment:
//   QUASTEL_STANDIN_RECORD     where the record goes (default:
//                              standin-record.json in the working directory)
//   QUASTEL_STANDIN_LINGER_MS  stay alive this long before exiting
//   QUASTEL_STANDIN_PROBE      a handle value (Windows) or descriptor (POSIX)
//                              of the parent; the record says whether it is
//                              open in the stand-in
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace standin {

inline constexpr char stdoutLine[] = "standin-client: a line on standard output\n";
inline constexpr char stderrLine[] = "standin-client: a line on standard error\n";

// Platform facts about this process, as JSON fields.
nlohmann::json describeProcess();
// An environment variable as UTF-8; empty when unset.
std::string env(const char* name);
std::filesystem::path workingDirectory();
void writeStdout(const char* text);
void writeStderr(const char* text);
void sleepMs(long ms);

// The common body: describe, write the lines, record, linger.
int run();

}  // namespace standin
