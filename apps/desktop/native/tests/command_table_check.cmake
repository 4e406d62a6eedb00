# Runs the command-table generator on small tables of its own and fails unless it writes the
# sound ones and refuses each broken one with the line at fault.
# Run as `cmake -DGENERATOR=<command_table.cmake> -DWORK=<folder> -P`.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})

# expect(<name> <pass|fail> <pattern> <table lines>...); a pass matches the pattern against
# both outputs.
function(expect name outcome pattern)
  set(table ${WORK}/${name}.table)
  list(JOIN ARGN "\n" text)
  file(WRITE ${table} "# a comment\n\n${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DTABLE=${table} -DCPP=${WORK}/${name}.inc
    -DTS=${WORK}/${name}.ts -P ${GENERATOR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\n]+" " " out "${out}")  # CMake wraps long messages
  if(outcome STREQUAL "pass")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: the generator refused a sound table:\n${out}")
    endif()
    file(READ ${WORK}/${name}.inc cpp)
    file(READ ${WORK}/${name}.ts ts)
    if(NOT "${cpp}\n${ts}" MATCHES "${pattern}")
      message(FATAL_ERROR "${name}: no \"${pattern}\" in the outputs:\n${cpp}\n${ts}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${name}: the generator accepted a broken table")
  elseif(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: the generator failed for another reason than \"${pattern}\":\n${out}")
  endif()
endfunction()

expect(index pass "\\{\"set_volume\", CommandContext::Pool, kArgs_set_volume\\}"
  "get_state main" "set_volume  pool  level:Number")
expect(record pass "\\{\"join\", ArgKind::OptRecord, \"SalaJoin\"\\}" "start  task join:OptRecord(SalaJoin)")
expect(wrapper pass "setTrayRoom: <T = unknown>\\(name: string, id\\?: string \\| null\\) =>\n *invoke<T>\\(\"set_tray_room\", \\{ name, id: id \\?\\? null \\}\\)"
  "set_tray_room main name:Text id:OptText")
expect(optional_between pass "rgba: number\\[\\] \\| null \\| undefined, width: number"
  "overlay main rgba:OptBytes width:U32")
expect(open pass "later: <T = unknown>\\(args: Record<string, unknown> = \\{\\}\\)" "later pool ...")
expect(twice fail "table:4: a is listed twice" "a main" "a task")
expect(context fail "table:3: a: context `thread` is none of main, task, pool" "a thread")
expect(kind fail "table:3: a: kind `Str` is none of" "a main x:Str")
expect(no_record fail "table:3: a: x is a Record and names no record" "a main x:Record")
expect(stray_record fail "table:3: a: x is a Text, which has no record" "a main x:Text(Settings)")
expect(key_twice fail "table:3: a: x is listed twice" "a main x:Text x:Bool")
expect(token fail "table:3: a: `x` is not key:Kind" "a main x")
expect(name fail "table:3: `Get` is not a command name" "Get main")
expect(underscores fail "table:3: `set__x` is not a command name" "set__x main")
file(REMOVE_RECURSE ${WORK})
