# The KaYou, LaiYouXi, LeTu and XiMi channels.
find_package(OpenSSL REQUIRED)
tw_library(tw_internal_payments_kayou
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kayou_kayou.cpp
          ${CMAKE_CURRENT_LIST_DIR}/kayou_laiyouxi.cpp ${CMAKE_CURRENT_LIST_DIR}/kayou_letu.cpp
          ${CMAKE_CURRENT_LIST_DIR}/kayou_ximi.cpp
  DEPS tw_internal_payments tw_base
  PRIVATE_DEPS tw_internal_pkg tw_configs tw_logs tw_http tw_crypto tw_json OpenSSL::Crypto)

tw_test(tw_internal_payments_kayou_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kayou_test.cpp
  DEPS tw_internal_payments_kayou tw_internal_payments tw_configs tw_http tw_logs)
if(TARGET tw_internal_payments_kayou_test)
  target_compile_definitions(tw_internal_payments_kayou_test PRIVATE
    KAYOU_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/kayou")
endif()
if(TARGET tw_internal_payments AND TARGET tw_internal_payments_kayou)
  target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_kayou)
endif()
