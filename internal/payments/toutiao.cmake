# The Oppo and Baidu mini-game, Toutiao and Douyin channels.
tw_library(tw_internal_payments_toutiao
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/toutiao_form.cpp ${CMAKE_CURRENT_LIST_DIR}/toutiao.cpp
          ${CMAKE_CURRENT_LIST_DIR}/toutiao_douyin.cpp ${CMAKE_CURRENT_LIST_DIR}/toutiao_oppo.cpp
          ${CMAKE_CURRENT_LIST_DIR}/toutiao_baidu.cpp
  DEPS tw_internal_payments
  PRIVATE_DEPS tw_internal_pkg tw_configs tw_logs tw_http tw_httpclient tw_crypto tw_json)

tw_test(tw_internal_payments_toutiao_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/toutiao_test.cpp ${CMAKE_CURRENT_LIST_DIR}/toutiao_oppo_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/toutiao_baidu_test.cpp
  DEPS tw_internal_payments_toutiao tw_internal_payments tw_internal_pkg tw_configs tw_http
       tw_httpclient tw_logs tw_crypto tw_json tw_testing tw_testing_http tw_testing_toutiao)
if(TARGET tw_internal_payments_toutiao_test)
  target_compile_definitions(tw_internal_payments_toutiao_test PRIVATE
    TOUTIAO_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/toutiao")
endif()
if(TARGET tw_internal_payments_toutiao)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_toutiao)
endif()
