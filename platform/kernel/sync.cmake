# IRQL, spin locks, dispatcher objects and waits, time, DPCs and timers, and
# the real-time support of the threads that run on the wall clock.
target_sources(lumo_kernel PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dpc_timer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/irql.cpp
    ${CMAKE_CURRENT_LIST_DIR}/realtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spinlock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wait.cpp
)
