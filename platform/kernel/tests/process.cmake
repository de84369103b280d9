# Simulated processes: process objects and handles, user memory and probes,
# MDLs and their mappings into processes.
lumo_add_test(lumo_kernel_process_tests
    LABELS platform
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/process_objects_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/process_memory_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/process_mapping_test.cpp
    LIBRARIES lumo_kernel)
