# The Baidu channels and the Midas channel.
tw_library(tw_internal_payments_baidu
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/baidu.cpp ${CMAKE_CURRENT_LIST_DIR}/baidu_new.cpp
          ${CMAKE_CURRENT_LIST_DIR}/baidu_midas.cpp
  DEPS tw_internal_payments
  PRIVATE_DEPS tw_internal_pkg tw_internal_dao tw_configs tw_logs tw_http tw_crypto tw_utils)

tw_test(tw_internal_payments_baidu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/baidu_test.cpp ${CMAKE_CURRENT_LIST_DIR}/baidu_new_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/baidu_midas_test.cpp
  DEPS tw_internal_payments_baidu tw_internal_payments tw_internal_dao tw_configs tw_db tw_mysql
       tw_http tw_logs tw_testing)
if(TARGET tw_internal_payments_baidu_test)
  target_compile_definitions(tw_internal_payments_baidu_test PRIVATE
    BAIDU_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/baidu"
    BAIDU_SCHEMA="${CMAKE_SOURCE_DIR}/internal/dao/schema.sql")
endif()
if(TARGET tw_internal_payments AND TARGET tw_internal_payments_baidu)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_baidu)
endif()
