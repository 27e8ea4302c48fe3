# The Cloudflare Access service token headers for coordinator traffic.
kavor_module(access SOURCES src/access.cc DEPS kavor_base kavor_config)
# The token's headers are checked on the requests the control page sends to the coordinator.
kavor_test(access SOURCES tests/access_test.cc DEPS kavor_access kavor_web)
