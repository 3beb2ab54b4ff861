# Run in script mode by sl_embed: writes INPUT's bytes as a C++ array named SYMBOL into OUTPUT, with
# a comment naming LABEL (the input's path relative to the checkout).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${LABEL}; do not edit.\n#pragma once\n#include <cstddef>\n\n"
  "inline constexpr unsigned char ${SYMBOL}[] = {\n${bytes}0x00};\n"
  "inline constexpr std::size_t ${SYMBOL}_size = ${size};\n")
