# quilmark-autotest --check on a file with one of each problem: exit status 2 and each problem
# as FILE:LINE:COLUMN: message, in the file's order.
execute_process(COMMAND ${PROGRAM} --check ${FILE} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2)
    message(FATAL_ERROR "exit status ${status}, not 2\n${out}${err}")
endif()
set(expected
    "${FILE}:3:1: unknown key 'colour' in the sequence\n"
    "${FILE}:8:10: a repeat needs a 'limit' (1 to 10000000 replies)\n"
    "${FILE}:9:23: no step is named 'read' (a step's name, \"end\" or \"stop\")\n"
    "${FILE}:13:8: variable 'key' is never set: not in [vars], and no step captures it\n"
    "${FILE}:14:10: 'expect': the regular expression does not compile: missing ): ^P(Q5\n")
string(JOIN "" expected ${expected})
if(NOT err STREQUAL expected)
    message(FATAL_ERROR "--check said:\n${err}\nnot:\n${expected}")
endif()
