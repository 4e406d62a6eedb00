# Writes a C++ source holding every file of the built pages, brotli-compressed, as the
# embedded page table. The source is replaced only when its text changes.
# -DDIST=<built pages> -DOUT=<source to write> -DBROTLI=<brotli program> (no DIST: empty table)
set(body "")
set(table "")
if(DEFINED DIST)
  file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
  list(SORT files)
  set(scratch "${OUT}.br")
  set(index 0)
  foreach(file IN LISTS files)
    execute_process(COMMAND "${BROTLI}" -q 11 -f -o "${scratch}" "${DIST}/${file}"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "brotli failed on ${file}")
    endif()
    file(READ "${scratch}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
    string(APPEND body "const uint8_t f${index}[] = {\n${bytes}};\n")
    string(APPEND table "    {\"/${file}\", f${index}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(REMOVE "${scratch}")
endif()
set(text "// Generated at build time from the built pages; do not edit.
#include <cstdint>

#include \"shell/context.hpp\"

namespace tolvera {
namespace {

${body}
const platform::EmbeddedFile kFiles[] = {
${table}    {{}, {}},
};

}  // namespace

std::span<const platform::EmbeddedFile> embedded_page_files() {
  // The last entry only keeps the array non-empty when no page was built.
  return std::span<const platform::EmbeddedFile>(kFiles, std::size(kFiles) - 1);
}

}  // namespace tolvera
")
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
