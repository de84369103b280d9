# Simulated processes: process objects and attaching, handles by process,
# user memory and probes, MDLs and their mappings.
target_sources(lumo_kernel PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mdl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/user_memory.cpp
)
