# The web search tool the chat proxy offers a model.
kavor_module(tools SOURCES src/tools.cc DEPS kavor_web_client nlohmann_json::nlohmann_json)
