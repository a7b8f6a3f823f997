# A simulated reader for tests: ctest starts it (scripts/sim-fixture.sh) before the first test
# that needs it and stops it by its PID after the last. A test asks for it with
# qm_use_simulator(TEST...) and finds it through two environment variables:
#   QM_SIM_PORT   the port name to give the link (the reader's terminal; a COM port on Windows)
#   QM_SIM_TRACE  the simulator's trace of every frame in both directions
# In a native build the simulator is the one built here. A cross build for Windows runs the tests
# under Wine and the simulator natively: give -DQM_SIM_PROGRAM=<a native quilmark-sim> and
# -DQM_SIM_PORT=COMn, and map COMn onto <build>/sim-fixture/reader in the Wine prefix
# (scripts/test-windows.sh does all three).
set(QM_SIM_PROGRAM "" CACHE FILEPATH "The native simulator the tests of a cross build run against")
set(QM_SIM_PORT "" CACHE STRING "The port name under which a cross build's tests reach the simulator")

set(QM_SIM_FIXTURE_DIR ${CMAKE_BINARY_DIR}/sim-fixture)

# Commands C0B to C0O each meet one fault; every other command is served cleanly.
set(QM_SIM_FAULTS
    "noack always cmd C0B"
    "nak always cmd C0C"
    "badack always cmd C0D"
    "delay-ack 400 always cmd C0E"
    "badbcc always cmd C0F"
    "nocr always cmd C0G"
    "badcr always cmd C0H"
    "cut always cmd C0I"
    "garbage always cmd C0J"
    "empty always cmd C0K"
    "long 300 always cmd C0L"
    "delay-resp 400 always cmd C0M"
    "slow 300 always cmd C0N"
    "refuse 6 always cmd C0O"
)

function(qm_use_simulator)
    if(WIN32 AND NOT (QM_SIM_PROGRAM AND QM_SIM_PORT))
        message(STATUS "No simulator for ${ARGN} (give QM_SIM_PROGRAM and QM_SIM_PORT): they skip")
        return()
    endif()
    if(WIN32)
        # The tests run under Wine, which shows the machine's file system as drive Z:.
        set(trace "Z:${QM_SIM_FIXTURE_DIR}/trace")
        set(port ${QM_SIM_PORT})
    else()
        set(trace ${QM_SIM_FIXTURE_DIR}/trace)
        set(port ${QM_SIM_FIXTURE_DIR}/reader)
    endif()
    set_tests_properties(${ARGN} PROPERTIES
        FIXTURES_REQUIRED qm_simulator
        RESOURCE_LOCK qm_simulator
        ENVIRONMENT "QM_SIM_PORT=${port};QM_SIM_TRACE=${trace}")
endfunction()

# Tests that reach simulated readers through a ser2net on the loopback (scripts/ser2net-fixture.sh
# starts it with two simulators of its own) find the file of its URLs in QM_NET_URLS. ser2net is
# the build machine's, also for a cross build's tests under Wine.
find_program(QM_SER2NET ser2net PATHS /usr/sbin /sbin)
set(QM_NET_FIXTURE_DIR ${CMAKE_BINARY_DIR}/ser2net-fixture)
function(qm_use_network_reader)
    if(NOT QM_SER2NET OR (WIN32 AND NOT QM_SIM_PROGRAM))
        message(STATUS "No ser2net or simulator for ${ARGN}: they skip")
        return()
    endif()
    if(WIN32)
        set(urls "Z:${QM_NET_FIXTURE_DIR}/urls")
    else()
        set(urls ${QM_NET_FIXTURE_DIR}/urls)
    endif()
    set_property(GLOBAL PROPERTY QM_NETWORK_READER_USED TRUE)
    set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED qm_ser2net)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT "QM_NET_URLS=${urls}")
endfunction()

# Called once, at the end of the top-level CMakeLists.txt, when some test uses the simulator.
function(qm_add_simulator_fixture)
    if(TARGET quilmark-sim)
        set(program $<TARGET_FILE:quilmark-sim>)
    elseif(QM_SIM_PROGRAM)
        set(program ${QM_SIM_PROGRAM})
    else()
        return()
    endif()
    # An ejected card comes back at the next entry, so the auto tests run cycle after cycle.
    set(faults --auto-reinsert)
    foreach(rule IN LISTS QM_SIM_FAULTS)
        list(APPEND faults --fault "${rule}")
    endforeach()
    get_property(network GLOBAL PROPERTY QM_NETWORK_READER_USED)
    if(network)
        set(script ${PROJECT_SOURCE_DIR}/scripts/ser2net-fixture.sh)
        add_test(NAME ser2net.start
            COMMAND bash ${script} start ${QM_NET_FIXTURE_DIR} ${program} ${QM_SER2NET})
        add_test(NAME ser2net.stop COMMAND bash ${script} stop ${QM_NET_FIXTURE_DIR})
        set_tests_properties(ser2net.start PROPERTIES FIXTURES_SETUP qm_ser2net)
        set_tests_properties(ser2net.stop PROPERTIES FIXTURES_CLEANUP qm_ser2net)
    endif()
    set(script ${PROJECT_SOURCE_DIR}/scripts/sim-fixture.sh)
    add_test(NAME simulator.start
        COMMAND bash ${script} start ${QM_SIM_FIXTURE_DIR} ${program} ${faults})
    add_test(NAME simulator.stop COMMAND bash ${script} stop ${QM_SIM_FIXTURE_DIR})
    set_tests_properties(simulator.start PROPERTIES FIXTURES_SETUP qm_simulator)
    set_tests_properties(simulator.stop PROPERTIES FIXTURES_CLEANUP qm_simulator)
endfunction()
