# The mini-game coin channel and the virtual-payment calls it shares.
tw_library(tw_internal_payments_minigame
  SOURCES minigame.cpp minigame_midas.cpp
  DEPS tw_internal_payments tw_internal_pkg
  PRIVATE_DEPS tw_configs tw_logs tw_http tw_httpclient tw_redis tw_internal_dao)

tw_test(tw_internal_payments_minigame_test
  SOURCES minigame_test.cpp
  DEPS tw_internal_payments_minigame tw_internal_payments tw_internal_pkg tw_configs tw_logs
       tw_http tw_httpclient tw_redis tw_mongo tw_testing tw_testing_http tw_testing_mongo
       tw_testing_minigame)
target_link_libraries(tw_internal_payments PRIVATE tw_internal_payments_minigame)
