# Pool, lists, Rtl strings and formatting, debug print.
target_sources(lumo_kernel PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtl_string.cpp
    ${CMAKE_CURRENT_LIST_DIR}/debug_print.cpp
)
