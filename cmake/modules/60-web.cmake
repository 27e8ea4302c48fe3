# The control page server. `web_client` holds what needs no Asio (text helpers, the write guard,
# the blocking HTTP client) so that the search tool and the fuzz target can use it alone.
kavor_module(web_client SOURCES src/web/text.cc src/web/guard.cc src/web/http.cc
  DEPS kavor_base Boost::url CURL::libcurl)
kavor_test(web_text SOURCES tests/web_text_test.cc DEPS kavor_web_client)
