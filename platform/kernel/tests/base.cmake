# Pool, lists, Rtl strings and formatting, debug print.
lumo_add_test(lumo_kernel_base_tests
    LABELS platform
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/base_format_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/base_string_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/base_pool_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/base_list_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/base_debug_print_test.cpp
    LIBRARIES lumo_kernel)

# Real threads through the pool; also built and run under ThreadSanitizer.
lumo_add_test(lumo_kernel_base_thread_tests
    LABELS platform
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_pool_threads_test.cpp
    LIBRARIES lumo_kernel
    TSAN)
