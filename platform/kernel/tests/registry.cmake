# The registry: the hive on its own, and the kernel's registry routines.
lumo_add_test(lumo_kernel_registry_tests
    LABELS platform
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/registry_hive_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/registry_routines_test.cpp
    LIBRARIES lumo_kernel)
