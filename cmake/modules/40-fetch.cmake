# The weight cache and its verified download from an origin.
kavor_module(fetch SOURCES src/fetch.cc DEPS kavor_base kavor_private_file CURL::libcurl OpenSSL::Crypto)
kavor_test(fetch SOURCES tests/fetch_test.cc DEPS kavor_fetch)
# A download's bytes, speed and time left, as a person reads them.
kavor_module(fetch_progress SOURCES src/fetch_progress.cc)
kavor_test(fetch_progress SOURCES tests/fetch_progress_test.cc DEPS kavor_fetch_progress)
# bench/run-fetch-origin: an origin download against curl and sha256sum alone (not run by the tests).
kavor_bench(bench_fetch_origin SOURCES bench/fetch_origin.cc DEPS kavor_fetch)
# bench/run-fetch-resume: finishing an interrupted origin download against a whole one (not run by the tests).
kavor_bench(bench_fetch_resume SOURCES bench/fetch_resume.cc DEPS kavor_fetch)
