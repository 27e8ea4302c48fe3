# The weight cache and its verified download from an origin.
kavor_module(fetch SOURCES src/fetch.cc DEPS kavor_base CURL::libcurl OpenSSL::Crypto)
kavor_test(fetch SOURCES tests/fetch_test.cc DEPS kavor_fetch)
