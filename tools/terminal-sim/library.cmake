# vyn_terminal_sim: the simulated terminals, one engine per transport, for
# vyn-terminal-sim, vyn-testbed, the demo and the tests. Not linked with the
# library, so it judges it from the outside. Defined from the top, so the
# tests have it also when the host tools are not built.
add_library(vyn_terminal_sim STATIC
            ${CMAKE_CURRENT_LIST_DIR}/ip_terminal.cpp
            ${CMAKE_CURRENT_LIST_DIR}/pty.cpp
            ${CMAKE_CURRENT_LIST_DIR}/serial_terminal.cpp)
target_include_directories(vyn_terminal_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_terminal_sim PUBLIC Threads::Threads)
target_compile_options(vyn_terminal_sim PRIVATE ${VYN_WARNINGS})
