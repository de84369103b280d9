# JUCE from Debian's module sources. The modules the JUCE programs' headless
# code needs are compiled once, into one static library that every program and
# test links; the module targets themselves are linked privately so that no
# consumer compiles their sources again.
find_package(JUCE CONFIG REQUIRED)

add_library(lumo_juce STATIC)
target_link_libraries(lumo_juce
    PRIVATE juce::juce_core juce::juce_events juce::juce_data_structures juce::juce_audio_basics)
target_compile_definitions(lumo_juce PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0)
# JUCE's own sources are not ours to warn about.
target_compile_options(lumo_juce PRIVATE -w)
# Consumers see the modules' include paths and defines (JUCE_MODULE_AVAILABLE_*).
target_include_directories(lumo_juce SYSTEM INTERFACE $<TARGET_PROPERTY:lumo_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(lumo_juce INTERFACE $<TARGET_PROPERTY:lumo_juce,COMPILE_DEFINITIONS>)

# JUCE's GUI modules for the control panel, compiled once into one static
# library over lumo_juce (which already holds juce_core, juce_events and
# juce_data_structures): only the three GUI module sources are compiled here.
add_library(lumo_juce_gui STATIC
    ${JUCE_MODULES_DIR}/juce_graphics/juce_graphics.cpp
    ${JUCE_MODULES_DIR}/juce_gui_basics/juce_gui_basics.cpp
    ${JUCE_MODULES_DIR}/juce_gui_extra/juce_gui_extra.cpp)
target_link_libraries(lumo_juce_gui PUBLIC
    lumo_juce
    juce::pkgconfig_juce_graphics_LINUX_DEPS
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
target_compile_definitions(lumo_juce_gui PUBLIC
    JUCE_MODULE_AVAILABLE_juce_graphics=1
    JUCE_MODULE_AVAILABLE_juce_gui_basics=1
    JUCE_MODULE_AVAILABLE_juce_gui_extra=1)
# JUCE's own sources are not ours to warn about. They are the largest sources
# of the build (juce_gui_basics alone takes minutes under the sanitizers) and
# little of them runs in the tests, so they are optimised less: -O1 keeps
# the sanitizers' instrumentation at some 60 % of the -O2 compile time.
target_compile_options(lumo_juce_gui PRIVATE -w -O1)
# JUCE opens the X libraries at run time, so LeakSanitizer cannot name the
# module their caches come from and reports them as leaks. Linked eagerly,
# they are known modules and their caches are reachable.
if(LUMO_SANITIZE)
    target_link_options(lumo_juce_gui INTERFACE
        -Wl,--no-as-needed -lX11 -lXext -lXcursor -lXrandr -lXinerama -lXrender -Wl,--as-needed)
endif()
