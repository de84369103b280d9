# Synchronisation and time: one thread and virtual time...
lumo_add_test(lumo_kernel_sync_tests
    LABELS platform
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/sync_lock_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/sync_timer_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/sync_wait_test.cpp
    LIBRARIES lumo_kernel)

# ...and real threads (also run under ThreadSanitizer).
lumo_add_test(lumo_kernel_sync_thread_tests
    LABELS platform
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_thread_test.cpp
    LIBRARIES lumo_kernel
    TSAN)
