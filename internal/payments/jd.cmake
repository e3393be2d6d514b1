# The JD game-platform and Facebook channels.
tw_library(tw_internal_payments_jd
  SOURCES jd_pay.cpp facebook.cpp
  DEPS tw_internal_payments tw_base
  PRIVATE_DEPS tw_internal_pkg tw_configs tw_logs tw_http tw_httpclient tw_json tw_utils)

tw_test(tw_internal_payments_jd_test
  SOURCES jd_test.cpp
  DEPS tw_internal_payments_jd tw_internal_payments tw_configs tw_http tw_httpclient tw_testing
       tw_testing_http tw_testing_jd)
target_compile_definitions(tw_internal_payments_jd_test PRIVATE
  JD_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/jd")
target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_jd)
