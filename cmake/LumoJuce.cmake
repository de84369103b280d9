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
