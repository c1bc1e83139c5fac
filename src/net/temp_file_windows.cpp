#include "net/temp_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <random>

#include "core/format.h"
#include "core/paths.h"
#include "core/win32_error.h"

namespace quastel {

Result<TempFile> createTempFile(std::string_view prefix, std::string_view suffix) {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return win32Error("GetTempPathW", GetLastError());
  fs::path dir(std::wstring(buf, n));
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    fs::path p = dir / fromUtf8(sformat("%s%d%s", prefix, static_cast<unsigned>(rd()), suffix));
    // CREATE_NEW fails on an existing name: nothing is ever taken over.
    // Others may read it (the extraction follows a download this way), never
    // write or delete it while it is open here.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if ((err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && attempt < 10000) continue;
      return pathError("createtemp", dir / fromUtf8(sformat("%s*%s", prefix, suffix)),
                       win32Code(err));
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    std::FILE* f = fd < 0 ? nullptr : _fdopen(fd, "w+b");
    if (!f) {
      if (fd >= 0)
        _close(fd);
      else
        CloseHandle(h);
      std::error_code removeEc;
      fs::remove(p, removeEc);
      return pathError("open", p, std::make_error_code(std::errc::io_error));
    }
    // Each write reaches the file at once, so a full disk fails the write
    // that hit it rather than a later close whose result nobody reads.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return TempFile{std::move(p), f};
  }
}

}  // namespace quastel
