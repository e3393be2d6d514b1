# The Xiaomi channels.
tw_library(tw_internal_payments_xiaomi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xiaomi_common.cpp ${CMAKE_CURRENT_LIST_DIR}/xiaomi_mi.cpp
          ${CMAKE_CURRENT_LIST_DIR}/xiaomi_mih5.cpp ${CMAKE_CURRENT_LIST_DIR}/xiaomi_miweb.cpp
  DEPS tw_internal_payments
  PRIVATE_DEPS tw_internal_pkg tw_internal_dao tw_configs tw_logs tw_http tw_httpclient tw_crypto
               tw_json)

tw_test(tw_internal_payments_xiaomi_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xiaomi_mi_test.cpp ${CMAKE_CURRENT_LIST_DIR}/xiaomi_mih5_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/xiaomi_miweb_test.cpp
  DEPS tw_internal_payments_xiaomi tw_internal_payments tw_configs tw_http tw_httpclient tw_logs
       tw_mongo tw_testing tw_testing_http tw_testing_mongo tw_testing_xiaomi)
if(TARGET tw_internal_payments_xiaomi_test)
  target_compile_definitions(tw_internal_payments_xiaomi_test PRIVATE
    XIAOMI_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/xiaomi")
endif()
target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_xiaomi)
