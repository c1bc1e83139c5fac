# Writes a C++ source holding the bytes of IN as a function SYMBOL() in
# namespace quastel::ui that returns them as a span.
#   cmake -DIN=file -DOUT=file.cpp -DSYMBOL=name -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Line breaks every 32 bytes keep the compiler's line buffers small.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
get_filename_component(name "${IN}" NAME)
file(WRITE "${OUT}" "// Generated from ${name} at build time; do not edit.
#include <span>
namespace quastel::ui {
namespace {
const unsigned char data[${size}] = {
${bytes}
};
}  // namespace
std::span<const unsigned char> ${SYMBOL}() { return data; }
}  // namespace quastel::ui
")
