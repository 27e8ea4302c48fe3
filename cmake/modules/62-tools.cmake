# The web search tool the chat proxy offers a model.
kavor_module(tools SOURCES src/tools.cc DEPS kavor_web_client kavor_config nlohmann_json::nlohmann_json)
kavor_test(tools SOURCES tests/tools_test.cc DEPS kavor_tools kavor_fake_http)
