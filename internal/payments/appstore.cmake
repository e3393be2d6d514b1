# The App Store channel.
tw_library(tw_internal_payments_appstore
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/appstore.cpp
  DEPS tw_base tw_internal_payments
  PRIVATE_DEPS tw_internal_dao tw_internal_pkg tw_configs tw_logs tw_http tw_httpclient tw_json
               tw_utils)

tw_test(tw_internal_payments_appstore_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/appstore_test.cpp
  DEPS tw_internal_payments_appstore tw_internal_payments tw_internal_dao tw_configs tw_db
       tw_mysql tw_http tw_httpclient tw_logs tw_utils tw_testing tw_testing_http
       tw_testing_appstore)
if(TARGET tw_internal_payments_appstore_test)
  target_compile_definitions(tw_internal_payments_appstore_test PRIVATE
    APPSTORE_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/appstore"
    TW_DAO_SCHEMA="${CMAKE_SOURCE_DIR}/internal/dao/schema.sql")
endif()
target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_appstore)
