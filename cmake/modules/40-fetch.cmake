# The weight cache and its verified download from an origin.
kavor_module(fetch SOURCES src/fetch.cc DEPS kavor_base kavor_private_file CURL::libcurl OpenSSL::Crypto)
kavor_test(fetch SOURCES tests/fetch_test.cc DEPS kavor_fetch)
# bench/run-fetch-origin: an origin download against curl and sha256sum alone (not run by the tests).
add_executable(bench_fetch_origin bench/fetch_origin.cc)
target_link_libraries(bench_fetch_origin PRIVATE kavor_fetch)
# bench/run-fetch-resume: finishing an interrupted origin download against a whole one (not run by the tests).
add_executable(bench_fetch_resume bench/fetch_resume.cc)
target_link_libraries(bench_fetch_resume PRIVATE kavor_fetch)
