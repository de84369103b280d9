target_sources(lumo_kernel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/registry.cpp)
