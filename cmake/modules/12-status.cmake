# The status board and the process-wide stop request.
kavor_module(status SOURCES src/status.cc DEPS kavor_proto)
kavor_module(shutdown SOURCES src/shutdown.cc DEPS Boost::headers)
kavor_test(status SOURCES tests/status_test.cc DEPS kavor_status)
kavor_test(shutdown SOURCES tests/shutdown_test.cc DEPS kavor_shutdown)
