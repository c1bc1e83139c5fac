// The Linux half: the copy with POSIX file calls (a running executable
// cannot be opened for writing: ETXTBSY) and a desktop entry that names the
// copy as the default handler of x-scheme-handler/quastel-player.
//
// The copy keeps the name "Quastel.exe" so that the app directory looks the
// same on both systems; it is made executable (0755), since the desktop runs
// it directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/strings.h"
#include "desktop/protocol.h"

namespace quastel::windowsprotocol {

namespace {

std::error_code lastErrno() { return {errno, std::generic_category()}; }

struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// mkdir -p with the given bits for every folder it makes (umask applies).
Status makeDirs(const fs::path& dir, mode_t mode) {
  fs::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), mode) == 0 || errno == EEXIST) continue;
    return pathError("mkdir", sofar, lastErrno());
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return pathError("mkdir", dir, lastErrno());
  if (!S_ISDIR(st.st_mode)) return pathError("mkdir", dir, std::make_error_code(std::errc::not_a_directory));
  return {};
}

Status copyStream(int from, const fs::path& fromPath, int to, const fs::path& toPath) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t got = ::read(from, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return pathError("read", fromPath, lastErrno());
    }
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buf.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return pathError("write", toPath, lastErrno());
      }
      done += put;
    }
  }
}

}  // namespace

Result<fs::path> copyExeToAppDir(const fs::path& sourceExe, const fs::path& appDir) {
  fs::path target = appDir / fromUtf8(handlerExeName);
  if (sameCleanPath(sourceExe, target)) return target;

  if (Status made = makeDirs(appDir, 0755); !made)
    return errorf("failed to make app dir: %w", made.error());

  Fd source;
  source.fd = ::open(sourceExe.c_str(), O_RDONLY | O_CLOEXEC);
  if (source.fd < 0)
    return errorf("failed to open source exe: %w", pathError("open", sourceExe, lastErrno()));

  Fd out;
  out.fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out.fd < 0)
    return errorf("failed to create target exe: %w", pathError("open", target, lastErrno()));
  ::fchmod(out.fd, 0755);  // an older copy may have lost its executable bits

  Status copied = copyStream(source.fd, sourceExe, out.fd, target);
  out.close();
  source.close();
  if (!copied) return errorf("failed to copy exe: %w", copied.error());
  return target;
}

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

Status writeWhole(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    if (!out) return pathError("write", tmp, std::make_error_code(std::errc::io_error));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::error_code ec = lastErrno();
    ::unlink(tmp.c_str());
    return pathError("rename", tmp, ec);
  }
  return {};
}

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
  if (Status made = makeDirs(configDir, 0755); !made) return made;
  fs::path file = configDir / "mimeapps.list";
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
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

}  // namespace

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
  if (Status made = makeDirs(*apps, 0755); !made)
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
