// Links for the tests that show a link is never followed: a junction, a
// directory symbolic link or, under Wine, which makes neither (Wine 8
// refuses the one and does nothing for the other), a link of the host's file
// system, which Wine shows as a folder that is a reparse point.
#pragma once

#include <filesystem>

namespace quastel::test {

#ifdef _WIN32
// A junction (mount point) at `link` to the folder `target`, as mklink /J
// makes one. False where the system does not take it (Wine 8).
bool makeJunction(const std::filesystem::path& link, const std::filesystem::path& target);
bool isReparsePoint(const std::filesystem::path& p);
// A link of the host's file system made by the host's ln.
bool makeHostLink(const std::filesystem::path& link, const std::filesystem::path& target);
// Removes a host link that Wine cannot remove (by the host's rm), so that
// the test's folder goes with the test.
void removeHostLink(const std::filesystem::path& link);
// A directory symbolic link, or (Wine) the host's link.
bool makeDirectoryLink(const std::filesystem::path& link, const std::filesystem::path& target);
#endif

}  // namespace quastel::test
