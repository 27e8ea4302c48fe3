# The status board and the process-wide stop request.
kavor_module(status SOURCES src/status.cc DEPS kavor_proto kavor_fetch_progress)
kavor_module(shutdown SOURCES src/shutdown.cc src/stop_signals.cc DEPS Boost::headers)
kavor_test(status SOURCES tests/status_test.cc DEPS kavor_status)
kavor_test(shutdown SOURCES tests/shutdown_test.cc DEPS kavor_shutdown)
# The threads handlers run on, and blocking work handed to them.
kavor_module(workers SOURCES src/workers.cc DEPS kavor_base Boost::headers)
kavor_test(workers SOURCES tests/workers_test.cc DEPS kavor_workers)
