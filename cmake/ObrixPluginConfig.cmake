# find_package(ObrixPlugin) for native plugin projects: provides the interface target
# Obrix::plugin (include/obrix/: plugin.h and the loader's Lua API, lua_api.h). A plugin links
# nothing else: the loader and the game provide those functions when the plugin is opened.
include(${CMAKE_CURRENT_LIST_DIR}/ObrixPluginTargets.cmake)
