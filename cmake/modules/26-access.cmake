# The Cloudflare Access service token headers for coordinator traffic.
kavor_module(access SOURCES src/access.cc DEPS kavor_base kavor_config CURL::libcurl)
kavor_test(access SOURCES tests/access_test.cc DEPS kavor_access)
