/*
 * Opens zip archives read-only through libzip, derives 8.3 short-name forms from path elements,
 * and answers free-space queries. A path is first turned into a libzip source, which the other
 * overload then opens; either step reports failure as an Error carrying libzip's text. The
 * short-name functions work on a single element and keep no state. Free-space queries share one
 * replaceable answer, which is consulted before the real file system.
 */
#include "zip/zip_fs.h"

#include <zip.h>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"

namespace quastel::zipfs {

namespace {

// Finishes the zip error, so callers must not call zip_error_fini on it again. The message is
// formatted first because libzip's text belongs to the error object.
Error openError(const fs::path& archive, zip_error_t& error) {
  Error e(sformat("open %s: %s", archive, zip_error_strerror(&error)));
  zip_error_fini(&error);
  return e;
}

}  // namespace

// Takes over the source in both outcomes: an opened archive owns it, and a failed open frees it
// here, since libzip then leaves it with the caller.
Result<zip_t*> openArchive(zip_source_t* source, const fs::path& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!za) {
    zip_source_free(source);
    return openError(archive, error);
  }
  zip_error_fini(&error);
  return za;
}

Result<zip_t*> openArchive(const fs::path& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = fileSource(archive, &error);
  if (!source) return openError(archive, error);
  zip_error_fini(&error);
  return openArchive(source, archive);
}

}  // namespace quastel::zipfs

namespace quastel::zipfs {

namespace {

bool asciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
// Characters a short name may hold besides letters and digits.
bool shortNameChar(char c) {
  return asciiAlnum(c) || std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}
bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// One part of a long name as a short name takes it: upper case, blanks and
// dots dropped, what a short name cannot hold made "_" (a non-ASCII
// character as one).
std::string cleaned(std::string_view part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == ' ' || c == '.') continue;
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      if ((u & 0xc0) != 0x80) out += '_';  // the lead byte stands for the character
      continue;
    }
    out += shortNameChar(c) ? upper(c) : '_';
  }
  return out;
}

}  // namespace

// Splits a numbered short name, checking the digits but not returning them: "Progra~1.txt" gives
// prefix "PROGRA" and ext "TXT".
std::optional<ShortNameForm> shortNameForm(std::string_view element) {
  size_t dot = element.find('.');
  std::string_view base = element.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : element.substr(dot + 1);
  if (base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos) return std::nullopt;
  // The last tilde counts, so "A~B~1" keeps "A~B" as its prefix.
  size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == base.size()) return std::nullopt;
  for (size_t i = tilde + 1; i < base.size(); ++i)
    if (base[i] < '0' || base[i] > '9') return std::nullopt;
  ShortNameForm form;
  for (char c : base.substr(0, tilde)) {
    if (!shortNameChar(c)) return std::nullopt;
    form.prefix += upper(c);
  }
  for (char c : ext) {
    if (!shortNameChar(c)) return std::nullopt;
    form.ext += upper(c);
  }
  return form;
}

// Returns nullopt when the element already fits 8.3, whatever its case. Otherwise "Read me.text"
// gives "README" and "TEX"; the prefix is not shortened.
std::optional<ShortNameForm> aliasBasis(std::string_view element) {
  size_t dot = element.rfind('.');
  std::string_view base = element.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : element.substr(dot + 1);
  bool plain = !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
               base.find('.') == std::string_view::npos;
  for (char c : element)
    if (c != '.' && !shortNameChar(c)) plain = false;
  if (plain) return std::nullopt;
  while (!base.empty() && base.front() == '.') base.remove_prefix(1);
  // Cutting after cleaning keeps dropped blanks from using up the three places.
  return ShortNameForm{cleaned(base), cleaned(ext).substr(0, 3)};
}

// Needs at least one character before four upper-case hex digits: "AB12CD" passes, "12CD" does
// not.
bool hashedShortPrefix(std::string_view prefix) {
  if (prefix.size() < 5) return false;
  for (char c : prefix.substr(prefix.size() - 4))
    if (!hexDigit(c)) return false;
  return true;
}

namespace {
std::function<Result<uint64_t>(const fs::path&)>& freeSpaceAnswer() {
  static std::function<Result<uint64_t>(const fs::path&)> answer;
  return answer;
}
}  // namespace

Result<uint64_t> freeSpace(const fs::path& folder) {
  // An empty function tests false, so setting one restores the real query.
  if (const auto& answer = freeSpaceAnswer()) return answer(folder);
  return files::freeSpace(folder);
}

void testing::setFreeSpace(std::function<Result<uint64_t>(const fs::path&)> answer) {
  freeSpaceAnswer() = std::move(answer);
}

}  // namespace quastel::zipfs
