// The local time zone, looked up once per process.
#pragma once

#include <cstdlib>

namespace quastel {

// glibc converts local times (mktime, localtime) by the zone file that TZ
// names; with TZ unset it stats /etc/localtime at every conversion to see
// whether the system's zone changed. libzip converts every entry's DOS time
// as it opens an archive, so opening the client's (3,300 entries) cost
// 3,300 stats, about 7 ms after the download's last byte. With TZ naming
// that same file glibc reads it once; a TZ the user set stays, and children
// inherit the same zone. Windows' C runtime keeps no such file: nothing to
// do. Called at the start of main, before any other thread reads the
// environment.
inline void lookUpTimeZoneOnce() {
#ifndef _WIN32
  ::setenv("TZ", ":/etc/localtime", 0);
#endif
}

}  // namespace quastel
