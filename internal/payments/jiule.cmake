# The JiuLe and LeHai channels.
if(TARGET tw_internal_payments)
  tw_library(tw_internal_payments_jiule
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/jiule_pay.cpp ${CMAKE_CURRENT_LIST_DIR}/jiule_lehai.cpp
    DEPS tw_internal_payments
    PRIVATE_DEPS tw_internal_pkg tw_internal_dao tw_configs tw_logs tw_http tw_httpclient tw_json
                 tw_redis)
endif()

# The stand-ins are defined after this folder, so only their folders can be checked here.
if(TARGET tw_internal_payments_jiule AND EXISTS ${CMAKE_SOURCE_DIR}/testing/jiule/CMakeLists.txt
   AND EXISTS ${CMAKE_SOURCE_DIR}/testing/mongo/CMakeLists.txt)
  tw_test(tw_internal_payments_jiule_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/jiule_test.cpp
    DEPS tw_internal_payments_jiule tw_internal_payments tw_internal_pkg tw_internal_dao tw_configs
         tw_logs tw_http tw_httpclient tw_redis tw_mongo tw_testing tw_testing_http
         tw_testing_mongo tw_testing_jiule)
endif()
if(TARGET tw_internal_payments_jiule_test)
  target_compile_definitions(tw_internal_payments_jiule_test PRIVATE
    JIULE_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/jiule")
endif()

if(TARGET tw_internal_payments AND TARGET tw_internal_payments_jiule)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_jiule)
endif()
