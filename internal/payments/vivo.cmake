# The Vivo channels.
tw_library(tw_internal_payments_vivo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vivo_common.cpp ${CMAKE_CURRENT_LIST_DIR}/vivo_pay.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vivo_new_pay.cpp ${CMAKE_CURRENT_LIST_DIR}/vivo_new_pay2.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vivo_h5_pay.cpp
  DEPS tw_internal_payments
  PRIVATE_DEPS tw_internal_pkg tw_configs tw_logs tw_http tw_httpclient tw_utils)

tw_test(tw_internal_payments_vivo_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vivo_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vivo_pay_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vivo_new_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vivo_h5_test.cpp
  DEPS tw_internal_payments_vivo tw_internal_payments tw_configs tw_http tw_httpclient tw_logs
       tw_testing tw_testing_http tw_testing_vivo)
if(TARGET tw_internal_payments_vivo_test)
  target_compile_definitions(tw_internal_payments_vivo_test PRIVATE
    VIVO_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/vivo")
endif()
if(TARGET tw_internal_payments_vivo)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_vivo)
endif()
