# The Oppo, Meizu and Qihu 360 channels.
tw_library(tw_internal_payments_oppo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/oppo_pay.cpp
          ${CMAKE_CURRENT_LIST_DIR}/oppo_meizu.cpp ${CMAKE_CURRENT_LIST_DIR}/oppo_qihu.cpp
  DEPS tw_internal_payments tw_base
  PRIVATE_DEPS tw_internal_pkg tw_configs tw_logs tw_http)

tw_test(tw_internal_payments_oppo_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/oppo_pay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/oppo_meizu_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/oppo_qihu_test.cpp
  DEPS tw_internal_payments_oppo tw_internal_payments tw_configs tw_http tw_logs)
if(TARGET tw_internal_payments_oppo_test)
  target_compile_definitions(tw_internal_payments_oppo_test PRIVATE
    OPPO_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/oppo")
endif()
if(TARGET tw_internal_payments AND TARGET tw_internal_payments_oppo)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_oppo)
endif()
