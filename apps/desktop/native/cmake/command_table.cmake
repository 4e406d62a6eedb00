# Reads the command table (src/shell/commands.table) and writes the dispatcher's index, the
# pages' typed wrappers, or both. A malformed line fails with its line number.
# -DTABLE=<commands.table> [-DCPP=<index .inc to write>] [-DTS=<wrapper module to write>]
cmake_minimum_required(VERSION 3.25)

set(contexts main task pool)
set(kinds Text OptText Bool OptBool U32 OptU32 OptU64 Number OptNumber Wide Json OptJson OptBytes
  Record OptRecord RecordList)
set(record_kinds Record OptRecord RecordList)
list(JOIN contexts ", " context_names)
list(JOIN kinds ", " kind_names)
# The pages' type of each kind; an optional one also takes null.
set(ts_Text "string")
set(ts_OptText "string | null")
set(ts_Bool "boolean")
set(ts_OptBool "boolean | null")
foreach(kind U32 Number Wide)
  set(ts_${kind} "number")
endforeach()
foreach(kind OptU32 OptU64 OptNumber)
  set(ts_${kind} "number | null")
endforeach()
foreach(kind Json OptJson Record OptRecord)
  set(ts_${kind} "unknown")
endforeach()
set(ts_OptBytes "number[] | null")
set(ts_RecordList "unknown[]")

function(fail line_number text)
  message(FATAL_ERROR "${TABLE}:${line_number}: ${text}")
endfunction()

# snake_case -> camelCase
function(camel_case name out)
  string(REPLACE "_" ";" parts "${name}")
  list(POP_FRONT parts result)
  foreach(part IN LISTS parts)
    string(SUBSTRING "${part}" 0 1 head)
    string(SUBSTRING "${part}" 1 -1 tail)
    string(TOUPPER "${head}" head)
    string(APPEND result "${head}${tail}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# ---- reading -------------------------------------------------------------------------------
# Per command: cmd_<name>_context, cmd_<name>_open, and cmd_<name>_args (key:Kind:Record).

file(READ "${TABLE}" content)
# CMake's list syntax: these would split or join lines.
foreach(character ";" "[" "]" "\\")
  string(FIND "${content}" "${character}" at)
  if(at GREATER -1)
    message(FATAL_ERROR "${TABLE}: '${character}' has no place in the table")
  endif()
endforeach()
string(REPLACE "\n" ";" lines "${content}")
set(names "")
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REGEX MATCHALL "[^ \t]+" tokens "${line}")
  list(POP_FRONT tokens name context)
  if(NOT name MATCHES "^[a-z][a-z0-9]*(_[a-z0-9]+)*$")
    fail(${line_number}
      "`${name}` is not a command name (lower-case words joined by single underscores)")
  endif()
  if(name IN_LIST names)
    fail(${line_number} "${name} is listed twice")
  endif()
  if(NOT context IN_LIST contexts)
    fail(${line_number} "${name}: context `${context}` is none of ${context_names}")
  endif()
  list(APPEND names ${name})
  set(cmd_${name}_context ${context})
  set(cmd_${name}_open FALSE)
  set(cmd_${name}_args "")
  if(tokens STREQUAL "...")
    set(cmd_${name}_open TRUE)
    continue()
  endif()
  set(keys "")
  foreach(token IN LISTS tokens)
    if(NOT token MATCHES "^([A-Za-z][A-Za-z0-9]*):([A-Za-z][A-Za-z0-9]*)(\\(([A-Za-z][A-Za-z0-9]*)\\))?$")
      fail(${line_number} "${name}: `${token}` is not key:Kind or key:Kind(Record)")
    endif()
    set(key ${CMAKE_MATCH_1})
    set(kind ${CMAKE_MATCH_2})
    set(record "${CMAKE_MATCH_4}")
    if(NOT kind IN_LIST kinds)
      fail(${line_number} "${name}: kind `${kind}` is none of ${kind_names}")
    endif()
    if(kind IN_LIST record_kinds AND record STREQUAL "")
      fail(${line_number} "${name}: ${key} is a ${kind} and names no record")
    elseif(NOT kind IN_LIST record_kinds AND NOT record STREQUAL "")
      fail(${line_number} "${name}: ${key} is a ${kind}, which has no record")
    endif()
    if(key IN_LIST keys)
      fail(${line_number} "${name}: ${key} is listed twice")
    endif()
    list(APPEND keys ${key})
    list(APPEND cmd_${name}_args "${key}:${kind}:${record}")
  endforeach()
