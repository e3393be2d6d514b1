# The QQ mini-game and mini-game friend-pay channels.
if(TARGET tw_internal_payments_minigame)
  tw_library(tw_internal_payments_qq
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qq_minigame.cpp ${CMAKE_CURRENT_LIST_DIR}/qq_friendpay.cpp
    DEPS tw_internal_payments
    PRIVATE_DEPS tw_internal_payments_minigame tw_internal_pkg tw_internal_dao tw_configs tw_logs
                 tw_http tw_httpclient tw_json tw_redis tw_utils)
endif()

# The stand-ins are defined after this folder, so only their folders can be checked here.
if(TARGET tw_internal_payments_qq AND EXISTS ${CMAKE_SOURCE_DIR}/testing/qq/CMakeLists.txt)
  tw_test(tw_internal_payments_qq_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qq_minigame_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/qq_friendpay_test.cpp
    DEPS tw_internal_payments_qq tw_internal_payments tw_internal_payments_minigame
         tw_internal_pkg tw_internal_dao tw_configs tw_logs tw_http tw_httpclient tw_redis tw_mongo
         tw_testing tw_testing_http tw_testing_mongo tw_testing_minigame tw_testing_qq)
endif()
if(TARGET tw_internal_payments_qq_test)
  target_compile_definitions(tw_internal_payments_qq_test PRIVATE
    QQ_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/qq")
endif()

if(TARGET tw_internal_payments AND TARGET tw_internal_payments_qq)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_qq)
endif()
