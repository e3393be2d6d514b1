# The Alipay channels: mobile web and desktop web.
tw_library(tw_internal_payments_alipay
  SOURCES alipay_channel.cpp alipay_h5.cpp alipay_pc.cpp
  DEPS tw_internal_payments tw_base
  PRIVATE_DEPS tw_internal_pkg tw_configs tw_logs tw_http tw_httpclient tw_crypto tw_json)

tw_test(tw_internal_payments_alipay_test
  SOURCES alipay_test.cpp
  DEPS tw_internal_payments_alipay tw_internal_payments tw_configs tw_logs tw_http
       tw_httpclient tw_testing tw_testing_http tw_testing_alipay)
target_compile_definitions(tw_internal_payments_alipay_test PRIVATE
  ALIPAY_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/alipay")
target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_alipay)
