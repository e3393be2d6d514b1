# The Samsung and HaiXin channels.
tw_library(tw_internal_payments_samsung
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/samsung_pay.cpp ${CMAKE_CURRENT_LIST_DIR}/samsung_haixin.cpp
  DEPS tw_internal_payments
  PRIVATE_DEPS tw_internal_pkg tw_configs tw_logs tw_http tw_httpclient tw_json)

tw_test(tw_internal_payments_samsung_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/samsung_pay_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/samsung_haixin_test.cpp
  DEPS tw_internal_payments_samsung tw_internal_payments tw_configs tw_http tw_httpclient tw_logs
       tw_testing tw_testing_http tw_testing_samsung)
if(TARGET tw_internal_payments_samsung_test)
  target_compile_definitions(tw_internal_payments_samsung_test PRIVATE
    SAMSUNG_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/samsung")
endif()
if(TARGET tw_internal_payments_samsung)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_samsung)
endif()
