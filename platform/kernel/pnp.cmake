# The PnP manager (device tree, root bus, device interfaces) and the power manager.
target_sources(lumo_kernel PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/pnp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pnp_tree.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pnp_root_bus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_interface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/power.cpp
)
