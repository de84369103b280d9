# The registry: the hive (the persistent tree) and the kernel's registry routines.
target_sources(lumo_kernel PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_hive.cpp
)
