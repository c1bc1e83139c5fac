#include "standin.h"

#include <cstdlib>

#include "core/file.h"
#include "core/paths.h"

namespace standin {

int run() {
  nlohmann::json record = describeProcess();
  record["cwd"] = quastel::toUtf8(workingDirectory());

  // The lines come first: once the record exists, they are in the log.
  writeStdout(stdoutLine);
  writeStderr(stderrLine);

  std::filesystem::path target = quastel::fromUtf8(env("QUASTEL_STANDIN_RECORD"));
  if (target.empty()) target = workingDirectory() / "standin-record.json";
  std::filesystem::path temp = target;
  temp += ".tmp";
  // Appears whole or not at all.
  if (!quastel::files::writeWholeFile(temp, record.dump(2) + "\n", {.mode = 0666}) ||
      !quastel::files::rename(temp, target, true))
    return 1;

  if (const std::string linger = env("QUASTEL_STANDIN_LINGER_MS"); !linger.empty())
    sleepMs(std::strtol(linger.c_str(), nullptr, 10));
  return 0;
}

}  // namespace standin
