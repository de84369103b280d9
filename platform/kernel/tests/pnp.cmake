# The PnP manager, device interfaces and the power manager, driven through
# two small WDM test drivers.
lumo_add_test(pnp_test LABELS platform
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/pnp_tree_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pnp_interface_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pnp_power_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pnp_test_drivers.cpp
    LIBRARIES lumo_kernel)
