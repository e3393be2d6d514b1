# The Huawei channels: in-app payment, H5 cashier and in-app purchases.
tw_library(tw_internal_payments_huawei
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/huawei_common.cpp ${CMAKE_CURRENT_LIST_DIR}/huawei_pay.cpp
          ${CMAKE_CURRENT_LIST_DIR}/huawei_h5.cpp ${CMAKE_CURRENT_LIST_DIR}/huawei_jos.cpp
  DEPS tw_internal_payments tw_base
  PRIVATE_DEPS tw_internal_pkg tw_configs tw_logs tw_http tw_crypto tw_json)

tw_test(tw_internal_payments_huawei_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/huawei_test.cpp
  DEPS tw_internal_payments_huawei tw_internal_payments tw_configs tw_logs tw_http tw_testing)
if(TARGET tw_internal_payments_huawei_test)
  target_compile_definitions(tw_internal_payments_huawei_test PRIVATE
    HUAWEI_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/huawei")
endif()
if(TARGET tw_internal_payments AND TARGET tw_internal_payments_huawei)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_huawei)
endif()
