# Turns a binary file into a C++ source holding its bytes.
# -DIN=<file> -DOUT=<file.cpp> -DNAME=<symbol> -DNS=<namespace>
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "#include <cstddef>\n#include <cstdint>\nnamespace ${NS} {\nextern const uint8_t ${NAME}[] = {\n${bytes}\n};\nextern const size_t ${NAME}_size = ${size};\n}\n")
