// The Linux half: a desktop entry that names the copy as the default
// handler of x-scheme-handler/quastel-player.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/strings.h"
#include "desktop/protocol.h"

namespace quastel::windowsprotocol {

namespace {

fs::path homeFallback(const char* xdgVar, const char* underHome) {
  const char* xdg = std::getenv(xdgVar);
  if (xdg && *xdg == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / underHome;
  return {};
}

// A desktop entry's string value: backslash and control characters escaped.
std::string escapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Written beside the file and renamed over it, so a reader sees the old file
// or the new one, never a part.
Status writeWhole(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp";
  Status written = files::writeWholeFile(tmp, data, {.mode = 0666});
  if (written) written = files::rename(tmp, path, true);
  if (!written) (void)files::removeFile(tmp);
  return written;
}

constexpr size_t mimeAppsLimit = size_t{16} << 20;

std::string mimeType() { return sformat("x-scheme-handler/%s", protocolScheme); }

// The xdg-mime tool on PATH, or empty.
fs::path findXdgMime() {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(std::string(dir)) / "xdg-mime";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool runXdgMime(const fs::path& tool) {
  processes::ProcessDescription desc;
  desc.program = tool;
  desc.args = {"default", std::string(desktopEntryName), mimeType()};
  desc.out = desc.err = processes::Stream::parent();  // its complaints go where ours go
  Result<processes::Process> p = processes::start(desc);
  return p && p->wait() == 0;
}

// Sets our entry as the scheme's default in mimeapps.list, keeping every
// other line as it was.
Status editMimeApps(const fs::path& configDir) {
  if (Status made = files::makeDirs(configDir, 0755); !made) return made;
  fs::path file = configDir / "mimeapps.list";
  // A file that cannot be read is written anew; one too large to take in is
  // left alone.
  Result<std::string> read = files::readWholeFile(file, mimeAppsLimit);
  if (!read && read.error().is(std::errc::file_too_large)) return read.takeError();
  std::string text = read ? std::move(*read) : std::string();
  const std::string key = mimeType();
  const std::string line = sformat("%s=%s;", key, desktopEntryName);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  bool inDefaults = false, done = false;
  size_t sectionEnd = std::string::npos;  // where to insert into the section
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = trimSpace(lines[i]);
    if (startsWith(l, "[")) {
      inDefaults = l == "[Default Applications]";
      if (inDefaults) sectionEnd = i + 1;
      continue;
    }
    if (!inDefaults) continue;
    if (!l.empty()) sectionEnd = i + 1;
    size_t eq = l.find('=');
    if (eq != std::string_view::npos && trimSpace(l.substr(0, eq)) == key) {
      lines[i] = line;
      done = true;
    }
  }
  if (!done) {
    if (sectionEnd == std::string::npos) {
      if (!lines.empty() && !trimSpace(lines.back()).empty()) lines.push_back("");
      lines.push_back("[Default Applications]");
      lines.push_back(line);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), line);
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return writeWhole(file, out);
}

// Drops `entry` from the scheme's line in mimeapps.list (and the line when
// nothing else is left on it), keeping every other line as it was.
Status dropFromMimeApps(const fs::path& configDir, std::string_view entry) {
  fs::path file = configDir / "mimeapps.list";
  Result<std::string> read = files::readWholeFile(file, mimeAppsLimit);
  if (!read) return read.error().is(std::errc::no_such_file_or_directory) ? Status() : read.takeError();
  const std::string key = mimeType();
  std::vector<std::string> lines;
  std::istringstream in(*read);
  bool changed = false, inDefaults = false;
  for (std::string l; std::getline(in, l);) {
    std::string_view t = trimSpace(l);
    if (startsWith(t, "[")) inDefaults = t == "[Default Applications]";
    size_t eq = t.find('=');
    if (inDefaults && eq != std::string_view::npos && trimSpace(t.substr(0, eq)) == key) {
      std::string kept;
      std::string_view rest = t.substr(eq + 1);
      while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view item = trimSpace(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (item.empty()) continue;
        if (item == entry) {
          changed = true;
          continue;
        }
        kept += std::string(item) + ";";
      }
      if (kept.empty()) continue;
      l = sformat("%s=%s", key, kept);
    }
    lines.push_back(l);
  }
  if (!changed) return {};
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return writeWhole(file, out);
}

}  // namespace

Status unregisterHandler(const fs::path& handlerExe) {
  auto apps = applicationsDir();
  if (!apps) return errorf("failed to find applications dir: %w", apps.error());
  fs::path entry = *apps / fromUtf8(desktopEntryName);
  Result<std::string> text = files::readWholeFile(entry, mimeAppsLimit);
  if (!text) return text.error().is(std::errc::no_such_file_or_directory) ? Status() : text.takeError();
  // Another app directory's copy is someone else's handler.
  if (!contains(*text, sformat("\nExec=%s\n", desktopExecValue(handlerExe)))) return {};
  if (Status s = files::removeFile(entry); !s) return errorf("failed to remove desktop entry: %w", s.error());
  fs::path config = homeFallback("XDG_CONFIG_HOME", ".config");
  if (config.empty()) return {};
  if (Status s = dropFromMimeApps(config, desktopEntryName); !s)
    return errorf("failed to update mimeapps.list: %w", s.error());
  return {};
}

Result<fs::path> applicationsDir() {
  fs::path data = homeFallback("XDG_DATA_HOME", ".local/share");
  if (data.empty()) return Error("neither $XDG_DATA_HOME nor $HOME are defined");
  return data / "applications";
}

std::string desktopExecValue(const fs::path& exe) {
  // Inside a quoted argument ", `, $ and \ take a backslash; % is doubled
  // because Exec gives it its own meaning.
  std::string quoted = "\"";
  for (char c : toUtf8(exe)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" %u";
  return escapeValue(quoted);
}

Status registerHandler(const fs::path& handlerExe) {
  log::printf("Registering protocol handler for %s using %s\n", protocolScheme, handlerExe);
  auto apps = applicationsDir();
  if (!apps) return errorf("failed to find applications dir: %w", apps.error());
  if (Status made = files::makeDirs(*apps, 0755); !made)
    return errorf("failed to make applications dir: %w", made.error());

  std::string entry = sformat(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quastel\n"
      "Comment=Opens %s links\n"
      "Exec=%s\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=%s;\n",
      protocolScheme, desktopExecValue(handlerExe), mimeType());
  if (Status written = writeWhole(*apps / fromUtf8(desktopEntryName), entry); !written)
    return errorf("failed to write desktop entry: %w", written.error());

  fs::path tool = findXdgMime();
  if (tool.empty() || !runXdgMime(tool)) {
    fs::path config = homeFallback("XDG_CONFIG_HOME", ".config");
    if (config.empty()) return Error("failed to set default handler: neither $XDG_CONFIG_HOME nor $HOME are defined");
    if (Status set = editMimeApps(config); !set)
      return errorf("failed to set default handler: %w", set.error());
  }
  log::write("Successfully registered protocol handler\n");
  return {};
}

}  // namespace quastel::windowsprotocol
