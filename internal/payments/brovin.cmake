# The Brovin and Lorlor channels.
if(TARGET tw_internal_payments)
  tw_library(tw_internal_payments_brovin
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/brovin_sign.cpp ${CMAKE_CURRENT_LIST_DIR}/brovin_pay.cpp
            ${CMAKE_CURRENT_LIST_DIR}/brovin_lorlor.cpp
    DEPS tw_internal_payments
    PRIVATE_DEPS tw_internal_pkg tw_configs tw_logs tw_http tw_httpclient tw_json)
endif()

# The stand-in is defined after this folder, so only its folder can be checked here.
if(TARGET tw_internal_payments_brovin AND EXISTS ${CMAKE_SOURCE_DIR}/testing/brovin/CMakeLists.txt)
  tw_test(tw_internal_payments_brovin_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/brovin_pay_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/brovin_lorlor_test.cpp
    DEPS tw_internal_payments_brovin tw_internal_payments tw_internal_pkg tw_configs tw_http
         tw_httpclient tw_logs tw_json tw_testing tw_testing_http tw_testing_brovin)
endif()
if(TARGET tw_internal_payments_brovin_test)
  target_compile_definitions(tw_internal_payments_brovin_test PRIVATE
    BROVIN_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/brovin")
endif()

if(TARGET tw_internal_payments AND TARGET tw_internal_payments_brovin)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_brovin)
endif()
