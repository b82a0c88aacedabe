# The agent's package main (sources directly in tarrowind/): the error log
# here; the start-up joins this target.
add_library(tarrowind_main STATIC errorlog.cpp)
target_link_libraries(tarrowind_main PUBLIC base tarrowind_logger PRIVATE spdlog::spdlog ZLIB::ZLIB)

qtel_test(NAME tarrowind_main_test SOURCES errorlog_test.cpp DEPS tarrowind_main qtel_sandbox PkgConfig::RE2 SANDBOX)
