#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/paths.h"

namespace quastel::log {

namespace fs = std::filesystem;

namespace {

// One writer at a time, for the standard streams and the file alike.
std::mutex mu;
files::File logFile;      // under mu
bool atLineStart = true;  // the file's, under mu

std::string stampOf(const char* format) {
  std::tm local = localTime(std::time(nullptr));
  char stamp[40];
  std::strftime(stamp, sizeof stamp, format, &local);
  return stamp;
}

// Under mu: each line of `text` with the time stamp in front.
void appendToFile(std::string_view text) {
  if (!logFile.isOpen() || text.empty()) return;
  std::string stamp = stampOf("%Y/%m/%d %H:%M:%S ");
  std::string out;
  for (char c : text) {
    if (atLineStart) out += stamp;
    out += c;
    atLineStart = c == '\n';
  }
  // A log that cannot be written is not worth failing the run for.
  (void)logFile.write(out);
}

// Under mu.
void writeTo(std::FILE* stream, std::string_view text) {
  static std::once_flag prepared;
  std::call_once(prepared, prepareStandardStreams);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write(std::string_view text) {
  std::lock_guard lock(mu);
  writeTo(stdout, text);
  appendToFile(text);
}

void fileOnly(std::string_view text) {
  std::lock_guard lock(mu);
  appendToFile(text);
}

void warning(std::string_view text, const Error& error) {
  std::string line = std::string(text) + " " + error.message() + "\n";
  std::lock_guard lock(mu);
  writeTo(stderr, stampOf("%Y/%m/%d %H:%M:%S ") + line);
  appendToFile(line);
}

void closeFile() {
  std::lock_guard lock(mu);
  (void)logFile.close();
  logFile = files::File();
}

Result<fs::path> openFile(const fs::path& dir) {
  if (Status s = files::makeDirs(dir); !s) return s.error();
  Result<files::File> file =
      files::createNew(dir, stampOf("Quastel-%Y%m%d-%H%M%S-"), ".log", {.mode = 0644});
  if (!file) return file.error();
  fs::path path = file->path();
  {
    std::lock_guard lock(mu);
    logFile = std::move(*file);
    atLineStart = true;
  }

  // The names sort by their start time: the oldest go first. A file that
  // cannot go now (another run still writes it, on Windows) goes later.
  std::vector<fs::path> logs;
  if (Result<std::vector<files::FolderEntry>> entries = files::listFolder(dir))
    for (const files::FolderEntry& e : *entries)
      if (e.name.starts_with("Quastel-") && e.name.ends_with(".log")) logs.push_back(dir / fromUtf8(e.name));
  std::sort(logs.begin(), logs.end());
  for (size_t i = 0; i + keptRuns < logs.size(); ++i)
    if (logs[i] != path) (void)files::removeFile(logs[i]);
  return path;
}

}  // namespace quastel::log
