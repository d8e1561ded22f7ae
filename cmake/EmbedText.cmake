# Writes a C++ source file that holds the bytes of a text file, so a page kept
# as its own file in the tree (to be read, linted and diffed as what it is)
# ships inside the program.
#   cmake -DIN=file -DOUT=file.cpp -DNAME=PAGE -DHEADER=web_page.h -P EmbedText.cmake
file(READ "${IN}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
# One line per 32 bytes keeps the generated file readable by compilers and people.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} by cmake/EmbedText.cmake; do not edit.\n"
"#include \"${HEADER}\"\n\n"
"namespace kelmarin {\n\n"
"namespace {\n"
"const char kBytes[] = {\n  ${bytes}'\\0'};\n"
"}  // namespace\n\n"
"const std::string_view ${NAME}(kBytes, ${byte_count});\n\n"
"}  // namespace kelmarin\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