endforeach()

# ---- the dispatcher's index ----------------------------------------------------------------

if(DEFINED CPP)
  set(lists "")
  set(index "")
  foreach(name IN LISTS names)
    string(SUBSTRING "${cmd_${name}_context}" 0 1 head)
    string(SUBSTRING "${cmd_${name}_context}" 1 -1 tail)
    string(TOUPPER "${head}" head)
    set(args "{}")
    if(cmd_${name}_args)
      set(args "kArgs_${name}")
      string(APPEND lists "constexpr ArgSpec kArgs_${name}[] = {\n")
      foreach(arg IN LISTS cmd_${name}_args)
        string(REPLACE ":" ";" arg "${arg}")
        list(GET arg 0 key)
        list(GET arg 1 kind)
        list(GET arg 2 record)
        if(record STREQUAL "")
          string(APPEND lists "    {\"${key}\", ArgKind::${kind}},\n")
        else()
          string(APPEND lists "    {\"${key}\", ArgKind::${kind}, \"${record}\"},\n")
        endif()
      endforeach()
      string(APPEND lists "};\n")
    endif()
    string(APPEND index "    {\"${name}\", CommandContext::${head}${tail}, ${args}},\n")
  endforeach()
  file(WRITE "${CPP}" "// Generated by the build from src/shell/commands.table; do not edit.
// Included by dispatcher.cpp inside its namespace: the argument lists, then the index.

${lists}
constexpr CommandSpec kIndex[] = {
${index}};
")
endif()

# ---- the pages' wrappers -------------------------------------------------------------------

if(DEFINED TS)
  set(table "")
  set(wrappers "")
  foreach(name IN LISTS names)
    camel_case(${name} member)
    set(params "")
    set(fields "")
    set(entries "")
    # From the last argument back: optional arguments at the end may be left out.
    set(trailing TRUE)
    set(args ${cmd_${name}_args})
    list(REVERSE args)
    foreach(arg IN LISTS args)
      string(REPLACE ":" ";" arg "${arg}")
      list(GET arg 0 key)
      list(GET arg 1 kind)
      list(GET arg 2 record)
      set(type "${ts_${kind}}")
      if(kind MATCHES "^Opt" AND trailing)
        list(PREPEND params "${key}?: ${type}")
        list(PREPEND fields "${key}: ${key} ?? null")
      else()
        set(trailing FALSE)
        if(kind MATCHES "^Opt")
          string(APPEND type " | undefined")
        endif()
        list(PREPEND params "${key}: ${type}")
        list(PREPEND fields "${key}")
      endif()
      set(entry "{ key: \"${key}\", kind: \"${kind}\" }")
      if(NOT record STREQUAL "")
        set(entry "{ key: \"${key}\", kind: \"${kind}\", record: \"${record}\" }")
      endif()
      list(PREPEND entries "${entry}")
    endforeach()
    list(JOIN params ", " params)
    list(JOIN fields ", " fields)
    list(JOIN entries ", " entries)
    if(cmd_${name}_open)
      set(entries "\"open\"")
      string(APPEND wrappers "    ${member}: <T = unknown>(args: Record<string, unknown> = {}) =>
      invoke<T>(\"${name}\", args),\n")
    elseif(fields STREQUAL "")
      set(entries "[${entries}]")
      string(APPEND wrappers "    ${member}: <T = unknown>() => invoke<T>(\"${name}\"),\n")
    else()
      set(entries "[${entries}]")
      string(APPEND wrappers "    ${member}: <T = unknown>(${params}) =>
      invoke<T>(\"${name}\", { ${fields} }),\n")
    endif()
    string(APPEND table
      "  { name: \"${name}\", context: \"${cmd_${name}_context}\", args: ${entries} },\n")
  endforeach()
  file(WRITE "${TS}" "// Generated by the build from apps/desktop/native/src/shell/commands.table; do not edit.
// One typed wrapper per native command, and the table itself for the tests.

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export type CommandArg = { key: string; kind: string; record?: string };
export type CommandEntry = {
  name: string;
  context: \"main\" | \"task\" | \"pool\";
  args: readonly CommandArg[] | \"open\";
};

export const COMMAND_TABLE: readonly CommandEntry[] = [
${table}];

// Named in camelCase; an optional argument left out at the end is sent as null.
export function commandWrappers(invoke: Invoke) {
  return {
${wrappers}  };
}
")
endif()
