#include "core/format.h"

#include "core/paths.h"

namespace quastel::detail {

FormatArg toFormatArg(const std::filesystem::path& p) { return {toUtf8(p), nullptr}; }

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb != 's' && verb != 'd' && verb != 'v' && verb != 'w') {
      out += '%';
      out += verb;
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    out += a.text;
    if (verb == 'w' && wrapped && !*wrapped && a.error) *wrapped = a.error;
  }
  return out;
}

}  // namespace quastel::detail
