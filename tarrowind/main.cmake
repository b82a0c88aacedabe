# The agent's package main (sources directly in tarrowind/): the error log,
# start-up and shutdown in a library that tests link, and the program itself.
set(TARROWIND_VERSION "0.0.0-dev" CACHE STRING "Release version the agent reports")
add_library(tarrowind_main STATIC errorlog.cpp daemon.cpp signals.cpp stderrlog.cpp wait_for_config.cpp setup_plugins.cpp)
target_link_libraries(tarrowind_main PUBLIC base tarrowind_logger tarrowind_common tarrowind_common_config
  tarrowind_plugins tarrowind_sentry tarrowind_common_rpc
  tarrowind_common_token tarrowind_common_db tarrowind_common_db_models tarrowind_common_ip tarrowind_common_strategy
  tarrowind_common_config_reader tarrowind_common_firewall tarrowind_common_natsbus
  tarrowind_plugins_configwatcher tarrowind_common_endpoints tarrowind_common_panel tarrowind_subsys_calvernet
  tarrowind_common_cache_csf tarrowind_common_cache_sharedrules tarrowind_common_ipset_model tarrowind_common_ipset_portapi
  tarrowind_common_ipecho
  tarrowind_plugins_clienttel_correlation_client tarrowind_plugins_clienttel_quorvan_api_client
  tarrowind_plugins_error_stats_aggregator
  tarrowind_common_firewall_ruleset tarrowind_common_firewall_ruleset_entity tarrowind_common_ipset_libipset
  tarrowind_subsys_csf tarrowind_subsys_smtp_blocking tarrowind_subsys_firewall_cleanup
  tarrowind_plugins_feature_flags tarrowind_plugins_sensor_modsec tarrowind_plugins_sensor_ossec tarrowind_plugins_sensor_cphulk
  tarrowind_plugins_strategychecker tarrowind_plugins_ignore_csf_whitelisted
  tarrowind_subsys_alertblocks
  tarrowind_plugins_persistent_storage tarrowind_plugins_aggregate tarrowind_plugins_db_auto_cleanup
  tarrowind_plugins_graylist tarrowind_plugins_alert tarrowind_plugins_group_ip_sync
  tarrowind_plugins_whitelist_panel_login tarrowind_plugins_control_panel_protector tarrowind_common_whitelist
  tarrowind_subsys_csf
  tarrowind_plugins_remote_iplists
  tarrowind_subsys_alertblocks tarrowind_plugins_sensor_generic
  tarrowind_plugins_sensor_calvernet tarrowind_plugins_sensor_dos_detector
  tarrowind_plugins_protector
  PRIVATE spdlog::spdlog ZLIB::ZLIB)
target_compile_definitions(tarrowind_main PRIVATE TARROWIND_VERSION="${TARROWIND_VERSION}")

add_executable(tarrowind main.cpp)
target_link_libraries(tarrowind PRIVATE tarrowind_main)
# The agent's resident memory is mostly mapped code, and the kernel maps the
# neighbours of every page it runs: drop what nothing calls, load no library
# without a use, and keep the compiler's cold and start-up code (error paths,
# static initialisers) apart from the code that runs all the time.
target_link_options(tarrowind PRIVATE
  "$<${QTEL_OPTIMISED}:LINKER:--gc-sections;LINKER:--as-needed;LINKER:-z,keep-text-section-prefix>")

qtel_test(NAME tarrowind_main_test SOURCES errorlog_test.cpp DEPS tarrowind_main qtel_sandbox PkgConfig::RE2 SANDBOX)

qtel_test(NAME tarrowind_daemon_test SOURCES wait_for_config_test.cpp signals_test.cpp stderrlog_test.cpp DEPS tarrowind_main qtel_sandbox)

qtel_test(NAME tarrowind_setup_plugins_test SOURCES setup_plugins_test.cpp DEPS tarrowind_main tarrowind_common_db_schema qtel_sandbox SANDBOX)
